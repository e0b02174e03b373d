#include <nurvel/caching_image_reader_provider.hpp>

#include <list>
#include <mutex>
#include <stdexcept>
#include <unordered_map>
#include <utility>

namespace nurvel {

class caching_image_reader_provider::implementation {
public:
    struct cached_reader {
        std::string key;
        std::shared_ptr<image_reader> reader;
    };

    implementation(std::shared_ptr<image_reader_provider> backing_provider, std::uint64_t reader_capacity) noexcept
        : backing(std::move(backing_provider)), capacity(reader_capacity) {}

    // The held reader of the key, now the most recently used; null on a miss.
    std::shared_ptr<image_reader> find(std::string const& key) {
        std::lock_guard lock(mutex);
        auto const found = index.find(key);
        if (found == index.end()) return nullptr;
        readers.splice(readers.begin(), readers, found->second);
        return found->second->reader;
    }

    // Replaces the entry another thread made for the key meanwhile (or the
    // null one this thread missed on), else makes room and adds one. Readers
    // released here may be destroyed under the lock.
    void insert(std::string const& key, std::shared_ptr<image_reader> reader) {
        std::lock_guard lock(mutex);
        auto const found = index.find(key);
        if (found != index.end()) {
            found->second->reader = std::move(reader);
            readers.splice(readers.begin(), readers, found->second);
            return;
        }
        if (readers.size() >= capacity) {
            index.erase(readers.back().key);
            readers.pop_back();
        }
        readers.push_front(cached_reader{key, std::move(reader)});
        try {
            index.emplace(key, readers.begin());
        } catch (...) {
            readers.pop_front();
            throw;
        }
    }

    // Destroyed in reverse: the index, the readers front to back, then the
    // backing provider.
    std::mutex mutex;
    std::shared_ptr<image_reader_provider> backing;
    std::uint64_t capacity;
    std::list<cached_reader> readers;
    std::unordered_map<std::string, std::list<cached_reader>::iterator> index;
};

namespace {

std::shared_ptr<image_reader_provider> checked_backing(std::shared_ptr<image_reader_provider> backing,
                                                       std::uint64_t capacity) {
    if (backing == nullptr)
        throw std::invalid_argument("caching_image_reader_provider: The backing provider must not be null.");
    if (capacity == 0)
        throw std::invalid_argument("caching_image_reader_provider: The capacity must be greater than zero.");
    return backing;
}

}  // namespace

caching_image_reader_provider::caching_image_reader_provider(std::shared_ptr<image_reader_provider> backing,
                                                             std::uint64_t capacity)
    : implementation_(std::make_unique<implementation>(checked_backing(std::move(backing), capacity), capacity)) {}

caching_image_reader_provider::~caching_image_reader_provider() = default;

std::shared_ptr<image_reader> caching_image_reader_provider::acquire(std::string const& key) {
    if (std::shared_ptr<image_reader> held = implementation_->find(key); held != nullptr) return held;
    std::shared_ptr<image_reader> reader = implementation_->backing->acquire(key);
    implementation_->insert(key, reader);
    return reader;
}

std::uint64_t caching_image_reader_provider::get_capacity() const noexcept { return implementation_->capacity; }

std::uint64_t caching_image_reader_provider::get_reader_count() const {
    std::lock_guard lock(implementation_->mutex);
    return implementation_->readers.size();
}

}  // namespace nurvel
