#include "formats/tiff/tiff_file.hpp"

#include <tiffio.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <fstream>
#include <limits>
#include <new>
#include <stdexcept>
#include <utility>

#include <nurvel/exceptions.hpp>

#include "formats/tiff/tiff_sample_mapping.hpp"

namespace nurvel::tiff {
namespace {

// The most that libtiff may allocate in one piece for a handle. Its own
// buffers (strip arrays, codec state, raw strips of unmapped files) stay far
// below this for any file that it can decode; only forged sizes reach it.
constexpr tmsize_t libtiff_allocation_limit = tmsize_t{1} << 30;

constexpr std::uint64_t largest_extent = std::numeric_limits<std::uint32_t>::max();

struct options_deleter {
    void operator()(TIFFOpenOptions* options) const noexcept { TIFFOpenOptionsFree(options); }
};

char const* get_mode_string(int mode) noexcept {
    if (mode == tiff_file::create_classic_mode) return "w";
    if (mode == tiff_file::create_bigtiff_mode) return "w8";
    return "r";
}

}  // namespace

bool has_tiff_signature(unsigned char const* bytes, std::uint64_t count) noexcept {
    if (count < 4 || bytes == nullptr) return false;
    if (bytes[0] == 'I' && bytes[1] == 'I') return bytes[3] == 0 && (bytes[2] == 42 || bytes[2] == 43);
    if (bytes[0] == 'M' && bytes[1] == 'M') return bytes[2] == 0 && (bytes[3] == 42 || bytes[3] == 43);
    return false;
}

std::string format_libtiff_message(char const* format, std::va_list arguments) {
    std::array<char, 512> text{};
    if (format != nullptr) std::vsnprintf(text.data(), text.size(), format, arguments);
    return std::string(text.data());
}

int store_libtiff_error(TIFF*, void* user_data, char const*, char const* format, std::va_list arguments) noexcept {
    try {
        std::string message = format_libtiff_message(format, arguments);
        if (user_data != nullptr) *static_cast<std::string*>(user_data) = std::move(message);
    } catch (...) {
        // Without memory for the text, the previous one stays.
    }
    return 1;
}

int ignore_libtiff_warning(TIFF*, void*, char const*, char const* format, std::va_list arguments) noexcept {
    try {
        (void)format_libtiff_message(format, arguments);
    } catch (...) {
    }
    return 1;
}

void tiff_file::handle_closer::operator()(TIFF* handle) const noexcept { TIFFClose(handle); }

tiff_file::tiff_file(std::string path, int mode)
    : path_(std::move(path)), reading_(mode != create_classic_mode && mode != create_bigtiff_mode) {
    std::unique_ptr<TIFFOpenOptions, options_deleter> options(TIFFOpenOptionsAlloc());
    if (options == nullptr) throw std::bad_alloc();
    TIFFOpenOptionsSetErrorHandlerExtR(options.get(), &store_libtiff_error, &last_error_);
    TIFFOpenOptionsSetWarningHandlerExtR(options.get(), &ignore_libtiff_warning, nullptr);
    TIFFOpenOptionsSetMaxSingleMemAlloc(options.get(), libtiff_allocation_limit);
    handle_.reset(TIFFOpenExt(path_.c_str(), get_mode_string(mode), options.get()));
    options.reset();

    if (handle_ == nullptr) {
        // libtiff refuses some files without a word (one whose first
        // directory is missing, for one); the message then ends at the text.
        std::string const cause = last_error_.empty() ? std::string() : ": " + last_error_;
        if (!reading_) throw image_file_error(path_ + ": tiff_file: The file can not be created" + cause);
        if (std::ifstream(path_).is_open())
            throw image_file_format_error(path_ + ": tiff_file: The file can not be opened as a TIFF file" + cause);
        throw image_file_error(path_ + ": tiff_file: The file can not be opened" + cause);
    }
    if (reading_) record_pages();
}

tiff_file::~tiff_file() = default;

void tiff_file::record_pages() {
    TIFF* const handle = handle_.get();
    file_size_ = TIFFGetSizeProc(handle)(TIFFClientdata(handle));
    page_count_ = TIFFNumberOfDirectories(handle);
    page_offsets_.push_back(TIFFCurrentDirOffset(handle));
    current_page_ = 0;
}

int tiff_file::walk_to(std::uint32_t page) {
    TIFF* const handle = handle_.get();
    std::uint64_t const last = page_offsets_.size() - 1;
    if (current_page_ != last && TIFFSetSubDirectory(handle, page_offsets_[last]) == 0) return 0;
    current_page_ = last;
    while (page_offsets_.size() <= page) {
        if (TIFFReadDirectory(handle) == 0) {
            // The chain goes on past a directory libtiff can not read only
            // through libtiff's own walk, which then fails alike or not.
            walk_failed_ = true;
            return TIFFSetDirectory(handle, page);
        }
        page_offsets_.push_back(TIFFCurrentDirOffset(handle));
        current_page_ = page_offsets_.size() - 1;
    }
    return 1;
}

void tiff_file::raise_format_error(char const* text) const {
    throw image_file_format_error(path_ + ": tiff_file: " + text);
}

void tiff_file::raise_format_error_with_cause(char const* text) const {
    throw image_file_format_error(path_ + ": tiff_file: " + text + ": " + last_error_);
}

std::uint64_t tiff_file::get_page_count() {
    if (reading_) return page_count_;
    return TIFFNumberOfDirectories(handle_.get());
}

void tiff_file::select_page(std::uint32_t page) {
    TIFF* const handle = handle_.get();
    int selected;
    if (page < page_offsets_.size())
        selected = TIFFSetSubDirectory(handle, page_offsets_[page]);
    else if (reading_ && !walk_failed_ && page < page_count_)
        selected = walk_to(page);
    else
        selected = TIFFSetDirectory(handle, page);
    current_page_ = selected != 0 ? page : no_page;
    if (selected == 0) raise_format_error_with_cause("The page can not be selected");
}

tiff_page_size tiff_file::get_page_size() {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    if (TIFFGetField(handle_.get(), TIFFTAG_IMAGEWIDTH, &width) != 1 ||
        TIFFGetField(handle_.get(), TIFFTAG_IMAGELENGTH, &height) != 1 || width == 0 || height == 0)
        raise_format_error("The page does not state its size.");
    return {height, width};
}

std::uint16_t tiff_file::get_compression() {
    std::uint16_t compression = COMPRESSION_NONE;
    TIFFGetFieldDefaulted(handle_.get(), TIFFTAG_COMPRESSION, &compression);
    return compression;
}

std::uint32_t tiff_file::get_rows_per_strip() {
    if (TIFFIsTiled(handle_.get())) raise_format_error("The page is cut into tiles, not strips.");
    tiff_page_size const size = get_page_size();
    std::uint32_t rows_per_strip = 0;
    TIFFGetFieldDefaulted(handle_.get(), TIFFTAG_ROWSPERSTRIP, &rows_per_strip);
    if (rows_per_strip == 0) raise_format_error("The page states strips of no rows.");
    return std::min(size.rows, rows_per_strip);
}

std::uint64_t tiff_file::get_strip_count() {
    if (TIFFIsTiled(handle_.get())) raise_format_error("The page is cut into tiles, not strips.");
    return TIFFNumberOfStrips(handle_.get());
}

bool tiff_file::get_unsigned_tag(int tag, std::uint64_t& value) {
    TIFF* const handle = handle_.get();
    TIFFField const* const field = TIFFFindField(handle, static_cast<ttag_t>(tag), TIFF_ANY);
    if (field == nullptr) return false;
    // libtiff registers a tag it meets in a file and does not know as a field
    // that passes a count. A field that someone in the process described to
    // libtiff beforehand (a host application's tag extender) is read as that
    // description says: a scalar is handed out as one value of the field's
    // own type. Fields of libtiff's own are not read here.
    if (TIFFFieldPassCount(field) == 0) {
        if (TIFFFieldReadCount(field) != 1) raise_format_error("A tag libtiff knows is not read as one it does not.");
        if (!is_custom_value(tag)) {
            // Either one of libtiff's own tags or a described one that the
            // page lacks; only the first is there to be read. A scalar is
            // handed out through one pointer to at most 8 bytes.
            alignas(16) unsigned char scratch[16] = {};
            if (TIFFGetField(handle, static_cast<ttag_t>(tag), scratch) == 1)
                raise_format_error("A tag libtiff knows is not read as one it does not.");
            return false;
        }
        return get_known_unsigned_scalar(field, value);
    }
    std::uint32_t count = 0;
    void* values = nullptr;
    if (TIFFFieldReadCount(field) == TIFF_VARIABLE2) {
        if (TIFFGetField(handle, static_cast<ttag_t>(tag), &count, &values) != 1) return false;
    } else {
        std::uint16_t short_count = 0;
        if (TIFFGetField(handle, static_cast<ttag_t>(tag), &short_count, &values) != 1) return false;
        count = short_count;
    }
    if (count != 1 || values == nullptr) raise_format_error("A tag does not hold exactly one value.");
    switch (TIFFFieldDataType(field)) {
        case TIFF_BYTE: value = *static_cast<std::uint8_t const*>(values); return true;
        case TIFF_SHORT: value = *static_cast<std::uint16_t const*>(values); return true;
        case TIFF_LONG: value = *static_cast<std::uint32_t const*>(values); return true;
        case TIFF_LONG8: value = *static_cast<std::uint64_t const*>(values); return true;
        default: raise_format_error("A tag does not hold an unsigned integer.");
    }
}

bool tiff_file::is_custom_value(int tag) {
    TIFF* const handle = handle_.get();
    int const count = TIFFGetTagListCount(handle);
    for (int i = 0; i < count; ++i)
        if (TIFFGetTagListEntry(handle, i) == static_cast<std::uint32_t>(tag)) return true;
    return false;
}

bool tiff_file::get_known_unsigned_scalar(TIFFField const* field, std::uint64_t& value) {
    TIFF* const handle = handle_.get();
    ttag_t const tag = TIFFFieldTag(field);
    auto const read = [&](auto scalar) {
        if (TIFFGetField(handle, tag, &scalar) != 1) return false;
        value = scalar;
        return true;
    };
    switch (TIFFFieldDataType(field)) {
        case TIFF_BYTE: return read(std::uint8_t{0});
        case TIFF_SHORT: return read(std::uint16_t{0});
        case TIFF_LONG: return read(std::uint32_t{0});
        case TIFF_LONG8: return read(std::uint64_t{0});
        default: raise_format_error("A tag does not hold an unsigned integer.");
    }
}

void tiff_file::read_raw_strip(std::uint32_t strip, tiff_byte_buffer& bytes) {
    TIFF* const handle = handle_.get();
    int failed = 0;
    std::uint64_t const stored = TIFFGetStrileByteCountWithErr(handle, strip, &failed);
    if (failed != 0 || static_cast<std::int64_t>(stored) < 0)
        raise_format_error_with_cause("The size of a strip of the page can not be read");
    if (stored == 0) {
        bytes.resize(0);
        return;
    }
    std::uint64_t const offset = TIFFGetStrileOffsetWithErr(handle, strip, &failed);
    if (failed != 0) raise_format_error_with_cause("The size of a strip of the page can not be read");
    // Checked before the buffer is sized, so that a stated size alone can
    // not claim memory.
    if (offset > file_size_ || stored > file_size_ - offset)
        raise_format_error("A strip of the page reaches past the end of the file.");
    bytes.resize(stored);
    tmsize_t const read = TIFFReadRawStrip(handle, strip, bytes.data(), static_cast<tmsize_t>(stored));
    if (read < 0 || static_cast<std::uint64_t>(read) != stored)
        raise_format_error_with_cause("A strip of the page can not be read");
}

tiff_page_layout tiff_file::get_page_layout() {
    TIFF* const handle = handle_.get();
    tiff_page_size const size = get_page_size();

    std::uint16_t samples_per_pixel = 1;
    TIFFGetFieldDefaulted(handle, TIFFTAG_SAMPLESPERPIXEL, &samples_per_pixel);
    if (samples_per_pixel != 1) raise_format_error("The page holds more than one sample per pixel.");

    std::uint16_t bits_per_sample = 1;
    std::uint16_t sample_format = 1;
    TIFFGetFieldDefaulted(handle, TIFFTAG_BITSPERSAMPLE, &bits_per_sample);
    TIFFGetFieldDefaulted(handle, TIFFTAG_SAMPLEFORMAT, &sample_format);
    numerical_type const type = get_numerical_type(bits_per_sample, sample_format);
    if (static_cast<std::int32_t>(type) == -1)
        raise_format_error("The samples of the page have no data type this format transfers.");

    std::uint16_t compression = COMPRESSION_NONE;
    TIFFGetFieldDefaulted(handle, TIFFTAG_COMPRESSION, &compression);
    if (TIFFIsCODECConfigured(compression) == 0)
        raise_format_error("The page is compressed with a scheme that can not be decoded.");

    auto const checked = [this](tiff_page_layout layout) {
        if (!has_addressable_sizes(layout)) raise_format_error("The page holds more bytes than can be addressed.");
        return layout;
    };
    if (TIFFIsTiled(handle)) {
        std::uint32_t tile_width = 0;
        std::uint32_t tile_height = 0;
        if (TIFFGetField(handle, TIFFTAG_TILEWIDTH, &tile_width) != 1 ||
            TIFFGetField(handle, TIFFTAG_TILELENGTH, &tile_height) != 1 || tile_width == 0 || tile_height == 0)
            raise_format_error("The page does not state the size of its tiles.");
        return checked(tiff_page_layout(size.columns, size.rows, type, std::uint64_t{tile_width},
                                        std::uint64_t{tile_height}));
    }
    std::uint32_t rows_per_strip = 0;
    TIFFGetFieldDefaulted(handle, TIFFTAG_ROWSPERSTRIP, &rows_per_strip);
    if (rows_per_strip == 0) raise_format_error("The page states strips of no rows.");
    return checked(tiff_page_layout(size.columns, size.rows, type, std::uint64_t{rows_per_strip}));
}

void tiff_file::read_block(std::uint32_t block, std::byte* buffer, std::uint64_t size) {
    TIFF* const handle = handle_.get();
    tmsize_t const expected = static_cast<tmsize_t>(size);
    tmsize_t const decoded = TIFFIsTiled(handle) ? TIFFReadEncodedTile(handle, block, buffer, expected)
                                                 : TIFFReadEncodedStrip(handle, block, buffer, expected);
    if (decoded < 0) raise_format_error_with_cause("A block of the page can not be decoded");
    if (decoded != expected) raise_format_error("A block of the page does not hold the samples its page states.");
}

void tiff_file::write_page(tiff_page_layout const& layout, int compress, std::byte const* data, std::uint64_t size) {
    if (layout.is_tiled()) throw std::invalid_argument("tiff_file: A page is only written cut into strips.");
    if (!has_addressable_sizes(layout) || size != get_page_bytes(layout))
        throw std::invalid_argument("tiff_file: The samples do not have the size of the page.");
    numerical_type const type = layout.get_data_type();
    if (!has_tiff_sample_format(type))
        throw unsupported_operation_error(
            "tiff_file: The TIFF format has no sample this format transfers for the data type of the page.");
    // The tags hold 32 bits; a larger page would be written as another one.
    if (layout.get_width() > largest_extent || layout.get_height() > largest_extent)
        throw std::invalid_argument("tiff_file: A page is at most 4294967295 samples wide and high.");

    TIFF* const handle = handle_.get();
    auto const written = [&] {
        if (TIFFSetField(handle, TIFFTAG_IMAGEWIDTH, static_cast<std::uint32_t>(layout.get_width())) != 1 ||
            TIFFSetField(handle, TIFFTAG_IMAGELENGTH, static_cast<std::uint32_t>(layout.get_height())) != 1 ||
            TIFFSetField(handle, TIFFTAG_BITSPERSAMPLE, get_bits_per_sample(type)) != 1 ||
            TIFFSetField(handle, TIFFTAG_SAMPLESPERPIXEL, 1) != 1 ||
            TIFFSetField(handle, TIFFTAG_SAMPLEFORMAT, get_sample_format(type)) != 1 ||
            TIFFSetField(handle, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK) != 1 ||
            TIFFSetField(handle, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG) != 1 ||
            TIFFSetField(handle, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT) != 1 ||
            TIFFSetField(handle, TIFFTAG_COMPRESSION, compress == 1 ? COMPRESSION_LZW : COMPRESSION_NONE) != 1 ||
            TIFFSetField(handle, TIFFTAG_ROWSPERSTRIP, static_cast<std::uint32_t>(layout.get_block_height())) != 1)
            return false;
        std::uint64_t const strip_count = layout.get_block_count();
        std::uint64_t offset = 0;
        for (std::uint64_t strip = 0; strip < strip_count; ++strip) {
            std::uint64_t const strip_size = layout.get_block_size(strip);
            // Neither the uncompressed scheme nor LZW without a predictor
            // changes the samples it is given, and files are written in the
            // host's byte order, so nothing is swapped in place either.
            void* const samples = const_cast<std::byte*>(data + offset);
            if (TIFFWriteEncodedStrip(handle, static_cast<std::uint32_t>(strip), samples,
                                      static_cast<tmsize_t>(strip_size)) != static_cast<tmsize_t>(strip_size))
                return false;
            offset += strip_size;
        }
        return TIFFWriteDirectory(handle) == 1;
    };
    if (!written()) throw image_file_error(path_ + ": tiff_file: The page can not be written: " + last_error_);
}

}  // namespace nurvel::tiff
