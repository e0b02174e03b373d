#pragma once
// A growable sequence of plain values that holds its first few inside
// itself: the per-call lists of a read (region offsets, loop levels, strides)
// are short for the usual small plans, and a heap allocation would cost more
// than the work they describe. Internal.

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>
#include <type_traits>

namespace nurvel {

// Values are copied as bytes, so T must be trivially copyable; the storage is
// not cleared, so nothing is read before it is written.
template <typename T, std::size_t inline_capacity>
class inline_vector {
    static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>);
    static_assert(inline_capacity > 0);

public:
    inline_vector() noexcept = default;
    inline_vector(inline_vector const& other) { append_copy(other.data(), other.size()); }
    inline_vector(inline_vector&& other) noexcept { take(other); }
    inline_vector& operator=(inline_vector const& other) {
        if (this != &other) {
            clear();
            append_copy(other.data(), other.size());
        }
        return *this;
    }
    inline_vector& operator=(inline_vector&& other) noexcept {
        if (this != &other) {
            release();
            take(other);
        }
        return *this;
    }
    ~inline_vector() { release(); }

    std::size_t size() const noexcept { return size_; }
    std::size_t capacity() const noexcept { return capacity_; }
    bool empty() const noexcept { return size_ == 0; }
    T* data() noexcept { return data_; }
    T const* data() const noexcept { return data_; }
    T* begin() noexcept { return data_; }
    T* end() noexcept { return data_ + size_; }
    T const* begin() const noexcept { return data_; }
    T const* end() const noexcept { return data_ + size_; }
    T& operator[](std::size_t i) noexcept { return data_[i]; }
    T const& operator[](std::size_t i) const noexcept { return data_[i]; }
    T& back() noexcept { return data_[size_ - 1]; }
    T const& back() const noexcept { return data_[size_ - 1]; }

    void reserve(std::size_t count) {
        if (count > capacity_) grow_to(count);
    }
    void clear() noexcept { size_ = 0; }
    // The values become copies of the count given, copied as bytes at once.
    void assign(T const* values, std::size_t count) {
        clear();
        append_copy(values, count);
    }

    template <typename... Arguments>
    T& emplace_back(Arguments&&... arguments) {
        // Built in place where there is room: a copy of a value just built
        // on the stack is read wider than it was written, and waits for it.
        if (size_ != capacity_) return *std::construct_at(data_ + size_++, std::forward<Arguments>(arguments)...);
        // Built before growing: an argument may refer to a value of this
        // sequence, which growing moves.
        T const value(std::forward<Arguments>(arguments)...);
        grow_to(size_ + 1);
        return *std::construct_at(data_ + size_++, value);
    }
    void push_back(T const& value) { emplace_back(value); }

    // New values are copies of value; fewer values keep the first ones.
    void resize(std::size_t count, T const& value) {
        if (count > capacity_) {
            T const kept = value;
            grow_to(count);
            fill_to(count, kept);
        } else {
            fill_to(count, value);
        }
    }

private:
    bool is_inline() const noexcept { return data_ == reinterpret_cast<T const*>(inline_storage_); }

    void fill_to(std::size_t count, T const& value) noexcept {
        for (std::size_t i = size_; i < count; ++i) std::construct_at(data_ + i, value);
        size_ = count;
    }

    void append_copy(T const* values, std::size_t count) {
        reserve(count);
        if (count != 0) std::memcpy(static_cast<void*>(data_), values, count * sizeof(T));
        size_ = count;
    }

    // Doubling keeps appends amortised constant.
    void grow_to(std::size_t needed) {
        std::size_t const largest = static_cast<std::size_t>(-1) / sizeof(T);
        if (needed > largest) throw std::length_error("inline_vector: The sequence can not hold that many values.");
        std::size_t const grown = std::max(needed, std::min(2 * capacity_, largest));
        T* const heap = static_cast<T*>(::operator new(grown * sizeof(T)));
        if (size_ != 0) std::memcpy(static_cast<void*>(heap), data_, size_ * sizeof(T));
        release();
        data_ = heap;
        capacity_ = grown;
    }

    void release() noexcept {
        if (!is_inline()) ::operator delete(data_);
        data_ = reinterpret_cast<T*>(inline_storage_);
        capacity_ = inline_capacity;
    }

    // Leaves other empty and inline.
    void take(inline_vector& other) noexcept {
        if (other.is_inline()) {
            if (other.size_ != 0) std::memcpy(static_cast<void*>(data_), other.data_, other.size_ * sizeof(T));
        } else {
            data_ = other.data_;
            capacity_ = other.capacity_;
            other.data_ = reinterpret_cast<T*>(other.inline_storage_);
            other.capacity_ = inline_capacity;
        }
        size_ = other.size_;
        other.size_ = 0;
    }

    alignas(T) unsigned char inline_storage_[inline_capacity * sizeof(T)];
    T* data_ = reinterpret_cast<T*>(inline_storage_);
    std::size_t size_ = 0;
    std::size_t capacity_ = inline_capacity;
};

}  // namespace nurvel
