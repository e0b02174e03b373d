#include "formats/tiff/tiff_file_source.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "formats/memory_mapping/thread_read_buffer.hpp"

namespace nurvel::tiff {
namespace {

// A fill starts small, as directories of large pages lie far apart and the
// bytes after one are strips read for themselves (a directory of a page of
// a few hundred strips and its values fit in a page of memory), and doubles
// while reads go on where the window ends, up to the window's size; a file
// no larger than the window is read whole at the first fill.
constexpr std::uint64_t smallest_fill = 4096;
// Reads of as many bytes are not copied through the window.
constexpr std::uint64_t smallest_direct_read = 16384;
constexpr std::uint64_t largest_window = read_window_bytes;

}  // namespace

void tiff_file_source::make_window() {
    // A file read whole at the open is read from those bytes: a window
    // would only copy them once more.
    if (file_->is_read_whole()) return;
    window_capacity_ = std::min(largest_window, size_);
    if (window_capacity_ != 0) window_ = std::make_unique_for_overwrite<std::byte[]>(window_capacity_);
}

void tiff_file_source::keep_piece(std::uint64_t offset, std::span<unsigned char const> bytes) {
    // A file without a window reads from memory, and a small one reads
    // whole at the first fill.
    if (window_capacity_ == 0 || window_capacity_ == size_ || bytes.empty()) return;
    std::uint64_t kept = 0;
    for (piece const& p : pieces_) kept += p.bytes.size();
    if (bytes.size() > window_capacity_ - std::min(kept, window_capacity_)) return;
    auto const* const first = reinterpret_cast<std::byte const*>(bytes.data());
    pieces_.push_back({offset, std::vector<std::byte>(first, first + bytes.size())});
}

void tiff_file_source::forget_pieces() noexcept {
    pieces_.clear();
    pieces_.shrink_to_fit();
    leading_kept_ = false;
}

std::byte const* tiff_file_source::find_kept(std::uint64_t offset, std::uint64_t count) const noexcept {
    auto const holds = [offset, count](std::uint64_t start, std::uint64_t size) {
        return offset >= start && offset - start <= size && count <= size - (offset - start);
    };
    if (leading_kept_) {
        std::span<unsigned char const> const leading = file_->get_leading_bytes();
        if (holds(0, leading.size())) return reinterpret_cast<std::byte const*>(leading.data()) + offset;
    }
    for (piece const& p : pieces_)
        if (holds(p.offset, p.bytes.size())) return p.bytes.data() + (offset - p.offset);
    return nullptr;
}

bool tiff_file_source::copy_held(std::uint64_t offset, std::uint64_t count, unsigned char* bytes) const noexcept {
    if (count == 0) return true;
    std::byte const* held = nullptr;
    if (offset >= window_start_ && offset - window_start_ <= window_filled_ &&
        count <= window_filled_ - (offset - window_start_))
        held = window_.get() + (offset - window_start_);
    else
        held = find_kept(offset, count);
    if (held == nullptr) return false;
    std::memcpy(bytes, held, count);
    return true;
}

bool tiff_file_source::fill_window(std::uint64_t count) noexcept {
    bool const follows = window_filled_ != 0 && position_ == window_start_ + window_filled_;
    if (window_capacity_ == size_)
        fill_size_ = size_;
    else
        fill_size_ = follows ? std::min(fill_size_ * 2, window_capacity_) : std::min(smallest_fill, window_capacity_);
    // The whole of a small file is read at once, from its start.
    std::uint64_t const start = window_capacity_ == size_ ? 0 : position_;
    std::uint64_t const wanted = std::min(std::max(fill_size_, count), size_ - start);
    std::int64_t const filled = file_->read_at(start, {window_.get(), static_cast<std::size_t>(wanted)});
    if (filled < 0) return false;
    window_start_ = start;
    window_filled_ = static_cast<std::uint64_t>(filled);
    return true;
}

std::int64_t tiff_file_source::read(std::byte* bytes, std::uint64_t count) noexcept {
    if (position_ >= size_) return 0;
    count = std::min(count, size_ - position_);
    std::int64_t got;
    bool const held = position_ >= window_start_ && position_ - window_start_ <= window_filled_ &&
                      count <= window_filled_ - (position_ - window_start_);
    std::byte const* const kept =
        held || window_capacity_ == 0 || window_capacity_ == size_ ? nullptr : find_kept(position_, count);
    // Bytes kept are copied from their piece. Bytes the window does not
    // hold, as many as smallest_direct_read, are read where they are asked
    // for; so is everything of a file without a window.
    if (kept != nullptr) {
        std::memcpy(bytes, kept, count);
        got = static_cast<std::int64_t>(count);
    } else if (!held && (window_capacity_ == 0 || (count >= smallest_direct_read && window_capacity_ != size_))) {
        got = file_->read_at(position_, {bytes, static_cast<std::size_t>(count)});
    } else {
        if (!held && !fill_window(count)) return -1;
        // A file that shrank since it was opened yields fewer bytes.
        std::uint64_t const offset = position_ - window_start_;
        std::uint64_t const available = offset > window_filled_ ? 0 : std::min(count, window_filled_ - offset);
        std::memcpy(bytes, window_.get() + offset, available);
        got = static_cast<std::int64_t>(available);
    }
    if (got > 0) position_ += static_cast<std::uint64_t>(got);
    return got;
}

std::int64_t tiff_file_source::read_at(std::uint64_t offset, std::span<std::byte> bytes) const noexcept {
    if (offset >= size_) return 0;
    std::uint64_t const count = std::min<std::uint64_t>(bytes.size(), size_ - offset);
    if (count == 0) return 0;
    if (offset >= window_start_ && offset - window_start_ <= window_filled_ &&
        count <= window_filled_ - (offset - window_start_)) {
        std::memcpy(bytes.data(), window_.get() + (offset - window_start_), count);
        return static_cast<std::int64_t>(count);
    }
    return file_->read_at(offset, bytes.first(static_cast<std::size_t>(count)));
}

tmsize_t tiff_file_source::read_procedure(thandle_t source, void* bytes, tmsize_t count) noexcept {
    if (count < 0) return -1;
    return static_cast<tmsize_t>(
        static_cast<tiff_file_source*>(source)->read(static_cast<std::byte*>(bytes), static_cast<std::uint64_t>(count)));
}

// The file is only read.
tmsize_t tiff_file_source::write_procedure(thandle_t, void*, tmsize_t) noexcept { return -1; }

toff_t tiff_file_source::seek_procedure(thandle_t source, toff_t offset, int whence) noexcept {
    auto* const self = static_cast<tiff_file_source*>(source);
    // Offsets wrap as libtiff's own unsigned ones do.
    if (whence == SEEK_CUR)
        self->position_ += offset;
    else if (whence == SEEK_END)
        self->position_ = self->size_ + offset;
    else
        self->position_ = offset;
    return self->position_;
}

// The probed file closes with its last owner.
int tiff_file_source::close_procedure(thandle_t) noexcept { return 0; }

toff_t tiff_file_source::size_procedure(thandle_t source) noexcept {
    return static_cast<tiff_file_source*>(source)->size_;
}

// libtiff maps nothing of its own: the file is opened with "m".
int tiff_file_source::map_procedure(thandle_t, void**, toff_t*) noexcept { return 0; }

void tiff_file_source::unmap_procedure(thandle_t, void*, toff_t) noexcept {}

}  // namespace nurvel::tiff
