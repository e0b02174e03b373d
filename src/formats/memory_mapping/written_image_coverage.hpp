#pragma once
// Which values of each image of a file a writer has written, exactly: a
// region written twice counts once. A region that covers an image marks it
// whole at once, which costs what a counter would; a region that covers part
// of one marks its values in a bit set of that image, made at the image's
// first partial write. Writes mark on many threads at once; whether an image
// is whole is counted only when asked, with no write marking. Where the
// memory of a bit set can not be had, its image is never known whole, which
// keeps a file at the path. Internal.

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>

#include "core/inline_vector.hpp"
#include "formats/memory_mapping/image_file_write_failures.hpp"

namespace nurvel {

class written_image_coverage {
public:
    // The extents of one image (a file's trailing axes), and the count.
    written_image_coverage(std::span<std::uint64_t const> image_extents, std::uint64_t image_count);
    ~written_image_coverage();
    written_image_coverage(written_image_coverage const&) = delete;
    written_image_coverage& operator=(written_image_coverage const&) = delete;

    // A region's extents along the image's last axes, within the image; it
    // spans 1 along the axes before them.
    bool is_whole_image(std::span<std::uint64_t const> extents) const noexcept;
    void mark_whole(std::uint64_t image) noexcept;
    // The region of the image starting at the offset (along every axis of
    // the image), with the extents.
    void mark_part(std::uint64_t image, std::span<std::uint64_t const> offset,
                   std::span<std::uint64_t const> extents) noexcept;

    written_images get_written() const noexcept;

private:
    // An image's mark: the address of its bit set (of 64-bit words, the
    // values in row-major order), with the two low bits for "whole" and "not
    // known whole".
    static constexpr std::uintptr_t whole_mark = 1;
    static constexpr std::uintptr_t unknown_mark = 2;
    static constexpr std::uintptr_t marks = whole_mark | unknown_mark;

    // The image's bit set, made where it has none; null without memory.
    std::uint64_t* get_bits(std::uint64_t image) noexcept;
    std::uint64_t get_extent(std::span<std::uint64_t const> extents, std::size_t axis) const noexcept;
    bool is_covered(std::uint64_t const* bits) const noexcept;

    inline_vector<std::uint64_t, 3> image_extents_;
    std::uint64_t image_values_;
    std::uint64_t image_count_;
    // The mark of a file of one image is held here, taking no memory of its
    // own; more images have theirs in many_images_.
    std::atomic<std::uintptr_t> only_image_{0};
    std::unique_ptr<std::atomic<std::uintptr_t>[]> many_images_;
    std::atomic<std::uintptr_t>* images_;
};

}  // namespace nurvel
