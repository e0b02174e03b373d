#include "formats/tiff/tiff_file.hpp"

#include <tiffio.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <string_view>
#include <unordered_set>
#include <utility>

#include <unistd.h>

#include <nurvel/exceptions.hpp>

#include "core/message_facts.hpp"
#include "core/system_error_text.hpp"
#include "formats/tiff/tiff_file_sink.hpp"
#include "formats/tiff/tiff_file_source.hpp"
#include "formats/tiff/tiff_sample_mapping.hpp"

namespace nurvel::tiff {
namespace {

// The most that libtiff may allocate in one piece for a handle. Its own
// buffers (strip arrays, codec state, raw strips of unmapped files) stay far
// below this for any file that it can decode; only forged sizes reach it.
constexpr tmsize_t libtiff_allocation_limit = tmsize_t{1} << 30;

constexpr std::uint64_t largest_extent = std::numeric_limits<std::uint32_t>::max();

// A tile is decoded whole into a buffer of its own. Tiles reach past the
// page's right and bottom edges, and a small page may well sit in one large
// tile, but a tile that holds this many bytes more than its whole page could
// only claim memory for samples that no page has.
constexpr std::uint64_t largest_tile_excess = std::uint64_t{16} << 20;

// libtiff words a failed allocation in several ways, all of them among
// these. Its refusal of an allocation beyond the limit of the open options
// ("Memory allocation of ... is beyond the ... limit") answers a size that a
// file forged, not a lack of memory, and is none of them.
bool reports_exhausted_memory(std::string const& text) noexcept {
    static constexpr std::string_view phrases[] = {"out of memory",      "no space for",     "no space to",
                                                   "failed to allocate", "cannot allocate",  "can not allocate",
                                                   "unable to allocate", "not enough memory"};
    std::array<char, 512> lower{};
    std::size_t const size = std::min(text.size(), lower.size());
    for (std::size_t i = 0; i < size; ++i)
        lower[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[i])));
    std::string_view const view(lower.data(), size);
    return std::any_of(std::begin(phrases), std::end(phrases),
                       [view](std::string_view phrase) { return view.find(phrase) != std::string_view::npos; });
}

// The few bytes of each directory that link the chain (its entry count and
// the offset of the next one), read through a window of the file, so that a
// chain of a million small directories takes few reads. Bytes that libtiff's
// source holds already are taken from it, and the windows read are kept
// there, for libtiff to read the same directories from when the pages are
// selected one after another.
class directory_chain_reader {
public:
    directory_chain_reader(std::string const& path, tiff_file_source& source, std::uint64_t file_size)
        : path_(path),
          source_(source),
          descriptor_(source.get_file()->get_descriptor()),
          file_size_(file_size) {}

    // False when the bytes reach past the end of the file.
    bool read(std::uint64_t offset, std::uint64_t size, unsigned char* bytes) {
        if (offset > file_size_ || size > file_size_ - offset) return false;
        bool const held = offset >= window_start_ && offset - window_start_ <= window_filled_ &&
                          size <= window_filled_ - (offset - window_start_);
        if (!held && source_.copy_held(offset, size, bytes)) return true;
        if (!held) fill_window(offset);
        if (size > window_filled_) return false;
        std::memcpy(bytes, window_.data() + (offset - window_start_), size);
        return true;
    }

private:
    // Directories of large pages lie far apart, and a window read for each
    // would copy far more than its directory: a window starts small and
    // grows only while the chain runs on within the bytes that follow it.
    static constexpr std::uint64_t smallest_window = 4096;
    static constexpr std::uint64_t largest_window = read_window_bytes;

    void fill_window(std::uint64_t offset) {
        bool const follows = window_filled_ != 0 && offset >= window_start_ &&
                             offset - window_start_ <= window_filled_ + largest_window;
        window_size_ = follows ? std::min(window_size_ * 2, largest_window) : smallest_window;
        std::uint64_t const wanted = std::min(window_size_, file_size_ - offset);
        // Grown as the window grows: most chains fit in the smallest.
        if (window_.size() < wanted) window_.resize(wanted);
        std::uint64_t filled = 0;
        while (filled < wanted) {
            ssize_t const count = ::pread(descriptor_, window_.data() + filled, wanted - filled,
                                          static_cast<off_t>(offset + filled));
            if (count < 0 && errno == EINTR) continue;
            if (count < 0)
                throw image_file_error(
                    give_system_reason(display_path(path_) + ": tiff_file: The file can not be read.", errno));
            // Shorter than libtiff found it when the file was opened.
            if (count == 0) break;
            filled += static_cast<std::uint64_t>(count);
        }
        window_start_ = offset;
        window_filled_ = filled;
        source_.keep_piece(offset, {window_.data(), static_cast<std::size_t>(filled)});
    }

    std::string const& path_;
    tiff_file_source& source_;
    int descriptor_;
    std::uint64_t file_size_;
    std::vector<unsigned char> window_;
    std::uint64_t window_start_ = 0;
    std::uint64_t window_filled_ = 0;
    std::uint64_t window_size_ = smallest_window;
};

// Bytes of one value of a TIFF field type; 0 for a type libtiff ignores.
std::uint64_t get_field_type_size(std::uint64_t type) noexcept {
    switch (type) {
        case TIFF_BYTE:
        case TIFF_ASCII:
        case TIFF_SBYTE:
        case TIFF_UNDEFINED: return 1;
        case TIFF_SHORT:
        case TIFF_SSHORT: return 2;
        case TIFF_LONG:
        case TIFF_SLONG:
        case TIFF_FLOAT:
        case TIFF_IFD: return 4;
        case TIFF_RATIONAL:
        case TIFF_SRATIONAL:
        case TIFF_DOUBLE:
        case TIFF_LONG8:
        case TIFF_SLONG8:
        case TIFF_IFD8: return 8;
        default: return 0;
    }
}

// The tags without which no block of a page can be found: libtiff refuses a
// directory whose values of them it can not read, where it only ignores
// most other tags.
bool locates_blocks(std::uint64_t tag) noexcept {
    return tag == TIFFTAG_STRIPOFFSETS || tag == TIFFTAG_STRIPBYTECOUNTS || tag == TIFFTAG_TILEOFFSETS ||
           tag == TIFFTAG_TILEBYTECOUNTS;
}

std::uint64_t decode_unsigned(unsigned char const* bytes, std::uint64_t size, bool big_endian) noexcept {
    std::uint64_t value = 0;
    for (std::uint64_t i = 0; i < size; ++i) value |= std::uint64_t{bytes[big_endian ? size - 1 - i : i]} << (8 * i);
    return value;
}

struct options_deleter {
    void operator()(TIFFOpenOptions* options) const noexcept { TIFFOpenOptionsFree(options); }
};

// The modes of creating a file; libtiff opens those by path.
char const* get_mode_string(tiff_file::open_mode mode) noexcept {
    return mode == tiff_file::create_bigtiff_mode ? "w8" : "w";
}

// The handlers that keep libtiff's errors and warnings to this handle; the
// error text goes to last_error. libtiff copies the options when it opens.
std::unique_ptr<TIFFOpenOptions, options_deleter> make_open_options(std::string& last_error) {
    std::unique_ptr<TIFFOpenOptions, options_deleter> options(TIFFOpenOptionsAlloc());
    if (options == nullptr) throw std::bad_alloc();
    TIFFOpenOptionsSetErrorHandlerExtR(options.get(), &store_libtiff_error, &last_error);
    TIFFOpenOptionsSetWarningHandlerExtR(options.get(), &ignore_libtiff_warning, nullptr);
    TIFFOpenOptionsSetMaxSingleMemAlloc(options.get(), libtiff_allocation_limit);
    return options;
}

// What failed, then why: libtiff's text and, where the system gave one
// during the call (errno cleared before it), the system's reason.
std::string give_libtiff_reason(std::string const& what_failed, std::string& last_error, int system_error) {
    if (system_error != 0)
        last_error = last_error.empty() ? get_system_error_text(system_error)
                                        : give_system_reason(last_error, system_error);
    return last_error.empty() ? what_failed : give_reason(what_failed, last_error);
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

tiff_file::tiff_file(std::string path, open_mode mode)
    : path_(std::move(path)), reading_(mode != create_classic_mode && mode != create_bigtiff_mode) {
    if (reading_) {
        open_for_reading(nullptr);
        return;
    }
    auto const options = make_open_options(last_error_);
    errno = 0;
    handle_.reset(TIFFOpenExt(path_.c_str(), get_mode_string(mode), options.get()));
    if (handle_ == nullptr) {
        int const error = errno;
        if (reports_exhausted_memory(last_error_)) throw std::bad_alloc();
        throw image_file_error(
            give_libtiff_reason(display_path(path_) + ": tiff_file: The file can not be created.", last_error_, error));
    }
}

tiff_file::tiff_file(std::string path, std::shared_ptr<probed_image_file const> file, open_mode mode)
    : path_(std::move(path)), reading_(true) {
    if (mode == create_classic_mode || mode == create_bigtiff_mode)
        throw std::invalid_argument("tiff_file: A file opened already is only read.");
    open_for_reading(std::move(file));
}

void tiff_file::open_for_reading(std::shared_ptr<probed_image_file const> file) {
    if (file == nullptr) file = probed_image_file::open(path_);
    if (file == nullptr) {
        // Worded as libtiff words a file it can not open.
        last_error_ = give_system_reason(path_, errno);
        throw image_file_error(
            give_reason(display_path(path_) + ": tiff_file: The file can not be opened.", last_error_));
    }
    source_ = std::make_unique<tiff_file_source>(std::move(file));
    read_state_.emplace(path_, source_->get_file());
    source_->make_window();
    auto const options = make_open_options(last_error_);
    // libtiff maps no file of its own ("m"): it reads through the source.
    // Nor does it cut the single uncompressed strip of a page into strips of
    // its own ("c"), so that the strips are those the directories state, and
    // their places those the directories give.
    handle_.reset(TIFFClientOpenExt(path_.c_str(), "rmc", source_.get(), &tiff_file_source::read_procedure,
                                    &tiff_file_source::write_procedure, &tiff_file_source::seek_procedure,
                                    &tiff_file_source::close_procedure, &tiff_file_source::size_procedure,
                                    &tiff_file_source::map_procedure, &tiff_file_source::unmap_procedure,
                                    options.get()));
    if (handle_ == nullptr) {
        if (reports_exhausted_memory(last_error_)) throw std::bad_alloc();
        // libtiff refuses some files without a word (one whose first
        // directory is missing, for one); the message then ends at the text.
        std::string const what = display_path(path_) + ": tiff_file: The file can not be opened as a TIFF file.";
        throw image_file_format_error(last_error_.empty() ? what : give_reason(what, last_error_));
    }
    TIFFSetFileno(handle_.get(), source_->get_file()->get_descriptor());
    record_pages();
}

tiff_file::tiff_file(std::string path, int descriptor, open_mode mode, bool lent)
    : path_(std::move(path)), reading_(false) {
    auto const give_up = [&] {
        if (!lent) (void)::close(descriptor);
    };
    if (mode != create_classic_mode && mode != create_bigtiff_mode) {
        give_up();
        throw std::invalid_argument("tiff_file: A file is created on a descriptor only for writing.");
    }
    try {
        sink_ = std::make_unique<tiff_file_sink>(descriptor, !lent);
    } catch (...) {
        give_up();
        throw;
    }
    // From here on the sink closes a descriptor taken over, when it goes
    // (libtiff does not close it when it refuses the file). The path names
    // the file in libtiff's messages only.
    auto const options = make_open_options(last_error_);
    errno = 0;
    handle_.reset(TIFFClientOpenExt(path_.c_str(), get_mode_string(mode), sink_.get(), &tiff_file_sink::read_procedure,
                                    &tiff_file_sink::write_procedure, &tiff_file_sink::seek_procedure,
                                    &tiff_file_sink::close_procedure, &tiff_file_sink::size_procedure,
                                    &tiff_file_sink::map_procedure, &tiff_file_sink::unmap_procedure, options.get()));
    if (handle_ == nullptr) {
        int const error = errno;
        sink_->close();
        if (reports_exhausted_memory(last_error_)) throw std::bad_alloc();
        throw image_file_error(
            give_libtiff_reason(display_path(path_) + ": tiff_file: The file can not be created.", last_error_, error));
    }
    TIFFSetFileno(handle_.get(), descriptor);
}

tiff_file::~tiff_file() = default;

void tiff_file::record_pages() {
    TIFF* const handle = handle_.get();
    file_size_ = TIFFGetSizeProc(handle)(TIFFClientdata(handle));
    directory_chain_reader reader(path_, *source_, file_size_);
    // libtiff has checked the header and read the first directory.
    unsigned char header[16] = {};
    if (!reader.read(0, 8, header)) raise_format_error("The file is shorter than its header.");
    bool const big_endian = header[0] == 'M';
    bool const bigtiff = decode_unsigned(header + 2, 2, big_endian) == 43;
    format_ = bigtiff ? directory_format{big_endian, 8, 8, 20} : directory_format{big_endian, 4, 2, 12};
    std::uint64_t const offset_size = format_.offset_size;
    std::uint64_t const count_size = format_.count_size;
    std::uint64_t const entry_size = format_.entry_size;
    if (bigtiff && !reader.read(8, 8, header + 8)) raise_format_error("The file is shorter than its header.");
    std::uint64_t next = decode_unsigned(header + (bigtiff ? 8 : 4), offset_size, big_endian);

    // A chain that comes back to a directory would run on for ever: it is
    // refused at the first directory that comes again, each read once. While
    // every directory lies past the one before, none can have come before;
    // from the first that does not, the directories seen are kept in a set.
    std::unordered_set<std::uint64_t> seen;
    bool ascending = true;
    // The entries of page 0's directory, which the pages after it are
    // compared with.
    std::vector<unsigned char> first_entries;
    while (next != 0) {
        std::uint64_t const page = page_offsets_.size();
        if (ascending && !page_offsets_.empty() && next <= page_offsets_.back()) {
            ascending = false;
            seen.insert(page_offsets_.begin(), page_offsets_.end());
        }
        if (!ascending && !seen.insert(next).second) raise_looping_chain(page, next);
        unsigned char field[8] = {};
        if (!reader.read(next, count_size, field)) raise_broken_chain(page);
        std::uint64_t const entry_count = decode_unsigned(field, count_size, big_endian);
        std::uint64_t const entries = next + count_size;
        if (entry_count > (file_size_ - entries) / entry_size) raise_broken_chain(page);
        if (!reader.read(entries + entry_count * entry_size, offset_size, field)) raise_broken_chain(page);
        std::uint64_t const link = decode_unsigned(field, offset_size, big_endian);
        bool const is_first = page_offsets_.empty();
        bool laid_out_as_first = !is_first && entry_count * entry_size == first_entries.size();
        // A file cut within the values that follow the last directory still
        // holds the whole chain.
        for (std::uint64_t i = 0; i < entry_count; ++i) {
            unsigned char entry[20] = {};
            reader.read(entries + i * entry_size, entry_size, entry);
            std::uint64_t const tag = decode_unsigned(entry, 2, big_endian);
            if (is_first) {
                first_entries.insert(first_entries.end(), entry, entry + entry_size);
            } else if (laid_out_as_first) {
                // Tag, type and count; the value too, but where blocks lie.
                unsigned char const* const first = first_entries.data() + i * entry_size;
                std::uint64_t const compared = locates_blocks(tag) ? 4 + offset_size : entry_size;
                laid_out_as_first = std::memcmp(entry, first, compared) == 0;
            }
            std::uint64_t const type_size = get_field_type_size(decode_unsigned(entry + 2, 2, big_endian));
            if (!locates_blocks(tag) || type_size == 0) continue;
            std::uint64_t const count = decode_unsigned(entry + 4, offset_size, big_endian);
            if (count > file_size_ / type_size) raise_broken_chain(page);
            std::uint64_t const bytes = count * type_size;
            std::uint64_t const at = decode_unsigned(entry + 4 + offset_size, offset_size, big_endian);
            if (bytes > offset_size && (at > file_size_ || bytes > file_size_ - at)) raise_broken_chain(page);
        }
        page_offsets_.push_back(next);
        pages_laid_out_as_first_.push_back(laid_out_as_first);
        // The walk ends one page past the most there may be.
        if (page_offsets_.size() > largest_page_count)
            raise_format_error(("The file holds more than " + std::to_string(largest_page_count) +
                                " pages, more than libtiff can read.")
                                   .c_str());
        next = link;
    }
}

bool tiff_file::is_laid_out_as_first_page(std::uint64_t page) const noexcept {
    return page < pages_laid_out_as_first_.size() && pages_laid_out_as_first_[page];
}

void tiff_file::raise_broken_chain(std::uint64_t page) const {
    raise_format_error(("The chain of directories breaks at page " + std::to_string(page) +
                        ": its directory reaches past the end of the file.")
                           .c_str());
}

void tiff_file::raise_looping_chain(std::uint64_t page, std::uint64_t offset) const {
    auto const original = std::find(page_offsets_.begin(), page_offsets_.end(), offset) - page_offsets_.begin();
    raise_format_error(("The chain of directories runs in a loop: page " + std::to_string(page) + " is page " +
                        std::to_string(original) + " again.")
                           .c_str());
}

void tiff_file::raise_format_error(char const* text) const {
    throw image_file_format_error(display_path(path_) + ": tiff_file: " + text);
}

void tiff_file::raise_format_error_with_cause(char const* text) const {
    // A stale text of an earlier call may stand for a failure that libtiff
    // left unexplained; memory was short on this handle then as well.
    if (reports_exhausted_memory(last_error_)) throw std::bad_alloc();
    throw image_file_format_error(give_reason(display_path(path_) + ": tiff_file: " + text, last_error_));
}

std::uint64_t tiff_file::get_page_count() {
    if (reading_) return page_offsets_.size();
    return TIFFNumberOfDirectories(handle_.get());
}

void tiff_file::select_page(std::uint32_t page) {
    TIFF* const handle = handle_.get();
    int selected = 0;
    if (page >= page_offsets_.size()) {
        selected = TIFFSetDirectory(handle, page);
    } else if (page != 0 && page - 1 == current_page_ && TIFFCurrentDirOffset(handle) == page_offsets_[page - 1]) {
        // The next page of the chain is read where libtiff stands: selected
        // by its offset, a page libtiff has not read yet on this handle
        // makes it walk the whole chain first to number its directories.
        // Where libtiff stands anywhere else afterwards, or fails, the page
        // is selected by its offset, as any other.
        selected = TIFFReadDirectory(handle);
        if (selected == 0 || TIFFCurrentDirOffset(handle) != page_offsets_[page])
            selected = TIFFSetSubDirectory(handle, page_offsets_[page]);
    } else {
        selected = TIFFSetSubDirectory(handle, page_offsets_[page]);
    }
    // The bytes kept from the walk of the chain serve pages selected one
    // after another from the open on; past them libtiff reads the file.
    if (source_ != nullptr && !(page > current_page_ && page + 1 < page_offsets_.size())) source_->forget_pieces();
    rows_strip_ = std::numeric_limits<std::uint64_t>::max();
    if (selected == 0) raise_format_error_with_cause("The page can not be selected");
    current_page_ = page;
}

void tiff_file::reselect_page() { select_page(static_cast<std::uint32_t>(current_page_)); }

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

bool tiff_file::read_file_bytes(std::uint64_t offset, std::uint64_t size, unsigned char* bytes) const {
    if (offset > file_size_ || size > file_size_ - offset) return false;
    if (is_mapped()) {
        std::memcpy(bytes, read_state_->get_mapping().get_data() + offset, size);
        return true;
    }
    std::int64_t const read = source_->read_at(offset, {reinterpret_cast<std::byte*>(bytes), static_cast<std::size_t>(size)});
    return read >= 0 && static_cast<std::uint64_t>(read) == size;
}

tiff_file::stated_strips& tiff_file::get_stated_strips() {
    if (stated_strips_.page == current_page_) return stated_strips_;
    bool const tiled = TIFFIsTiled(handle_.get()) != 0;
    std::uint64_t const offsets_tag = tiled ? TIFFTAG_TILEOFFSETS : TIFFTAG_STRIPOFFSETS;
    std::uint64_t const counts_tag = tiled ? TIFFTAG_TILEBYTECOUNTS : TIFFTAG_STRIPBYTECOUNTS;
    bool const big_endian = format_.big_endian;
    std::uint64_t const offset_size = format_.offset_size;
    // The walk checked the directory, and the values of these fields, against
    // the file's size; the mapping may hold less of a file cut since, and the
    // file itself less than it did then.
    std::uint64_t const directory = page_offsets_[current_page_];
    unsigned char field_bytes[8] = {};
    if (!read_file_bytes(directory, format_.count_size, field_bytes)) raise_broken_chain(current_page_);
    std::uint64_t const entry_count = decode_unsigned(field_bytes, format_.count_size, big_endian);
    std::uint64_t const entries = directory + format_.count_size;
    if (entry_count > (file_size_ - entries) / format_.entry_size) raise_broken_chain(current_page_);
    // Kept from page to page: the values read below are kept apart.
    directory_bytes_.resize(static_cast<std::size_t>(entry_count * format_.entry_size));
    if (!read_file_bytes(entries, directory_bytes_.size(), directory_bytes_.data())) raise_broken_chain(current_page_);
    stated_strips& found = stated_strips_;
    found.page = std::numeric_limits<std::uint64_t>::max();
    found.offsets = {};
    found.counts = {};
    found.counts_stated = false;
    found.offset_values.count = 0;
    found.count_values.count = 0;
    bool offsets_found = false;
    for (std::uint64_t i = 0; i < entry_count; ++i) {
        unsigned char const* const entry = directory_bytes_.data() + i * format_.entry_size;
        std::uint64_t const tag = decode_unsigned(entry, 2, big_endian);
        // libtiff takes the first of several entries of a tag.
        bool const is_offsets = tag == offsets_tag && !offsets_found;
        bool const is_counts = tag == counts_tag && !found.counts_stated;
        if (!is_offsets && !is_counts) continue;
        std::uint64_t const type = decode_unsigned(entry + 2, 2, big_endian);
        stated_field field;
        field.value_size = get_field_type_size(type);
        field.is_signed = type == TIFF_SBYTE || type == TIFF_SSHORT || type == TIFF_SLONG || type == TIFF_SLONG8;
        bool const integer = field.is_signed || type == TIFF_BYTE || type == TIFF_SHORT || type == TIFF_LONG ||
                             type == TIFF_LONG8 || type == TIFF_IFD || type == TIFF_IFD8;
        // libtiff reads no page whose strips are stated otherwise.
        if (!integer) raise_format_error_with_cause("The size of a strip of the page can not be read");
        field.count = decode_unsigned(entry + 4, offset_size, big_endian);
        if (field.count > file_size_ / field.value_size) raise_broken_chain(current_page_);
        std::uint64_t const bytes = field.count * field.value_size;
        field.at = entries + i * format_.entry_size + 4 + offset_size;
        if (bytes > offset_size) field.at = decode_unsigned(entry + 4 + offset_size, offset_size, big_endian);
        if (field.at > file_size_ || bytes > file_size_ - field.at) raise_broken_chain(current_page_);
        (is_offsets ? found.offsets : found.counts) = field;
        (is_offsets ? offsets_found : found.counts_stated) = true;
    }
    found.page = current_page_;
    return found;
}

std::optional<std::uint64_t> tiff_file::get_stated_value(stated_field const& field, stated_values& values,
                                                         std::uint64_t index) {
    if (index >= field.count) return std::nullopt;
    unsigned char const* value;
    if (is_mapped()) {
        value = reinterpret_cast<unsigned char const*>(read_state_->get_mapping().get_data()) + field.at +
                index * field.value_size;
    } else {
        // Blocks are mostly wanted in order: the values that follow are read
        // with the one asked for.
        if (index < values.first || index - values.first >= values.count) {
            constexpr std::uint64_t values_read = 1024;
            std::uint64_t const count = std::min(values_read, field.count - index);
            values.bytes.resize(static_cast<std::size_t>(count * field.value_size));
            values.count = 0;
            if (!read_file_bytes(field.at + index * field.value_size, values.bytes.size(), values.bytes.data()))
                raise_format_error_with_cause("The size of a strip of the page can not be read");
            values.first = index;
            values.count = count;
        }
        value = values.bytes.data() + (index - values.first) * field.value_size;
    }
    std::uint64_t const decoded = decode_unsigned(value, field.value_size, format_.big_endian);
    std::uint64_t const sign_bit = std::uint64_t{1} << (8 * field.value_size - 1);
    if (field.is_signed && (decoded & sign_bit) != 0)
        raise_format_error_with_cause("The size of a strip of the page can not be read");
    return decoded;
}

tiff_file::raw_strip_place tiff_file::locate_raw_strip(std::uint32_t strip) {
    TIFF* const handle = handle_.get();
    int failed = 0;
    std::uint64_t const estimated = TIFFGetStrileByteCountWithErr(handle, strip, &failed);
    if (failed != 0 || static_cast<std::int64_t>(estimated) < 0)
        raise_format_error_with_cause("The size of a strip of the page can not be read");
    stated_strips& stated = get_stated_strips();
    // libtiff estimates the sizes of a page that states none, which would
    // hand out bytes the file never gave the strips.
    if (!stated.counts_stated) {
        last_error_ = "TIFF directory is missing required \"StripByteCounts\" field";
        raise_format_error_with_cause("The size of a strip of the page can not be read");
    }
    // A strip past the counts stated holds no bytes.
    std::uint64_t const stored = get_stated_value(stated.counts, stated.count_values, strip).value_or(0);
    if (stored == 0) return {0, 0};
    std::optional<std::uint64_t> const offset = get_stated_value(stated.offsets, stated.offset_values, strip);
    if (!offset) {
        last_error_ = "The directory states no offset of strip " + std::to_string(strip) + ".";
        raise_format_error_with_cause("The size of a strip of the page can not be read");
    }
    // Checked before any use, so that a stated size alone can neither claim
    // memory nor reach past the mapping.
    if (*offset > file_size_ || stored > file_size_ - *offset)
        raise_format_error("A strip of the page reaches past the end of the file.");
    return {*offset, stored};
}

void tiff_file::read_raw_strip(std::uint32_t strip, tiff_byte_buffer& bytes) {
    raw_strip_place const place = locate_raw_strip(strip);
    bytes.resize(place.size);
    if (place.size == 0) return;
    // A file cut since it was opened holds fewer.
    if (!read_file_bytes(place.offset, place.size, reinterpret_cast<unsigned char*>(bytes.data()))) {
        last_error_ = "Read error on strip " + std::to_string(strip) + " of page " + std::to_string(current_page_);
        raise_format_error_with_cause("A strip of the page can not be read");
    }
}

std::span<tiff_file::raw_strip_place const> tiff_file::locate_raw_strips() {
    std::uint64_t const count = get_strip_count();
    raw_strip_places_.clear();
    std::uint64_t total = 0;
    for (std::uint64_t strip = 0; strip < count; ++strip) {
        raw_strip_place const place = locate_raw_strip(static_cast<std::uint32_t>(strip));
        // Each strip lies within the file, so this only passes the file's
        // size before it could wrap.
        total += place.size;
        if (total > file_size_) raise_format_error("The strips of the page hold more bytes than the file.");
        raw_strip_places_.push_back(place);
    }
    return raw_strip_places_;
}

bool tiff_file::read_file_bytes_past_the_window(std::uint64_t offset, std::uint64_t size, unsigned char* bytes) const {
    if (offset > file_size_ || size > file_size_ - offset) return false;
    if (is_mapped()) {
        std::memcpy(bytes, read_state_->get_mapping().get_data() + offset, size);
        return true;
    }
    std::int64_t const read =
        source_->get_file()->read_at(offset, {reinterpret_cast<std::byte*>(bytes), static_cast<std::size_t>(size)});
    return read >= 0 && static_cast<std::uint64_t>(read) == size;
}

std::uint64_t tiff_file::read_strip_runs(std::span<raw_strip_place const> places, std::byte* bytes,
                                         bool past_the_window) const {
    std::uint64_t at = 0;
    std::uint64_t const end = places.size();
    for (std::uint64_t first = 0; first < end;) {
        // The strips that follow on in the file, and those of no bytes.
        std::uint64_t const offset = places[first].offset;
        std::uint64_t run = places[first].size;
        std::uint64_t next = first + 1;
        while (next < end && (places[next].size == 0 || places[next].offset == offset + run)) run += places[next++].size;
        // A file cut since it was opened holds fewer.
        auto* const into = reinterpret_cast<unsigned char*>(bytes + at);
        if (run != 0 && !(past_the_window ? read_file_bytes_past_the_window(offset, run, into)
                                          : read_file_bytes(offset, run, into)))
            return first;
        at += run;
        first = next;
    }
    return end;
}

std::string tiff_file::describe_unread_strip(std::uint64_t strip, std::uint64_t page) {
    return "Read error on strip " + std::to_string(strip) + " of page " + std::to_string(page);
}

void tiff_file::read_raw_strips(std::uint64_t first, std::uint64_t end, std::byte* bytes) {
    std::span<raw_strip_place const> const places(raw_strip_places_.data() + first, end - first);
    std::uint64_t const unread = read_strip_runs(places, bytes, false);
    if (unread == places.size()) return;
    last_error_ = describe_unread_strip(first + unread, current_page_);
    raise_format_error_with_cause("A strip of the page can not be read");
}

void tiff_file::read_located_strips(std::span<raw_strip_place const> places, std::uint64_t page,
                                    std::byte* bytes) const {
    std::uint64_t const unread = read_strip_runs(places, bytes, true);
    if (unread == places.size()) return;
    throw image_file_format_error(give_reason(display_path(path_) + ": tiff_file: A strip of the page can not be read",
                                              describe_unread_strip(unread, page)));
}

tiff_file::block_place tiff_file::locate_block(std::uint32_t block) {
    stated_strips& stated = get_stated_strips();
    std::optional<std::uint64_t> const offset = get_stated_value(stated.offsets, stated.offset_values, block);
    if (!offset) raise_block_without_samples();
    if (stated.counts_stated) {
        std::optional<std::uint64_t> const size = get_stated_value(stated.counts, stated.count_values, block);
        if (!size) raise_block_without_samples();
        return {*offset, *size};
    }
    // libtiff reads a page without counts only where it has one block, and
    // estimates its size.
    int failed = 0;
    std::uint64_t const estimated = TIFFGetStrileByteCountWithErr(handle_.get(), block, &failed);
    if (failed != 0) raise_format_error_with_cause("The size of a strip of the page can not be read");
    return {*offset, estimated};
}

void tiff_file::check_decoded_block(std::uint32_t block) {
    TIFF* const handle = handle_.get();
    block_place const stated = locate_block(block);
    int failed = 0;
    std::uint64_t const offset = TIFFGetStrileOffsetWithErr(handle, block, &failed);
    std::uint64_t const size = failed == 0 ? TIFFGetStrileByteCountWithErr(handle, block, &failed) : 0;
    if (failed != 0) raise_format_error_with_cause("The size of a strip of the page can not be read");
    if (stated.size == 0 || offset != stated.offset || size != stated.size) raise_block_without_samples();
    // libtiff reads an uncompressed block for as many bytes as its samples
    // need, whatever its count says.
    if (get_compression() != COMPRESSION_NONE) return;
    std::uint64_t needed;
    if (TIFFIsTiled(handle)) {
        needed = static_cast<std::uint64_t>(TIFFTileSize64(handle));
    } else {
        std::uint64_t const rows_per_strip = get_rows_per_strip();
        std::uint64_t const first_row = std::uint64_t{block} * rows_per_strip;
        std::uint64_t const height = get_page_size().rows;
        std::uint64_t const rows = first_row < height ? std::min(rows_per_strip, height - first_row) : 0;
        needed = static_cast<std::uint64_t>(TIFFVStripSize64(handle, static_cast<std::uint32_t>(rows)));
    }
    if (stated.size < needed) raise_block_without_samples();
}

void tiff_file::raise_block_without_samples() const {
    raise_format_error("A block of the page does not hold the samples its page states.");
}

void tiff_file::raise_short_read(std::uint32_t block, std::uint64_t size, std::uint64_t start, std::uint64_t got,
                                 std::uint64_t bytes) {
    // got < bytes: the read came short within the run, whose blocks but the
    // last have the first one's size.
    std::uint64_t const reached = start + got;
    std::uint64_t const short_block = reached / size;
    std::uint64_t const from = std::max(start, short_block * size);
    std::uint64_t const to = std::min(start + bytes, (short_block + 1) * size);
    last_error_ = "Read error on block " + std::to_string(block + short_block) + " of page " +
                  std::to_string(current_page_) + "; got " + std::to_string(reached - from) + " bytes, expected " +
                  std::to_string(to - from);
    raise_format_error_with_cause("A block of the page can not be decoded");
}

std::uint16_t tiff_file::get_fill_order() {
    std::uint16_t fill_order = FILLORDER_MSB2LSB;
    TIFFGetFieldDefaulted(handle_.get(), TIFFTAG_FILLORDER, &fill_order);
    return fill_order;
}

std::uint64_t tiff_file::locate_uncompressed_block(std::uint32_t block, std::uint64_t size, std::uint64_t start,
                                                   std::uint64_t bytes) {
    block_place const place = locate_block(block);
    if (place.size < size) raise_block_without_samples();
    // Only the bytes the samples need are read, whatever lies past them.
    if (place.offset > file_size_ || start + bytes > file_size_ - place.offset) {
        std::uint64_t const held = place.offset > file_size_ ? 0 : file_size_ - place.offset;
        raise_short_read(block, size, start, held > start ? held - start : 0, bytes);
    }
    return place.offset;
}

bool tiff_file::follows_block(std::uint32_t block, std::uint64_t previous_size, std::uint64_t size) {
    if (block == 0) return false;
    block_place const previous = locate_block(block - 1);
    block_place const place = locate_block(block);
    return previous.size >= previous_size && place.size >= size && place.offset >= previous.offset &&
           place.offset - previous.offset == previous_size;
}

bool tiff_file::is_read_whole() const noexcept { return source_->get_file()->is_read_whole(); }


std::byte const* tiff_file::get_stored_rows(std::uint32_t block, std::uint64_t size, std::uint64_t first,
                                            std::uint64_t count, std::uint64_t row_bytes, tiff_byte_buffer& buffer,
                                            mapped_read_path path) {
    // The rows lie within the page (a run may go on into the blocks that
    // follow this one), whose size is addressable: nothing here wraps.
    std::uint64_t const start = first * row_bytes;
    std::uint64_t const bytes = count * row_bytes;
    std::uint64_t const offset = locate_uncompressed_block(block, size, start, bytes) + start;
    if (path == mapped_read_path::mapping) return read_state_->get_mapping().get_data() + offset;
    if (path == mapped_read_path::contents) {
        std::span<std::byte const> const contents = source_->get_file()->get_contents();
        if (offset > contents.size() || bytes > contents.size() - offset)
            raise_short_read(block, size, start, offset > contents.size() ? 0 : contents.size() - offset, bytes);
        return contents.data() + offset;
    }
    buffer.resize(bytes);
    read_stored_rows(block, size, first, count, row_bytes, buffer.data(), path);
    return buffer.data();
}

void tiff_file::read_stored_rows(std::uint32_t block, std::uint64_t size, std::uint64_t first, std::uint64_t count,
                                 std::uint64_t row_bytes, std::byte* destination, mapped_read_path path) {
    std::uint64_t const start = first * row_bytes;
    std::uint64_t const bytes = count * row_bytes;
    std::uint64_t const offset = locate_uncompressed_block(block, size, start, bytes) + start;
    if (path == mapped_read_path::mapping) {
        std::memcpy(destination, read_state_->get_mapping().get_data() + offset, bytes);
        return;
    }
    std::int64_t const read = source_->get_file()->read_at(offset, {destination, static_cast<std::size_t>(bytes)});
    // A file cut since it was opened holds fewer.
    if (read < 0 || static_cast<std::uint64_t>(read) != bytes)
        raise_short_read(block, size, start, static_cast<std::uint64_t>(std::max<std::int64_t>(read, 0)), bytes);
}

mapped_read_facts tiff_file::begin_read() {
    // A file read whole is read from its contents, and never mapped.
    bool const whole = is_read_whole();
    mapped_read_facts facts = read_state_->begin_read(!whole);
    facts.is_read_whole = whole;
    if (facts.has_mapping) bound_mapping(facts.file_size);
    return facts;
}

mapped_read_path tiff_file::choose_path(mapped_read_facts& facts) {
    bool const had_mapping = facts.has_mapping;
    mapped_read_path const path = read_state_->choose_path(facts, true);
    if (!had_mapping && facts.has_mapping) {
        file_size_ = std::min(file_size_, read_state_->get_mapping().get_size());
        mapped_file_size_ = file_size_;
    }
    return path;
}

void tiff_file::bound_mapping(std::uint64_t current_size) noexcept {
    std::uint64_t const bounded = std::min(mapped_file_size_, current_size);
    // The places of the strips were checked against the larger size.
    if (bounded < file_size_) stated_strips_.page = std::numeric_limits<std::uint64_t>::max();
    file_size_ = bounded;
}

tiff_page_layout tiff_file::get_page_layout() {
    TIFF* const handle = handle_.get();
    tiff_page_size const size = get_page_size();

    std::uint16_t samples_per_pixel = 1;
    TIFFGetFieldDefaulted(handle, TIFFTAG_SAMPLESPERPIXEL, &samples_per_pixel);
    if (samples_per_pixel != 1) {
        // tifffile writes an array of 3 or 4 images as one RGB page unless
        // told otherwise: the commonest way to meet this.
        std::uint16_t planar_configuration = PLANARCONFIG_CONTIG;
        TIFFGetFieldDefaulted(handle, TIFFTAG_PLANARCONFIG, &planar_configuration);
        raise_format_error(("The page holds more than one sample per pixel: It holds " +
                            std::to_string(samples_per_pixel) + " samples per pixel" +
                            (planar_configuration == PLANARCONFIG_SEPARATE ? ", in planes of their own" : "") +
                            ", as an RGB image does, and pages of one sample per pixel are read; tifffile writes "
                            "an array of 3 or 4 images so unless given photometric='minisblack'")
                               .c_str());
    }

    // Before the samples: EER pages state no sample width, and their scheme
    // is what tells them apart.
    std::uint16_t compression = COMPRESSION_NONE;
    TIFFGetFieldDefaulted(handle, TIFFTAG_COMPRESSION, &compression);
    if (TIFFIsCODECConfigured(compression) == 0)
        raise_format_error(("The page is compressed with a scheme that can not be decoded: It is compressed with "
                            "scheme " +
                            std::to_string(compression) + ", which the linked libtiff does not decode" +
                            (compression >= 65000 && compression <= 65002
                                 ? " (an EER scheme: a file named .eer is read through a "
                                   "detector_event_image_reader_provider)"
                                 : ""))
                               .c_str());

    std::uint16_t bits_per_sample = 1;
    std::uint16_t sample_format = 1;
    TIFFGetFieldDefaulted(handle, TIFFTAG_BITSPERSAMPLE, &bits_per_sample);
    TIFFGetFieldDefaulted(handle, TIFFTAG_SAMPLEFORMAT, &sample_format);
    numerical_type const type = get_numerical_type(bits_per_sample, sample_format);
    if (static_cast<std::int32_t>(type) == -1)
        raise_format_error(("The samples of the page have no data type this format transfers: They are " +
                            std::to_string(bits_per_sample) + "-bit samples of sample format " +
                            std::to_string(sample_format) +
                            "; the samples read are integers of 8, 16, 32 or 64 bits (sample format 1 unsigned, 2 "
                            "signed), floating-point values of 16, 32 or 64 bits (3) and complex floating-point "
                            "values of 64 or 128 bits (6)")
                               .c_str());

    auto const checked = [this, compression](tiff_page_layout layout) {
        if (!has_addressable_sizes(layout)) raise_format_error("The page holds more bytes than can be addressed.");
        // Both sizes are addressable, so the sum can not wrap.
        if (layout.is_tiled() && layout.get_block_size(0) > get_page_bytes(layout) + largest_tile_excess)
            raise_format_error("The tiles of the page are far larger than the page.");
        // Refused before anyone sizes an array by the page.
        if (compression == COMPRESSION_NONE && !fits_uncompressed_in(layout, file_size_)) raise_block_without_samples();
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
    check_decoded_block(block);
    // libtiff's place of the strip for scanlines is lost.
    rows_strip_ = std::numeric_limits<std::uint64_t>::max();
    tmsize_t const expected = static_cast<tmsize_t>(size);
    // Some codecs fail without a word, and a text left by an earlier call
    // would give the reason of another failure: only this call's counts.
    std::string earlier = std::move(last_error_);
    last_error_.clear();
    // The decoder libtiff takes for a whole deflate block accepts a stream
    // that holds more than the block and may then leave the block unwritten,
    // counted whole: the buffer would hand on what it held, another file's
    // samples as like as not.
    if (std::uint16_t const compression = get_compression();
        compression == COMPRESSION_ADOBE_DEFLATE || compression == COMPRESSION_DEFLATE)
        std::memset(buffer, 0, static_cast<std::size_t>(size));
    tmsize_t const decoded = TIFFIsTiled(handle) ? TIFFReadEncodedTile(handle, block, buffer, expected)
                                                 : TIFFReadEncodedStrip(handle, block, buffer, expected);
    if (decoded < 0) {
        if (last_error_.empty()) last_error_ = describe_silent_failure(block);
        raise_format_error_with_cause("A block of the page can not be decoded");
    }
    if (last_error_.empty()) last_error_ = std::move(earlier);
    if (decoded != expected) raise_format_error("A block of the page does not hold the samples its page states.");
}

void tiff_file::read_rows(std::uint32_t first, std::uint32_t count, std::byte* buffer, std::uint64_t row_bytes) {
    TIFF* const handle = handle_.get();
    std::uint32_t const rows_per_strip = get_rows_per_strip();
    std::string earlier = std::move(last_error_);
    last_error_.clear();
    std::uint32_t row = first;
    std::uint32_t const end = first + count;
    while (row < end) {
        std::uint32_t const strip = row / rows_per_strip;
        std::uint32_t const strip_first = strip * rows_per_strip;
        // A strip is decoded from its start, or on from where the last call
        // left it; libtiff starts over where it is asked for an earlier row
        // of its current strip, and goes on otherwise, so a strip it stands
        // at the start of, maybe after another way of decoding it, is
        // selected anew.
        std::uint32_t from = strip_first;
        if (rows_strip_ == strip && rows_next_ <= row) {
            from = static_cast<std::uint32_t>(rows_next_);
        } else {
            check_decoded_block(strip);
            if (TIFFCurrentStrip(handle) == strip && TIFFCurrentRow(handle) == strip_first) reselect_page();
        }
        rows_strip_ = std::numeric_limits<std::uint64_t>::max();
        std::uint32_t const strip_end = std::min(end, strip_first + rows_per_strip);
        for (std::uint32_t r = from; r < strip_end; ++r) {
            // Rows before the first asked for are decoded over the first.
            std::byte* const target = r < first ? buffer : buffer + (r - first) * row_bytes;
            if (TIFFReadScanline(handle, target, r, 0) < 0) {
                if (last_error_.empty()) last_error_ = describe_silent_failure(strip);
                raise_format_error_with_cause("A block of the page can not be decoded");
            }
        }
        rows_strip_ = strip;
        rows_next_ = strip_end;
        row = strip_end;
    }
    if (last_error_.empty()) last_error_ = std::move(earlier);
}

std::string tiff_file::describe_silent_failure(std::uint32_t block) {
    std::uint16_t const compression = get_compression();
    TIFFCodec const* const codec = TIFFFindCODEC(compression);
    std::string text = "libtiff gives no reason for block " + std::to_string(block) + " of page " +
                       std::to_string(current_page_) + ", compressed with scheme " + std::to_string(compression);
    if (codec != nullptr && codec->name != nullptr) text += std::string(" (") + codec->name + ")";
    return text + ".";
}

void tiff_file::write_page(tiff_page_layout const& layout, bool compress_with_lzw, std::byte const* data, std::uint64_t size) {
    if (!layout.is_tiled() && (!has_addressable_sizes(layout) || size != get_page_bytes(layout)))
        throw std::invalid_argument("tiff_file: The samples do not have the size of the page.");
    // All strips but the last have the first one's size.
    std::uint64_t const strip_size = layout.get_block_size(0);
    write_page(layout, compress_with_lzw, [&](std::uint32_t strip) { return data + strip * strip_size; });
}

void tiff_file::write_page(tiff_page_layout const& layout, bool compress_with_lzw, strip_samples const& samples) {
    if (layout.is_tiled()) throw std::invalid_argument("tiff_file: A page is only written cut into strips.");
    if (!has_addressable_sizes(layout))
        throw std::invalid_argument("tiff_file: The samples do not have the size of the page.");
    numerical_type const type = layout.get_data_type();
    if (!has_tiff_sample_format(type))
        throw unsupported_operation_error(
            "tiff_file: The TIFF format has no sample this format transfers for the data type of the page.");
    // The tags hold 32 bits; a larger page would be written as another one.
    if (layout.get_width() > largest_extent || layout.get_height() > largest_extent)
        throw std::invalid_argument("tiff_file: A page is at most 4294967295 samples wide and high.");

    TIFF* const handle = handle_.get();
    // A small page goes to the file in one write once its directory is
    // written (tiff_file_sink).
    if (sink_ != nullptr) sink_->gather();
    auto const written = [&] {
        if (TIFFSetField(handle, TIFFTAG_IMAGEWIDTH, static_cast<std::uint32_t>(layout.get_width())) != 1 ||
            TIFFSetField(handle, TIFFTAG_IMAGELENGTH, static_cast<std::uint32_t>(layout.get_height())) != 1 ||
            TIFFSetField(handle, TIFFTAG_BITSPERSAMPLE, get_bits_per_sample(type)) != 1 ||
            TIFFSetField(handle, TIFFTAG_SAMPLESPERPIXEL, 1) != 1 ||
            TIFFSetField(handle, TIFFTAG_SAMPLEFORMAT, get_sample_format(type)) != 1 ||
            TIFFSetField(handle, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK) != 1 ||
            TIFFSetField(handle, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG) != 1 ||
            TIFFSetField(handle, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT) != 1 ||
            TIFFSetField(handle, TIFFTAG_COMPRESSION, compress_with_lzw ? COMPRESSION_LZW : COMPRESSION_NONE) != 1 ||
            TIFFSetField(handle, TIFFTAG_ROWSPERSTRIP, static_cast<std::uint32_t>(layout.get_block_height())) != 1)
            return false;
        // Numbered in 32 bits (has_addressable_sizes).
        auto const strip_count = static_cast<std::uint32_t>(layout.get_block_count());
        for (std::uint32_t strip = 0; strip < strip_count; ++strip) {
            std::uint64_t const strip_size = layout.get_block_size(strip);
            // Neither the uncompressed scheme nor LZW without a predictor
            // changes the samples it is given, and files are written in the
            // host's byte order, so nothing is swapped in place either.
            void* const strip_data = const_cast<std::byte*>(samples(strip));
            if (TIFFWriteEncodedStrip(handle, strip, strip_data, static_cast<tmsize_t>(strip_size)) !=
                static_cast<tmsize_t>(strip_size))
                return false;
        }
        return TIFFWriteDirectory(handle) == 1 && (sink_ == nullptr || sink_->flush() == 0);
    };
    errno = 0;
    if (!written()) {
        int error = errno;
        if (reports_exhausted_memory(last_error_)) throw std::bad_alloc();
        // The system's reason alone, where libtiff's would name the step that
        // found a held write failed.
        if (sink_ != nullptr && sink_->get_write_error() != 0) {
            last_error_.clear();
            error = sink_->get_write_error();
        }
        throw image_file_error(
            give_libtiff_reason(display_path(path_) + ": tiff_file: The page can not be written.", last_error_, error));
    }
}

}  // namespace nurvel::tiff
