#include <nurvel/caching_image_reader_provider.hpp>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <iterator>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "async/job_queue.hpp"
#include "io/descriptor_shortage_error.hpp"

namespace nurvel {
namespace {

// The calling thread's value of the type, made at its first call there; of
// internal linkage, so that it is no symbol the library exports.
template <typename value>
value& get_thread_value() noexcept {
    thread_local value kept;
    return kept;
}

}  // namespace

// Under the lock, entries only change places: their memory is had before it
// is taken and given back after it, or kept for the next miss, and a reader
// dropped or replaced goes after it, so that a close, an unmapping or the
// freeing of a reader's pages holds up no other thread's acquire.
class caching_image_reader_provider::implementation {
public:
    // A key with its hash, worked out before the lock is taken. The index
    // keys its entries by views of the keys that the readers' entries
    // hold, so that under the lock no key's text is read unless a hash
    // matches, and none at all where the view is of that same text, as for
    // the entry a full cache drops.
    struct hashed_key {
        std::string_view text;
        std::size_t hash;

        explicit hashed_key(std::string_view key) noexcept : text(key), hash(std::hash<std::string_view>{}(key)) {}
        hashed_key(std::string_view key, std::size_t key_hash) noexcept : text(key), hash(key_hash) {}
    };
    struct key_hash {
        std::size_t operator()(hashed_key const& key) const noexcept { return key.hash; }
    };
    struct key_equal {
        bool operator()(hashed_key const& a, hashed_key const& b) const noexcept {
            return a.hash == b.hash && a.text.size() == b.text.size() &&
                   (a.text.data() == b.text.data() || a.text == b.text);
        }
    };

    struct cached_reader {
        std::string key;
        std::size_t hash;
        std::shared_ptr<image_reader> reader;
    };
    using reader_list = std::list<cached_reader>;
    using reader_index = std::unordered_map<hashed_key, reader_list::iterator, key_hash, key_equal>;

    // How many of the keys held fall on each of a few slots, by their
    // hashes: where a key's slot counts none, the key is not held, and its
    // acquire learns that it misses without the lock, which a miss would
    // otherwise take twice. A key is counted before it enters the index and
    // uncounted after it has left, both outside the lock, so that a slot
    // never counts fewer keys than the index holds of it: a thread sees
    // every key put in before its acquire, by itself or by threads it
    // waited on, as the index would have shown it. A slot other keys share,
    // or one whose key is just leaving, sends a miss the way of a hit, to
    // the index.
    class held_key_counts {
    public:
        explicit held_key_counts(std::uint64_t capacity)
            : mask_(slot_count_for(capacity) - 1), counts_(new std::atomic<std::uint32_t>[mask_ + 1]) {
            for (std::size_t slot = 0; slot <= mask_; ++slot) counts_[slot].store(0, std::memory_order_relaxed);
        }

        bool may_hold(std::size_t hash) const noexcept {
            return counts_[hash & mask_].load(std::memory_order_acquire) != 0;
        }
        void add(std::size_t hash) noexcept { counts_[hash & mask_].fetch_add(1, std::memory_order_relaxed); }
        void remove(std::size_t hash) noexcept { counts_[hash & mask_].fetch_sub(1, std::memory_order_relaxed); }

    private:
        // A slot for every sixteen keys held, so that few misses share one.
        static std::size_t slot_count_for(std::uint64_t capacity) noexcept {
            std::size_t slots = 256;
            while (slots < 16384 && slots / 16 < capacity) slots *= 2;
            return slots;
        }

        std::size_t mask_;
        std::unique_ptr<std::atomic<std::uint32_t>[]> counts_;
    };

    // An entry of the key made before the lock is taken, and what insert
    // then gives back in it: the reader dropped for it, or the reader it
    // replaced, freed with this after the lock. The entry is the one the
    // thread's last miss took back from the reader it dropped, kept by the
    // thread for its next miss of any cache: a miss that drops a reader, as
    // every miss of a full cache does, then takes no memory (nor the memory
    // of its key, where the one before held as much) and frees none that
    // another thread took.
    struct insertion {
        insertion() noexcept = default;
        insertion(insertion const&) = delete;
        insertion& operator=(insertion const&) = delete;
        ~insertion() {
            if (entry.empty() || index_entry.empty()) return;
            entry.front().reader.reset();
            kept_entry& kept = get_kept_entry();
            if (!kept.entry.empty()) return;
            kept.entry.splice(kept.entry.end(), entry);
            kept.index_entry = std::move(index_entry);
        }

        // Names an entry the key's: the thread's kept one, where it has one.
        void name(hashed_key const& key) {
            if (kept_entry& kept = get_kept_entry(); !kept.entry.empty()) {
                entry.splice(entry.end(), kept.entry);
                index_entry = std::move(kept.index_entry);
                entry.front().key.assign(key.text);
                entry.front().hash = key.hash;
                index_entry.key() = hashed_key(entry.front().key, key.hash);
                index_entry.mapped() = entry.begin();
            } else {
                entry.push_back(cached_reader{std::string(key.text), key.hash, nullptr});
                reader_index staging;
                index_entry =
                    staging.extract(staging.emplace(hashed_key(entry.front().key, key.hash), entry.begin()).first);
            }
            hash = key.hash;
        }

        std::size_t hash = 0;
        reader_list entry;
        reader_index::node_type index_entry;
        std::shared_ptr<image_reader> dropped;

    private:
        // Of no cache in particular, its reader null: one list entry and one
        // index entry of a thread, and their keys.
        struct kept_entry {
            reader_list entry;
            reader_index::node_type index_entry;
        };
        static kept_entry& get_kept_entry() noexcept { return get_thread_value<kept_entry>(); }
    };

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
        : backing(std::move(backing_provider)), capacity(reader_capacity), held_keys(reader_capacity) {
        // Room for the first keys, so that an insert seldom grows the index.
        index.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(capacity, 1024)));
    }

    // The held reader of the key, now the most recently used; null on a
    // miss.
    std::shared_ptr<image_reader> find(hashed_key const& key) {
        auto const lock = lock_briefly();
        auto const found = index.find(key);
        if (found == index.end()) return nullptr;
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
        held_keys.add(made.hash);
        // Uncounts, after the lock, the key that left the index, or this
        // one where it did not go in.
        struct uncounting {
            held_key_counts& counts;
            std::optional<std::size_t> hash;
            ~uncounting() {
                if (hash) counts.remove(*hash);
            }
        } left{held_keys, made.hash};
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
        left.hash.reset();
        if (dropped.empty()) return;
        left.hash = dropped.key().hash;
        // The reader goes after the lock; its entry stays for a later miss.
        made.dropped = std::move(made.entry.front().reader);
        made.index_entry = std::move(dropped);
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
        for (cached_reader const& idle : given) held_keys.remove(idle.hash);
        return !given.empty();
    }

    // Destroyed in reverse: the index, the readers front to back, then the
    // backing provider.
    std::mutex mutex;
    std::shared_ptr<image_reader_provider> backing;
    std::uint64_t capacity;
    held_key_counts held_keys;
    reader_list readers;
    reader_index index;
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
    if (implementation_->held_keys.may_hold(hashed.hash))
        if (std::shared_ptr<image_reader> held = implementation_->find(hashed); held != nullptr) return held;
    // Goes last, after the lock: the reader dropped or replaced with it.
    implementation::insertion made;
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
