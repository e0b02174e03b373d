/*
 * Writes the regions of a traversal as gathered positioned writes. With the file-size signal held
 * back, a write either points straight into the array, where type, byte order and innermost
 * strides match the file, or converts piece by piece into a borrowed buffer. Both ways hand their
 * bytes to a gatherer, which joins runs that follow one another in the file and sends them out at
 * a gap, when it is full or when flushed. Writes on several threads share the furthest end
 * written, which is atomic, and the spare buffers, which are behind a mutex.
 */
#include "formats/memory_mapping/image_file_value_writer.hpp"

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>

#include <sys/uio.h>

#include "core/blocked_file_size_signal.hpp"
#include "transfer/image_region_runs.hpp"
#include "transfer/region_transfer.hpp"

namespace nurvel {
namespace {

// Runs of bytes that follow one another in the file, gathered into one
// pwritev however scattered they lie in memory.
class run_gatherer {
public:
    // Only pointers are gathered and no destructor writes them: the memory added must stay
    // unchanged until the flush, and runs never flushed are lost.
    run_gatherer(int descriptor, std::atomic<std::uint64_t>& written_end) noexcept
        : descriptor_(descriptor), written_end_(written_end) {}

    // With 4-byte runs at positions 100 and 104 from separate memory, two vectors form; a run at
    // 120 then flushes both first, as the end stands at 108. A run that also follows the last one
    // in memory only lengthens its vector.
    void add(std::uint64_t position, std::byte const* data, std::uint64_t size) {
        if (count_ != 0 && (position != end_ || count_ == most_vectors)) flush();
        if (count_ == 0) {
            start_ = position;
        } else if (static_cast<std::byte const*>(vectors_[count_ - 1].iov_base) + vectors_[count_ - 1].iov_len == data) {
            vectors_[count_ - 1].iov_len += size;
            end_ += size;
            return;
        }
        vectors_[count_++] = {const_cast<std::byte*>(data), static_cast<std::size_t>(size)};
        end_ = position + size;
    }

    // Writes what was gathered; a short write goes on from where it ended.
    void flush() {
        // The vectors are cut down in place as bytes go out. With vectors of 10 and 20 bytes and
        // 15 written, the first is passed over, the second loses its first 5 bytes, and the next
        // call starts 15 bytes further on.
        std::size_t first = 0;
        std::uint64_t position = start_;
        while (first < count_) {
            ssize_t const written = ::pwritev(descriptor_, vectors_ + first, static_cast<int>(count_ - first),
                                              static_cast<off_t>(position));
            if (written < 0) {
                if (errno == EINTR) continue;
                int const error = errno;
                // The gathered runs are dropped before the throw, so that a later add starts
                // afresh instead of sending half-written vectors again.
                count_ = 0;
                throw std::system_error(error, std::generic_category());
            }
            // A call that makes no progress and gives no error would repeat for ever, so it is
            // raised as an I/O error.
            if (written == 0) {
                count_ = 0;
                throw std::system_error(EIO, std::generic_category());
            }
            position += static_cast<std::uint64_t>(written);
            // Noted after each call, so that bytes which reached the file count even when a later
            // call fails.
            note_end(position);
            for (auto left = static_cast<std::size_t>(written); left != 0;) {
                iovec& vector = vectors_[first];
                if (left < vector.iov_len) {
                    vector.iov_base = static_cast<std::byte*>(vector.iov_base) + left;
                    vector.iov_len -= left;
                    break;
                }
                left -= vector.iov_len;
                ++first;
            }
        }
        count_ = 0;
    }

private:
    static constexpr std::size_t most_vectors = 64;

    // Moves the shared end only forward. A failed exchange reloads the known end, so the loop
    // stops once this end is stored or another thread has stored one at least as far: with 500
    // known, 300 changes nothing and 800 replaces it.
    void note_end(std::uint64_t end) noexcept {
        std::uint64_t known = written_end_.load(std::memory_order_relaxed);
        while (known < end && !written_end_.compare_exchange_weak(known, end, std::memory_order_acq_rel)) {
        }
    }

    int descriptor_;
    std::atomic<std::uint64_t>& written_end_;
    iovec vectors_[most_vectors];
    std::size_t count_ = 0;
    std::uint64_t start_ = 0;
    std::uint64_t end_ = 0;
};

// Adds the runs of a piece whose values lie at base laid out as the piece's
// span in the file: one run when the piece is dense, else one for each step
// of its innermost level where that is contiguous, or for each element.
void add_piece(run_gatherer& runs, image_region_run const& piece, std::byte const* base, std::uint64_t at,
               std::uint64_t element_size) {
    if (piece.is_dense()) {
        runs.add(at, base, piece.get_file_span() * element_size);
        return;
    }
    image_region_axis const& innermost = piece.get_axes().get_axis(0);
    image_region_run_limits const limits{innermost.get_destination_stride() == 1 ? innermost.get_extent() : 1,
                                           image_region_run_limits().most_elements, 0};
    image_region_traversal const inside = piece.make_buffer_traversal();
    image_region_runs steps(inside, 0);
    image_region_run step;
    while (steps.next(limits, step)) {
        // One offset serves both sides, because base is laid out as the file's span: with 4-byte
        // elements, a step at element 10 lies 40 bytes past both.
        auto const offset = static_cast<std::uint64_t>(step.get_file_element()) * element_size;
        runs.add(at + offset, base + offset, step.get_file_span() * element_size);
    }
}

}  // namespace

// A buffer taken from the spare ones, or made, for the length of one write.
class image_file_value_writer::lent_buffer {
public:
    explicit lent_buffer(image_file_value_writer& owner) : owner_(owner) {
        {
            std::lock_guard const lock(owner_.spare_mutex_);
            if (!owner_.spare_buffers_.empty()) {
                buffer_ = std::move(owner_.spare_buffers_.back());
                owner_.spare_buffers_.pop_back();
            }
        }
        // Allocated outside the lock, so that other writes need not wait for it. Every buffer has
        // the same size, so a spare one fits whichever write takes it.
        if (buffer_ == nullptr)
            buffer_ = std::make_unique_for_overwrite<std::byte[]>(owner_.buffer_values_ * owner_.element_size_);
    }
    lent_buffer(lent_buffer const&) = delete;
    lent_buffer& operator=(lent_buffer const&) = delete;
    ~lent_buffer() {
        std::lock_guard const lock(owner_.spare_mutex_);
        // Without memory to keep it, the buffer goes.
        try {
            owner_.spare_buffers_.push_back(std::move(buffer_));
        } catch (...) {
        }
    }

    std::byte* get() const noexcept { return buffer_.get(); }

private:
    image_file_value_writer& owner_;
    buffer buffer_;
};

// The buffer size is kept in values: 2 MiB of 4-byte values gives 524288, and 3 bytes would give
// 0, which is raised to 1. The inner maximum keeps an element size of 0 from dividing.
image_file_value_writer::image_file_value_writer(int descriptor, std::uint64_t byte_offset, numerical_type file_type,
                                                 byte_order order, std::uint64_t buffer_bytes) noexcept
    : descriptor_(descriptor),
      byte_offset_(byte_offset),
      file_type_(file_type),
      order_(order),
      element_size_(get_size(file_type)),
      buffer_values_(std::max<std::uint64_t>(buffer_bytes / std::max<std::uint64_t>(element_size_, 1), 1)) {}

// The position counts from the start of the file; the byte offset of element 0 is not added.
void image_file_value_writer::write_bytes(std::uint64_t position, void const* bytes, std::uint64_t size) {
    // Stands outside the try block so that it is still alive in the handler, which passes it the
    // error code before the exception goes on.
    blocked_file_size_signal const blocked;
    try {
        run_gatherer runs(descriptor_, written_end_);
        runs.add(position, static_cast<std::byte const*>(bytes), size);
        runs.flush();
    } catch (std::system_error const& error) {
        blocked.take_back(error.code().value());
        throw;
    }
}

// A file-size limit fails the write, as a full disk does, rather than
// ending the process.
void image_file_value_writer::write(image_region_traversal const& traversal, std::byte const* array_data,
                                    numerical_type array_type, file_bytes const* leading) {
    blocked_file_size_signal const blocked;
    try {
        write_held(traversal, array_data, array_type, leading);
    } catch (std::system_error const& error) {
        blocked.take_back(error.code().value());
        throw;
    }
}

void image_file_value_writer::write_held(image_region_traversal const& traversal, std::byte const* array_data,
                                         numerical_type array_type, file_bytes const* leading) {
    std::uint64_t const regions = traversal.get_offsets().get_region_count();
    if (regions == 0) {
        // Without a region there are no values for the leading bytes to travel with, so they are
        // written alone.
        if (leading != nullptr) {
            run_gatherer runs(descriptor_, written_end_);
            runs.add(leading->position, static_cast<std::byte const*>(leading->data), leading->size);
            runs.flush();
        }
        return;
    }
    auto const& axes = traversal.get_axes();
    // The levels, from the innermost, at which the array lays its values out
    // as the file does; their bytes go from the array as they are.
    std::uint64_t same_levels = 0;
    // Another type or byte order leaves the count at 0, which sends every region through
    // conversion.
    if (array_type == file_type_ && order_ == byte_order::little_endian)
        while (same_levels < axes.get_count() &&
               axes.get_axis(same_levels).get_source_stride() == axes.get_axis(same_levels).get_destination_stride())
            ++same_levels;
    // Testing the count first also keeps a traversal without levels from being asked for level 0.
    // Matching strides other than 1 are converted too, as their values lie apart one by one.
    if (same_levels == 0 || axes.get_axis(0).get_destination_stride() != 1) {
        lent_buffer const buffer(*this);
        for (std::uint64_t region = 0; region < regions; ++region)
            write_converted(traversal, region, array_data, array_type, buffer.get(), region == 0 ? leading : nullptr);
        return;
    }
    // One gatherer serves all regions, so regions that touch in the file can share a system call;
    // the converting path flushes after each piece instead.
    run_gatherer runs(descriptor_, written_end_);
    if (leading != nullptr) runs.add(leading->position, static_cast<std::byte const*>(leading->data), leading->size);
    image_region_run_limits limits;
    // A piece may not reach past the matching levels, since add_piece takes memory and file to
    // have one layout. If levels 0 and 1 match and level 2 does not, the count is 2 and the limit
    // 1.
    limits.outermost_level = same_levels - 1;
    image_region_run piece;
    for (std::uint64_t region = 0; region < regions; ++region) {
        image_region_runs pieces(traversal, region);
        while (pieces.next(limits, piece))
            add_piece(runs, piece, array_data + piece.get_array_element() * static_cast<std::int64_t>(element_size_),
                      byte_offset_ + static_cast<std::uint64_t>(piece.get_file_element()) * element_size_, element_size_);
    }
    // The last runs are still only gathered here; without this flush they would never reach the
    // file.
    runs.flush();
}

void image_file_value_writer::write_converted(image_region_traversal const& traversal, std::uint64_t region,
                                              std::byte const* array_data, numerical_type array_type,
                                              std::byte* buffer, file_bytes const* leading) {
    run_gatherer runs(descriptor_, written_end_);
    image_region_run_limits limits;
    // The limit is on the span, gaps included, because a piece keeps its file layout in the
    // buffer. With room for 524288 values, a region spanning 1000000 takes at least two pieces.
    limits.most_file_span = buffer_values_;
    image_region_runs pieces(traversal, region);
    image_region_run piece;
    while (pieces.next(limits, piece)) {
        // The first conversion comes before the first byte is written: a
        // refused pair of types writes nothing.
        transfer_array_to_file(piece.make_buffer_traversal(), array_data, array_type, buffer, file_type_, order_);
        if (leading != nullptr)
            runs.add(leading->position, static_cast<std::byte const*>(leading->data), leading->size);
        // Cleared so that later pieces do not write the leading bytes again.
        leading = nullptr;
        // Gaps between a piece's values hold leftover bytes in the buffer; add_piece passes over
        // them, so the file keeps what it has there.
        add_piece(runs, piece, buffer, byte_offset_ + static_cast<std::uint64_t>(piece.get_file_element()) * element_size_,
                  element_size_);
        // The buffer is filled anew for the next piece.
        runs.flush();
    }
}

}  // namespace nurvel
