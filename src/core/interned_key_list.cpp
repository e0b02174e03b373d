#include <nurvel/interned_key_list.hpp>

#include <algorithm>
#include <functional>
#include <stdexcept>
#include <string_view>
#include <utility>

namespace nurvel {

namespace {

constexpr std::uint64_t no_key_index = static_cast<std::uint64_t>(-1);

std::size_t hash_key(std::string const& key) noexcept { return std::hash<std::string_view>()(key); }

}  // namespace

std::uint64_t interned_key_list::find(std::string const& key) const noexcept {
    auto const [first, last] = index_.equal_range(hash_key(key));
    for (auto candidate = first; candidate != last; ++candidate)
        if (keys_[candidate->second] == key) return candidate->second;
    return no_key_index;
}

std::uint64_t interned_key_list::intern(std::string key) {
    // Hashed once: a batch of many files interns every key of it, and the
    // hash of a long path is most of the cost of looking it up.
    std::size_t const hash = hash_key(key);
    auto const [first, last] = index_.equal_range(hash);
    for (auto candidate = first; candidate != last; ++candidate)
        if (keys_[candidate->second] == key) return candidate->second;
    std::uint64_t const key_index = keys_.size();
    keys_.push_back(std::move(key));
    try {
        index_.emplace(hash, key_index);
    } catch (...) {
        // A key that the index can't find would be interned a second time.
        keys_.pop_back();
        throw;
    }
    return key_index;
}

std::uint64_t interned_key_list::append(std::uint64_t key_index) {
    if (key_index >= keys_.size())
        throw std::out_of_range("interned_key_list::append: The key index names no interned key.");
    reserve_one_more_entry();
    append_reserved(key_index);
    return entries_.size() - 1;
}

std::uint64_t interned_key_list::append(std::string key) { return append(intern(std::move(key))); }

void interned_key_list::clear() noexcept {
    keys_.clear();
    entries_.clear();
    index_.clear();
}

void interned_key_list::reserve(std::uint64_t key_count, std::uint64_t entry_count) {
    keys_.reserve(key_count);
    entries_.reserve(entry_count);
    if (key_count > index_.size()) index_.reserve(key_count);
}

void interned_key_list::reserve_one_more_entry() {
    std::size_t const capacity = entries_.capacity();
    if (entries_.size() < capacity) return;
    if (capacity == entries_.max_size())
        throw std::length_error("interned_key_list::append: The list can not hold another entry.");
    // Doubling keeps appends amortised constant; capacity is at most
    // max_size, far below half the range of size_t, so 2 * capacity can't wrap.
    entries_.reserve(std::max<std::size_t>(capacity + 1, std::min(2 * capacity, entries_.max_size())));
}

void interned_key_list::append_reserved(std::uint64_t key_index) noexcept {
    // Within the capacity push_back allocates nothing, so it can't throw.
    entries_.push_back(key_index);
}

}  // namespace nurvel
