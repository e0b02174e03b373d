#pragma once
// A growable table of indices of one fixed rank, stored flat: the offsets of
// the regions of a transfer plan, or the centres of patches.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include <nurvel/export.hpp>

namespace nurvel {

class image_transfer_plan;
class image_transaction_plan;

// Index i occupies the values from i * rank to (i + 1) * rank. The count is
// kept apart from the values so that a table of rank 0 still counts. The
// values of a small table (the one or few regions of most plans) stay inside
// the table, so that making and copying such a table allocates nothing.
class NURVEL_API index_table {
public:
    index_table() noexcept;
    explicit index_table(std::uint64_t rank) noexcept;

    index_table(index_table const& other);
    index_table(index_table&& other) noexcept;
    index_table& operator=(index_table const& other);
    index_table& operator=(index_table&& other) noexcept;
    ~index_table() = default;

    // Refuses an index of another rank, leaving the table unchanged.
    void add(std::span<std::uint64_t const> index);
    // Keeps the rank and the storage already reserved.
    void clear() noexcept;
    // Room for count indices; never shrinks. Raises std::length_error when
    // count * rank values can't be held.
    void reserve(std::uint64_t count);

    std::uint64_t get_rank() const noexcept { return rank_; }
    std::uint64_t get_index_count() const noexcept { return index_count_; }

    // A view into the table, valid until it is next modified; the caller
    // keeps i below the index count.
    std::span<std::uint64_t const> get(std::uint64_t i) const noexcept {
        return {values_ + i * rank_, static_cast<std::size_t>(rank_)};
    }

private:
    // The plans append to several tables at once and must not leave them
    // disagreeing: they make room in every table first, then append with
    // append_reserved, which can't fail.
    friend class image_transfer_plan;
    friend class image_transaction_plan;

    // The storage that making room replaced. The index to append may be a
    // view into any of the tables that are growing, so the caller keeps what
    // they replaced until every append is done.
    using retired_storage = std::unique_ptr<std::uint64_t[]>;

    static constexpr std::size_t inline_capacity = 16;

    // Makes room for one more index, growing geometrically.
    void reserve_one_more(retired_storage& retired);
    // Needs the room that reserve_one_more made and an index of the rank.
    void append_reserved(std::span<std::uint64_t const> index) noexcept;
    // Moves the values to a heap block of the given capacity, handing the
    // block it replaces to retired.
    void move_values(std::size_t capacity, retired_storage& retired);
    std::size_t get_value_count() const noexcept { return rank_ * index_count_; }
    // Takes other's values and leaves it empty.
    void take(index_table& other) noexcept;

    // Points at inline_values_ or at heap_values_.
    std::uint64_t* values_;
    std::unique_ptr<std::uint64_t[]> heap_values_;
    std::size_t capacity_ = inline_capacity;
    std::uint64_t rank_ = 0;
    std::uint64_t index_count_ = 0;
    std::uint64_t inline_values_[inline_capacity];
};

}  // namespace nurvel
