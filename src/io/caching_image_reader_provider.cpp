#include <nurvel/caching_image_reader_provider.hpp>

#include <algorithm>
#include <iterator>
#include <list>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "async/job_queue.hpp"
#include "io/descriptor_shortage_error.hpp"

namespace nurvel {

// Under the lock, entries only change places: their memory is had before it
// is taken and given back after it, or kept for the next miss, and a reader
// dropped or replaced goes after it, so that a close, an unmapping or the
// freeing of a reader's pages holds up no other thread's acquire.
class caching_image_reader_provider::implementation {
public:
    // A key with its hash, worked out before the lock is taken.
    struct hashed_key {
        std::string_view text;
        std::size_t hash;

        explicit hashed_key(std::string_view key) noexcept : text(key), hash(std::hash<std::string_view>{}(key)) {}
        hashed_key(std::string_view key, std::size_t key_hash) noexcept : text(key), hash(key_hash) {}
    };
    struct indexed_key {
        std::string text;
        std::size_t hash;
    };
    struct key_hash {
        using is_transparent = void;
        std::size_t operator()(indexed_key const& key) const noexcept { return key.hash; }
        std::size_t operator()(hashed_key const& key) const noexcept { return key.hash; }
    };
    struct key_equal {
        using is_transparent = void;
        bool operator()(indexed_key const& a, indexed_key const& b) const noexcept { return a.text == b.text; }
        bool operator()(hashed_key const& a, indexed_key const& b) const noexcept { return a.text == b.text; }
        bool operator()(indexed_key const& a, hashed_key const& b) const noexcept { return a.text == b.text; }
    };

    struct cached_reader {
        std::string key;
        std::size_t hash;
        std::shared_ptr<image_reader> reader;
    };
    using reader_list = std::list<cached_reader>;
    using reader_index = std::unordered_map<indexed_key, reader_list::iterator, key_hash, key_equal>;

    // An entry of the key made before the lock is taken, and what insert
    // then gives back in it: the reader dropped for it, or the reader it
    // replaced, freed with this after the lock. The entry is one a reader
    // dropped before left, where find had one to give: a miss that drops a
    // reader, as every miss of a full cache does, then takes no memory
    // (nor the memory of its key, where the one before held as much), and
    // frees none that another thread took.
    struct insertion {
        insertion() noexcept = default;

        // Names the entry the key's, made where find left none.
        void name(hashed_key const& key) {
            if (entry.empty()) {
                entry.push_back(cached_reader{std::string(key.text), key.hash, nullptr});
                reader_index staging;
                index_entry =
                    staging.extract(staging.emplace(indexed_key{std::string(key.text), key.hash}, entry.begin()).first);
            } else {
                entry.front().key.assign(key.text);
                entry.front().hash = key.hash;
                index_entry.key().text.assign(key.text);
                index_entry.key().hash = key.hash;
                index_entry.mapped() = entry.begin();
            }
            hash = key.hash;
        }

        std::size_t hash = 0;
        reader_list entry;
        reader_index::node_type index_entry;
        std::shared_ptr<image_reader> dropped;
    };

    // Entries that readers dropped left, for the entries of later misses.
    static constexpr std::size_t largest_spare_count = 64;

    // Taken after a few tries where another thread holds it: it is held for
    // a lookup and a splice, far less time than a sleep and a wake take.
    std::unique_lock<std::mutex> lock_briefly() {
        for (int attempt = 0; attempt < 100; ++attempt) {
            if (mutex.try_lock()) return std::unique_lock<std::mutex>(mutex, std::adopt_lock);
            pause_briefly();
        }
        return std::unique_lock<std::mutex>(mutex);
    }

    implementation(std::shared_ptr<image_reader_provider> backing_provider, std::uint64_t reader_capacity)
        : backing(std::move(backing_provider)), capacity(reader_capacity) {
        // Room for the first keys, so that an insert seldom grows the index.
        index.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(capacity, 1024)));
        spare_keys.reserve(largest_spare_count);
    }

    // The held reader of the key, now the most recently used; null on a
    // miss, which takes an entry left for its insertion where one is.
    std::shared_ptr<image_reader> find(hashed_key const& key, insertion& made) {
        auto const lock = lock_briefly();
        auto const found = index.find(key);
        if (found == index.end()) {
            if (!spare_keys.empty()) {
                made.entry.splice(made.entry.end(), spare_entries, spare_entries.begin());
                made.index_entry = std::move(spare_keys.back());
                spare_keys.pop_back();
            }
            return nullptr;
        }
        readers.splice(readers.begin(), readers, found->second);
        return found->second->reader;
    }

    // Asks the backing provider. Where the file could not be opened for
    // want of descriptors, readers that only the cache holds keep some of
    // them: those are given up, the least recently used first, and the
    // backing provider is asked again, until it answers or none is left.
    std::shared_ptr<image_reader> open(std::string const& key) {
        for (;;) {
            try {
                return backing->acquire(key);
            } catch (descriptor_shortage_error const&) {
                if (!give_up_idle_readers()) throw;
            }
        }
    }

    // Puts the entry made in place as the most recently used: it replaces
    // the entry another thread made for the key meanwhile (or the null one
    // this thread missed on), or else takes the place of the least recently
    // used one where the cache is full.
    void insert(insertion& made) {
        auto const lock = lock_briefly();
        auto const found = index.find(hashed_key(made.entry.front().key, made.hash));
        if (found != index.end()) {
            std::swap(found->second->reader, made.entry.front().reader);
            readers.splice(readers.begin(), readers, found->second);
            return;
        }
        reader_index::node_type dropped;
        if (readers.size() >= capacity) {
            dropped = index.extract(index.find(hashed_key(readers.back().key, readers.back().hash)));
            made.entry.splice(made.entry.end(), readers, std::prev(readers.end()));
        } else if (index.size() + 1 > index.bucket_count() * index.max_load_factor()) {
            // Grown before anything moves, so that a failure changes nothing.
            index.reserve(index.size() + 1);
        }
        readers.splice(readers.begin(), made.entry, made.entry.begin());
        index.insert(std::move(made.index_entry));
        if (dropped.empty()) return;
        // The reader goes after the lock; its entry stays for a later miss.
        made.dropped = std::move(made.entry.front().reader);
        if (spare_keys.size() < spare_keys.capacity()) {
            spare_entries.splice(spare_entries.end(), made.entry, made.entry.begin());
            spare_keys.push_back(std::move(dropped));
        } else {
            made.index_entry = std::move(dropped);
        }
    }

    // Gives up an eighth of the readers held (at least one) that nobody but
    // the cache holds, the least recently used first: a reader held
    // elsewhere keeps its file open all the same. Answers whether it gave
    // any up; they close as this returns.
    bool give_up_idle_readers() {
        std::size_t wanted;
        {
            std::lock_guard lock(mutex);
            wanted = std::max<std::size_t>(1, readers.size() / 8);
        }
        std::vector<reader_index::node_type> keys;
        keys.reserve(wanted);
        reader_list given;
        {
            std::lock_guard lock(mutex);
            for (auto entry = readers.end(); entry != readers.begin() && keys.size() < wanted;) {
                auto const idle = std::prev(entry);
                if (idle->reader == nullptr || idle->reader.use_count() > 1) {
                    entry = idle;
                    continue;
                }
                keys.push_back(index.extract(index.find(hashed_key(idle->key, idle->hash))));
                given.splice(given.end(), readers, idle);
            }
        }
        return !given.empty();
    }

    // Destroyed in reverse: the index, the readers front to back, then the
    // backing provider.
    std::mutex mutex;
    std::shared_ptr<image_reader_provider> backing;
    std::uint64_t capacity;
    reader_list readers;
    reader_index index;
    // Under the lock, one after another in both; their readers null.
    reader_list spare_entries;
    std::vector<reader_index::node_type> spare_keys;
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
    implementation::hashed_key const hashed(key);
    // Goes last, after the lock: the reader dropped or replaced with it.
    implementation::insertion made;
    if (std::shared_ptr<image_reader> held = implementation_->find(hashed, made); held != nullptr) return held;
    made.name(hashed);
    std::shared_ptr<image_reader> reader = implementation_->open(key);
    made.entry.front().reader = reader;
    implementation_->insert(made);
    return reader;
}

std::uint64_t caching_image_reader_provider::get_capacity() const noexcept { return implementation_->capacity; }

std::uint64_t caching_image_reader_provider::get_reader_count() const {
    std::lock_guard lock(implementation_->mutex);
    return implementation_->readers.size();
}

}  // namespace nurvel
