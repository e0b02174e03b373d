#pragma once
// A set of distinct key strings, numbered in the order they were first
// interned, and an ordered list of entries that each name one of them: the
// files of a transaction plan and the file of each of its regions.

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include <nurvel/export.hpp>

namespace nurvel {

class image_transaction_plan;

// Keys are compared byte-wise; every entry names an interned key.
class NURVEL_API interned_key_list {
public:
    interned_key_list() = default;

    interned_key_list(interned_key_list const&) = default;
    interned_key_list(interned_key_list&&) = default;
    interned_key_list& operator=(interned_key_list const&) = default;
    interned_key_list& operator=(interned_key_list&&) = default;
    ~interned_key_list() = default;

    // The key index of the equal key, or the all-ones value when none is.
    std::uint64_t find(std::string const& key) const noexcept;
    // The index of the equal key, interning the key when there is none.
    std::uint64_t intern(std::string key);
    // The new entry's index; refuses a key index that names no key.
    std::uint64_t append(std::uint64_t key_index);
    std::uint64_t append(std::string key);
    void clear() noexcept;
    void reserve(std::uint64_t key_count, std::uint64_t entry_count);

    std::uint64_t get_key_count() const noexcept { return keys_.size(); }
    std::uint64_t get_entry_count() const noexcept { return entries_.size(); }

    // None of these checks its argument; references stay valid until the
    // list is next modified.
    std::string const& get_key(std::uint64_t key_index) const noexcept { return keys_[key_index]; }
    std::uint64_t get_key_index(std::uint64_t entry_index) const noexcept { return entries_[entry_index]; }
    std::string const& get(std::uint64_t entry_index) const noexcept { return keys_[entries_[entry_index]]; }

private:
    // A transaction plan appends to its tables and to the entries at once and
    // must not leave them disagreeing: it makes room everywhere first.
    friend class image_transaction_plan;

    // Makes room for one more entry, growing geometrically.
    void reserve_one_more_entry();
    // Needs that room and a key index below the key count.
    void append_reserved(std::uint64_t key_index) noexcept;

    std::vector<std::string> keys_;
    std::vector<std::uint64_t> entries_;
    // Hash of a key -> its key index, so that interning many distinct keys
    // does not search all of them. Keyed by hash rather than by views of the
    // keys, which would dangle when the vector moves short strings.
    std::unordered_multimap<std::size_t, std::uint64_t> index_;
};

}  // namespace nurvel
