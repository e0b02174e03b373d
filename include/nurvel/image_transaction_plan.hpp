#pragma once
// The regions of a transfer over many image files into or out of one array:
// a shape shared by all of them, the list of files, and for each region its
// file and its offsets in that file and in the array.

#include <cstdint>
#include <span>
#include <string>

#include <nurvel/export.hpp>
#include <nurvel/image_transfer_shape.hpp>
#include <nurvel/index_table.hpp>
#include <nurvel/interned_key_list.hpp>

namespace nurvel {

// Files are numbered in the order their keys were first added; regions keep
// the order of add and are checked against no extents here.
class NURVEL_API image_transaction_plan {
public:
    explicit image_transaction_plan(image_transfer_shape shape);

    image_transaction_plan(image_transaction_plan const&) = default;
    image_transaction_plan(image_transaction_plan&&) = default;
    image_transaction_plan& operator=(image_transaction_plan const&) = default;
    image_transaction_plan& operator=(image_transaction_plan&&) = default;
    ~image_transaction_plan() = default;

    // The file index of the key; an equal key keeps the index it was given.
    std::uint64_t add_file(std::string key);
    // Adds all of the region or, when it raises, nothing.
    void add(std::uint64_t file, std::span<std::uint64_t const> file_offset,
             std::span<std::uint64_t const> array_offset);
    // Removes every file and region; keeps the shape.
    void clear() noexcept;
    void reserve(std::uint64_t file_count, std::uint64_t region_count);

    std::uint64_t get_region_count() const noexcept { return files_.get_entry_count(); }
    std::uint64_t get_file_count() const noexcept { return files_.get_key_count(); }
    image_transfer_shape const& get_shape() const noexcept { return shape_; }

    // None of these checks its argument; results stay valid until the plan
    // is next modified.
    std::string const& get_file(std::uint64_t file) const noexcept { return files_.get_key(file); }
    std::uint64_t get_region_file(std::uint64_t i) const noexcept { return files_.get_key_index(i); }
    std::span<std::uint64_t const> get_file_offset(std::uint64_t i) const noexcept { return file_offsets_.get(i); }
    std::span<std::uint64_t const> get_array_offset(std::uint64_t i) const noexcept {
        return array_offsets_.get(i);
    }

private:
    image_transfer_shape shape_;
    interned_key_list files_;
    index_table file_offsets_;
    index_table array_offsets_;
};

}  // namespace nurvel
