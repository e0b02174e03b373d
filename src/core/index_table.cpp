#include <nurvel/index_table.hpp>

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/message_facts.hpp"

namespace nurvel {

namespace {

// The tables once held their values in a std::vector and keep its limit.
constexpr std::size_t max_value_count = std::vector<std::uint64_t>().max_size();

// The values that count indices of the given rank take; false when the
// product wraps or exceeds what the storage can hold.
bool count_values(std::uint64_t count, std::uint64_t rank, std::size_t& values) {
    std::uint64_t product;
    if (__builtin_mul_overflow(count, rank, &product) || product > max_value_count) return false;
    values = static_cast<std::size_t>(product);
    return true;
}

}  // namespace

index_table::index_table() noexcept : values_(inline_values_) {}

index_table::index_table(std::uint64_t rank) noexcept : values_(inline_values_), rank_(rank) {}

index_table::index_table(index_table const& other)
    : values_(inline_values_), rank_(other.rank_), index_count_(other.index_count_) {
    std::size_t const count = other.get_value_count();
    // A copy holds just the values, inside itself where they fit.
    if (count > inline_capacity) {
        heap_values_.reset(new std::uint64_t[count]);
        values_ = heap_values_.get();
        capacity_ = count;
    }
    std::copy_n(other.values_, count, values_);
}

index_table::index_table(index_table&& other) noexcept : values_(inline_values_) { take(other); }

index_table& index_table::operator=(index_table const& other) {
    if (this != &other) *this = index_table(other);
    return *this;
}

index_table& index_table::operator=(index_table&& other) noexcept {
    if (this != &other) {
        heap_values_.reset();
        values_ = inline_values_;
        capacity_ = inline_capacity;
        take(other);
    }
    return *this;
}

void index_table::take(index_table& other) noexcept {
    rank_ = other.rank_;
    index_count_ = other.index_count_;
    if (other.heap_values_) {
        heap_values_ = std::move(other.heap_values_);
        values_ = heap_values_.get();
        capacity_ = other.capacity_;
        other.values_ = other.inline_values_;
        other.capacity_ = inline_capacity;
    } else {
        std::copy_n(other.inline_values_, get_value_count(), inline_values_);
    }
    other.index_count_ = 0;
}

void index_table::add(std::span<std::uint64_t const> index) {
    if (index.size() != rank_)
        throw std::invalid_argument("index_table::add: The index does not have the rank of the table: It has " +
                                    count_of(index.size(), "entry", "entries") + ", and the table rank is " +
                                    std::to_string(rank_) + ".");
    retired_storage retired;
    reserve_one_more(retired);
    append_reserved(index);
}

void index_table::clear() noexcept { index_count_ = 0; }

void index_table::reserve(std::uint64_t count) {
    std::size_t values;
    if (!count_values(count, rank_, values))
        throw std::length_error("index_table::reserve: The table can not hold that many indices.");
    if (values <= capacity_) return;
    retired_storage retired;
    move_values(values, retired);
}

void index_table::reserve_one_more(retired_storage& retired) {
    std::size_t needed;
    if (index_count_ == std::numeric_limits<std::uint64_t>::max() ||
        !count_values(index_count_ + 1, rank_, needed))
        throw std::length_error("index_table::add: The table can not hold another index.");
    if (needed <= capacity_) return;
    // Doubling keeps appends amortised constant; the capacity is at most
    // max_value_count, far below half the range of size_t, so it can't wrap.
    move_values(std::max(needed, std::min(2 * capacity_, max_value_count)), retired);
}

void index_table::move_values(std::size_t capacity, retired_storage& retired) {
    std::unique_ptr<std::uint64_t[]> grown(new std::uint64_t[capacity]);
    std::copy_n(values_, get_value_count(), grown.get());
    // The inline values stay where they are, so a view into them stays
    // valid without being retired.
    retired = std::exchange(heap_values_, std::move(grown));
    values_ = heap_values_.get();
    capacity_ = capacity;
}

void index_table::append_reserved(std::span<std::uint64_t const> index) noexcept {
    // Within the capacity; the index lies in storage still alive and, being
    // an earlier row or outside the table, not where it is copied to.
    std::copy(index.begin(), index.end(), values_ + get_value_count());
    ++index_count_;
}

}  // namespace nurvel
