#include <nurvel/index_table.hpp>

#include <algorithm>
#include <limits>
#include <stdexcept>

namespace nurvel {

namespace {

// The values that count indices of the given rank take; false when the
// product wraps or exceeds what the storage can hold.
bool get_value_count(std::uint64_t count, std::uint64_t rank, std::size_t max_size, std::size_t& values) {
    std::uint64_t product;
    if (__builtin_mul_overflow(count, rank, &product) || product > max_size) return false;
    values = static_cast<std::size_t>(product);
    return true;
}

}  // namespace

index_table::index_table(std::uint64_t rank) noexcept : rank_(rank) {}

void index_table::add(std::span<std::uint64_t const> index) {
    if (index.size() != rank_)
        throw std::invalid_argument("index_table::add: The index does not have the rank of the table.");
    retired_storage retired;
    reserve_one_more(retired);
    append_reserved(index);
}

void index_table::clear() noexcept {
    values_.clear();
    index_count_ = 0;
}

void index_table::reserve(std::uint64_t count) {
    std::size_t values;
    if (!get_value_count(count, rank_, values_.max_size(), values))
        throw std::length_error("index_table::reserve: The table can not hold that many indices.");
    values_.reserve(values);
}

void index_table::reserve_one_more(retired_storage& retired) {
    std::size_t needed;
    if (index_count_ == std::numeric_limits<std::uint64_t>::max() ||
        !get_value_count(index_count_ + 1, rank_, values_.max_size(), needed))
        throw std::length_error("index_table::add: The table can not hold another index.");
    std::size_t const capacity = values_.capacity();
    if (needed <= capacity) return;
    // Doubling keeps appends amortised constant; capacity is at most
    // max_size, far below half the range of size_t, so 2 * capacity can't wrap.
    std::vector<std::uint64_t> grown;
    grown.reserve(std::max(needed, std::min(2 * capacity, values_.max_size())));
    grown.assign(values_.begin(), values_.end());
    retired = std::move(values_);
    values_ = std::move(grown);
}

void index_table::append_reserved(std::span<std::uint64_t const> index) noexcept {
    // Within the capacity the insertion allocates nothing and copies plain
    // integers, so it can't throw.
    values_.insert(values_.end(), index.begin(), index.end());
    ++index_count_;
}

}  // namespace nurvel
