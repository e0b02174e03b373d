#pragma once
// EER files for the tests, put together byte by byte: the event bit stream
// of a strip, and a TIFF or BigTIFF file in either byte order whose pages
// carry such strips. Written by hand rather than through libtiff, so that no
// tag needs to be described to libtiff, whose tag extender is process-wide.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <random>
#include <utility>
#include <vector>

namespace nurvel::eer_test {

using bytes_t = std::vector<unsigned char>;

struct widths {
    std::uint64_t run;
    std::uint64_t horizontal;
    std::uint64_t vertical;
    // An all-ones run (an escape) is followed by subpixel fields of zeros.
    bool escapes_carry_subpixel_fields = false;

    std::uint64_t escape_bits() const { return escapes_carry_subpixel_fields ? run + horizontal + vertical : run; }
};

inline constexpr widths widths_65000{8, 2, 2, true};
inline constexpr widths widths_65001{7, 2, 2};

// One event of a frame: its pixel and its offsets within the pixel.
struct event {
    std::uint64_t row;
    std::uint64_t column;
    std::uint64_t vertical;
    std::uint64_t horizontal;

    bool operator==(event const&) const = default;
    auto operator<=>(event const&) const = default;
};

class bit_writer {
public:
    void put(std::uint64_t value, std::uint64_t bits) {
        for (std::uint64_t i = 0; i < bits; ++i, ++bit_) {
            if (bit_ % 8 == 0) bytes_.push_back(0);
            if ((value >> i) & 1) bytes_.back() |= static_cast<unsigned char>(1u << (bit_ % 8));
        }
    }
    bytes_t const& bytes() const { return bytes_; }

private:
    bytes_t bytes_;
    std::uint64_t bit_ = 0;
};

// The strip of the rows first_row to first_row + row_count - 1 of a page of
// the given width, holding those of the events (sorted, at most one per
// pixel) that lie in its rows. Terminated, the stream ends with runs that
// reach the strip's last pixel exactly, so that no padding bit is read as
// a code.
inline bytes_t encode_strip(widths const& w, std::uint64_t width, std::uint64_t first_row, std::uint64_t row_count,
                            std::vector<event> const& events, bool terminated = true) {
    std::uint64_t const all_ones = (std::uint64_t{1} << w.run) - 1;
    std::uint64_t const horizontal_mask = (std::uint64_t{1} << w.horizontal) - 1;
    std::uint64_t const vertical_mask = (std::uint64_t{1} << w.vertical) - 1;
    bit_writer writer;
    std::uint64_t position = 0;
    auto const skip_to = [&](std::uint64_t target) {
        std::uint64_t gap = target - position;
        while (gap >= all_ones) {
            writer.put(all_ones, w.escape_bits());
            gap -= all_ones;
        }
        position = target - gap;
        return gap;
    };
    for (event const& e : events) {
        if (e.row < first_row || e.row >= first_row + row_count) continue;
        std::uint64_t const gap = skip_to((e.row - first_row) * width + e.column);
        writer.put(gap, w.run);
        writer.put((e.horizontal ^ w.horizontal) & horizontal_mask, w.horizontal);
        writer.put((e.vertical ^ w.vertical) & vertical_mask, w.vertical);
        position += gap + 1;
    }
    std::uint64_t const pixels = row_count * width;
    if (terminated && position < pixels) {
        std::uint64_t const gap = skip_to(pixels);
        if (gap > 0) writer.put(gap, w.run);
    }
    return writer.bytes();
}

// A strip stated with offset 0 and count 0 when absent.
using strip_t = std::optional<bytes_t>;

struct page {
    std::uint32_t width = 16;
    std::uint32_t height = 8;
    std::uint16_t compression = 65000;
    std::optional<std::uint32_t> rows_per_strip;
    std::vector<strip_t> strips;
    // Further SHORT or LONG tags (the widths of 65002): tag, type, value.
    std::vector<std::pair<std::uint16_t, std::pair<std::uint16_t, std::uint64_t>>> tags;
    // Stores the strips as tiles of the whole page.
    bool tiled = false;
    // Added to the first strip's stated offset: a strip past the end.
    std::uint64_t first_offset_shift = 0;
    // States the strips of the first page instead of storing its own.
    bool shares_first_page_strips = false;
    // States a size of 0 bytes for each of its strips, wherever they lie.
    bool states_empty_strips = false;
    // States no sizes of its strips at all (no StripByteCounts).
    bool states_no_sizes = false;
    // States the offsets of all its strips but the last.
    bool omits_last_offset = false;
};

struct file_options {
    bool big_endian = false;
    bool bigtiff = false;
};

class tiff_builder {
public:
    explicit tiff_builder(file_options options) : options_(options) {}

    // Links the last directory back to that of the page last_links_to, when
    // given: a chain of directories that runs in a loop.
    bytes_t build(std::vector<page> const& pages, std::optional<std::size_t> last_links_to = std::nullopt) {
        bytes_.clear();
        put_raw(options_.big_endian ? 0x4D4D : 0x4949, 2);
        put(options_.bigtiff ? 43 : 42, 2);
        if (options_.bigtiff) {
            put(8, 2);
            put(0, 2);
        }
        std::uint64_t link = bytes_.size();
        put(0, offset_size());
        std::vector<std::uint64_t> first_offsets;
        std::vector<std::uint64_t> first_counts;
        std::vector<std::uint64_t> directories;
        for (page const& p : pages) {
            std::vector<std::uint64_t> offsets;
            std::vector<std::uint64_t> counts;
            if (p.shares_first_page_strips) {
                offsets = first_offsets;
                counts = first_counts;
            }
            for (strip_t const& strip : p.shares_first_page_strips ? std::vector<strip_t>() : p.strips) {
                offsets.push_back(strip ? bytes_.size() : 0);
                counts.push_back(strip ? strip->size() : 0);
                if (strip) bytes_.insert(bytes_.end(), strip->begin(), strip->end());
            }
            if (!offsets.empty()) offsets[0] += p.first_offset_shift;
            if (p.states_empty_strips) counts.assign(counts.size(), 0);
            if (p.omits_last_offset && !offsets.empty()) offsets.pop_back();
            if (first_offsets.empty()) {
                first_offsets = offsets;
                first_counts = counts;
            }
            if (bytes_.size() % 2) bytes_.push_back(0);
            std::uint64_t const directory = bytes_.size();
            directories.push_back(directory);
            patch(link, directory, offset_size());
            link = write_directory(p, offsets, counts);
        }
        if (last_links_to) patch(link, directories.at(*last_links_to), offset_size());
        return bytes_;
    }

private:
    struct entry {
        std::uint16_t tag;
        std::uint16_t type;
        std::vector<std::uint64_t> values;
    };

    std::uint64_t offset_size() const { return options_.bigtiff ? 8 : 4; }
    std::uint16_t offset_type() const { return options_.bigtiff ? 16 : 4; }
    static std::uint64_t type_size(std::uint16_t type) { return type == 3 ? 2 : type == 16 ? 8 : 4; }

    void put_raw(std::uint64_t value, std::uint64_t size) {
        for (std::uint64_t i = 0; i < size; ++i) bytes_.push_back(static_cast<unsigned char>(value >> (8 * i)));
    }
    void put(std::uint64_t value, std::uint64_t size) {
        std::uint64_t const at = bytes_.size();
        bytes_.resize(at + size);
        patch(at, value, size);
    }
    void patch(std::uint64_t at, std::uint64_t value, std::uint64_t size) {
        for (std::uint64_t i = 0; i < size; ++i) {
            std::uint64_t const shift = options_.big_endian ? 8 * (size - 1 - i) : 8 * i;
            bytes_[at + i] = static_cast<unsigned char>(value >> shift);
        }
    }

    // Answers where the offset of the next directory goes.
    std::uint64_t write_directory(page const& p, std::vector<std::uint64_t> const& offsets,
                                  std::vector<std::uint64_t> const& counts) {
        std::vector<entry> entries = {{256, 4, {p.width}}, {257, 4, {p.height}}, {258, 3, {1}},
                                      {259, 3, {p.compression}}, {262, 3, {1}}, {277, 3, {1}}};
        if (p.tiled) {
            entries.push_back({322, 4, {p.width}});
            entries.push_back({323, 4, {16}});
            entries.push_back({324, offset_type(), offsets});
            entries.push_back({325, offset_type(), counts});
        } else {
            entries.push_back({273, offset_type(), offsets});
            if (p.rows_per_strip) entries.push_back({278, 4, {*p.rows_per_strip}});
            if (!p.states_no_sizes) entries.push_back({279, offset_type(), counts});
        }
        for (auto const& [tag, typed] : p.tags) entries.push_back({tag, typed.first, {typed.second}});
        std::sort(entries.begin(), entries.end(), [](entry const& a, entry const& b) { return a.tag < b.tag; });

        std::uint64_t const count_size = options_.bigtiff ? 8 : 2;
        std::uint64_t const entry_size = options_.bigtiff ? 20 : 12;
        std::uint64_t const start = bytes_.size();
        std::uint64_t external = start + count_size + entries.size() * entry_size + offset_size();
        put(entries.size(), count_size);
        std::vector<std::pair<std::uint64_t, entry const*>> outside;
        for (entry const& e : entries) {
            put(e.tag, 2);
            put(e.type, 2);
            put(e.values.size(), offset_size());
            std::uint64_t const size = type_size(e.type) * e.values.size();
            std::uint64_t const field = bytes_.size();
            put(0, offset_size());
            if (size <= offset_size()) {
                for (std::uint64_t i = 0; i < e.values.size(); ++i)
                    patch(field + i * type_size(e.type), e.values[i], type_size(e.type));
            } else {
                patch(field, external, offset_size());
                outside.emplace_back(external, &e);
                external += size;
            }
        }
        std::uint64_t const link = bytes_.size();
        put(0, offset_size());
        for (auto const& [at, e] : outside) {
            (void)at;
            for (std::uint64_t value : e->values) put(value, type_size(e->type));
        }
        return link;
    }

    file_options options_;
    bytes_t bytes_;
};

inline bytes_t build_tiff(std::vector<page> const& pages, file_options options = {}) {
    return tiff_builder(options).build(pages);
}

// The file of the pages whose last directory links back to that of the page
// back_to.
inline bytes_t build_looping_tiff(std::vector<page> const& pages, std::size_t back_to, file_options options = {}) {
    return tiff_builder(options).build(pages, back_to);
}

// A recording: the events of every frame, sorted, at most one per pixel.
struct movie {
    std::uint32_t width;
    std::uint32_t height;
    widths encoding;
    std::vector<std::vector<event>> frames;
};

// Events at random pixels, each pixel taken with the given probability per
// frame; frames listed in empty_frames get none.
inline movie make_movie(std::uint32_t width, std::uint32_t height, widths encoding, std::uint64_t frame_count,
                        double density, std::uint32_t seed, std::vector<std::uint64_t> const& empty_frames = {}) {
    movie m{width, height, encoding, {}};
    std::mt19937_64 random(seed);
    // What std::bernoulli_distribution(density) draws from this engine, one
    // value in [0, 1) of one draw, without the logarithm it takes again for
    // every pixel in the tests' unoptimized builds.
    auto const taken = [&](std::mt19937_64& engine) {
        double const value = static_cast<double>(engine()) / 18446744073709551616.0;
        return (value < 1.0 ? value : std::nextafter(1.0, 0.0)) < density;
    };
    for (std::uint64_t f = 0; f < frame_count; ++f) {
        std::vector<event> events;
        bool const empty = std::find(empty_frames.begin(), empty_frames.end(), f) != empty_frames.end();
        for (std::uint64_t r = 0; r < height && !empty; ++r)
            for (std::uint64_t c = 0; c < width; ++c)
                if (taken(random))
                    events.push_back({r, c, random() & ((std::uint64_t{1} << encoding.vertical) - 1),
                                      random() & ((std::uint64_t{1} << encoding.horizontal) - 1)});
        m.frames.push_back(std::move(events));
    }
    return m;
}

// The pages of a movie with strips of the given rows; 65002 pages state
// their widths in tags of the given type (SHORT 3 or LONG 4).
inline std::vector<page> make_pages(movie const& m, std::uint32_t rows_per_strip, std::uint16_t compression,
                                    std::uint16_t tag_type = 3) {
    std::vector<page> pages;
    for (auto const& events : m.frames) {
        page p;
        p.width = m.width;
        p.height = m.height;
        p.compression = compression;
        p.rows_per_strip = rows_per_strip;
        if (compression == 65002)
            p.tags = {{65007, {tag_type, m.encoding.run}},
                      {65008, {tag_type, m.encoding.horizontal}},
                      {65009, {tag_type, m.encoding.vertical}}};
        for (std::uint64_t first = 0; first < m.height; first += rows_per_strip) {
            std::uint64_t const rows = std::min<std::uint64_t>(rows_per_strip, m.height - first);
            p.strips.push_back(encode_strip(m.encoding, m.width, first, rows, events));
        }
        pages.push_back(std::move(p));
    }
    return pages;
}

// Frames of side x side pixels in 65001 whose pages all state the one strip
// of the first page, which holds the events given: a small file of many
// events.
inline std::vector<page> make_pages_sharing_one_strip(std::uint32_t side, std::uint64_t frames,
                                                      std::vector<event> const& events) {
    std::vector<page> pages(frames);
    for (page& p : pages) {
        p.width = side;
        p.height = side;
        p.compression = 65001;
        p.rows_per_strip = side;
        p.shares_first_page_strips = true;
    }
    pages[0].shares_first_page_strips = false;
    pages[0].strips.push_back(encode_strip(widths_65001, side, 0, side, events));
    return pages;
}

// A file of one page of one strip, stored last and ending at the file's last
// byte, the file padded before it to a whole number of memory pages: where
// the file is mapped, the byte after the strip lies past the mapping.
inline bytes_t build_tiff_ending_in_its_strip(page p, std::uint64_t memory_page, file_options options = {}) {
    bytes_t const strip = p.strips.at(0).value();
    // The first page's strips follow the header.
    std::uint64_t const stored_at = options.bigtiff ? 16 : 8;
    std::uint64_t const length = build_tiff({p}, options).size();
    std::uint64_t const end = (length + strip.size() + memory_page - 1) / memory_page * memory_page;
    p.first_offset_shift = end - strip.size() - stored_at;
    bytes_t bytes = build_tiff({p}, options);
    bytes.resize(end - strip.size());
    bytes.insert(bytes.end(), strip.begin(), strip.end());
    return bytes;
}

}  // namespace nurvel::eer_test
