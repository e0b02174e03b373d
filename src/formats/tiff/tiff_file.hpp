#pragma once
// One open TIFF file: a libtiff handle whose errors and warnings go to this
// object alone (the text of the last error is kept for the messages of the
// exceptions), with the few page operations the TIFF and EER formats need.
// Internal.

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "formats/memory_mapping/image_file_mapping.hpp"
#include "formats/memory_mapping/mapped_read_path.hpp"
#include "formats/memory_mapping/mapped_read_state.hpp"
#include "formats/tiff/tiff_byte_buffer.hpp"
#include "formats/tiff/tiff_page_layout.hpp"
#include "io/probed_image_file.hpp"

// libtiff's handle, declared as tiffio.h declares it, so that this header
// does not bring in libtiff.
typedef struct tiff TIFF;
typedef struct _TIFFField TIFFField;

namespace nurvel::tiff {

// At least 4 bytes that begin a classic TIFF or a BigTIFF file, in either
// byte order.
bool has_tiff_signature(unsigned char const* bytes, std::uint64_t count) noexcept;

// The text of a libtiff message, at most 511 characters of it.
std::string format_libtiff_message(char const* format, std::va_list arguments);
// libtiff's per-handle handlers; the error handler's user data is the
// std::string that receives the text. Both answer 1, so that libtiff calls
// no process-wide handler.
int store_libtiff_error(TIFF* handle, void* user_data, char const* module, char const* format,
                        std::va_list arguments) noexcept;
int ignore_libtiff_warning(TIFF* handle, void* user_data, char const* module, char const* format,
                           std::va_list arguments) noexcept;

// The most pages that libtiff (4.5 and later) follows along the chain of
// directories of one file. A file with more is refused when read, and the
// writer writes none, so that every file this library accepts reads alike
// in other software built on libtiff.
inline constexpr std::uint64_t largest_page_count = 1048576;

class tiff_file_sink;
class tiff_file_source;

struct tiff_page_size {
    std::uint32_t rows;
    std::uint32_t columns;
};

// Page operations act on the current page, libtiff's current directory.
// libtiff keeps the address of the last error text, so the object stays
// where it was built: no copy, no move.
class tiff_file {
public:
    // A file read may be mapped later, by this object rather than by
    // libtiff (map).
    enum class open_mode { read, create_classic, create_bigtiff };
    static constexpr open_mode read_mode = open_mode::read;
    static constexpr open_mode create_classic_mode = open_mode::create_classic;
    static constexpr open_mode create_bigtiff_mode = open_mode::create_bigtiff;

    // A file opened for reading has page 0 current, and its chain of
    // directories has been followed to its end: a chain that breaks, runs in
    // a loop or holds more than largest_page_count pages is refused, naming
    // the page where it goes wrong.
    tiff_file(std::string path, open_mode mode);
    // Reads the file that a probe opened, in a read mode, through its
    // descriptor, so that every byte libtiff reads is of that file; the path
    // names it in messages, and is opened when the file is null.
    tiff_file(std::string path, std::shared_ptr<probed_image_file const> file, open_mode mode);
    // Creates a TIFF file on the descriptor of a new, empty file opened for
    // reading and writing, in one of the create modes, so that nothing but
    // that file is ever opened. The object takes the descriptor over, and
    // closes it on failure too, unless it is lent (then the caller keeps it,
    // open while this lives); the path names the file in messages.
    tiff_file(std::string path, int descriptor, open_mode mode, bool lent = false);
    tiff_file(tiff_file const&) = delete;
    tiff_file& operator=(tiff_file const&) = delete;
    ~tiff_file();

    std::string const& get_path() const noexcept { return path_; }
    // Empty until libtiff reports an error; never cleared afterwards.
    std::string const& get_last_error() const noexcept { return last_error_; }

    std::uint64_t get_page_count();
    void select_page(std::uint32_t page);
    // Of a file opened for reading: whether the page's directory holds page
    // 0's entries, each of the same tag, type, count and value, but for the
    // places and sizes of its blocks (which the walk of the chain checked
    // against the file's size). libtiff reads such a directory as it read
    // page 0's, so that the page has page 0's layout and passes its checks
    // without libtiff reading it again; it is read when the page is
    // selected.
    bool is_laid_out_as_first_page(std::uint64_t page) const noexcept;

    tiff_page_size get_page_size();
    // 1, no compression, for a page without the tag.
    std::uint16_t get_compression();
    std::uint32_t get_rows_per_strip();
    std::uint64_t get_strip_count();
    // A tag that libtiff does not know by itself, holding one unsigned
    // integer; false when the page lacks it. Also read when something in the
    // process has described the tag to libtiff as a scalar.
    bool get_unsigned_tag(int tag, std::uint64_t& value);
    // The strip's stored bytes, undecoded; the buffer is resized to them.
    void read_raw_strip(std::uint32_t strip, tiff_byte_buffer& bytes);
    // Where the stored bytes of each strip of the current page lie, checked
    // against the file's size, in order (an offset of 0 for a strip of no
    // bytes), valid until the next call: the bytes its page's directory
    // states, none for a strip it states no bytes of. libtiff puts an
    // estimate of its own in place of a count it finds implausible (a strip
    // of 0 bytes among them), which would give bytes the file never gave
    // the strip. Refuses a page whose strips hold
    // more bytes than the file (strips that overlap), whose bytes read one
    // strip after another would take memory the file never gave.
    struct raw_strip_place {
        std::uint64_t offset;
        std::uint64_t size;
    };
    std::span<raw_strip_place const> locate_raw_strips();
    // The stored bytes of the strips first to end of those located, one
    // after another into the bytes given, which have room for them all;
    // strips that lie one after another in the file are read by one pread.
    // Raises as read_raw_strip does.
    void read_raw_strips(std::uint64_t first, std::uint64_t end, std::byte* bytes);
    // The same for places that locate_raw_strips gave on the page given and
    // the caller kept: it reads the file and nothing of the handle's state,
    // so that threads read strips at once while another selects pages.
    void read_located_strips(std::span<raw_strip_place const> places, std::uint64_t page, std::byte* bytes) const;

    tiff_page_layout get_page_layout();
    // Decodes one strip or tile into the buffer, which holds size bytes:
    // get_block_size of the block, or the bytes of as many of its first rows.
    // The block is decoded from the bytes its page's directory states and
    // no others. Where libtiff gives no reason for a failure, the message
    // names the page, the block and the compression.
    void read_block(std::uint32_t block, std::byte* buffer, std::uint64_t size);
    // Decodes count rows of a page cut into strips, from the row first on,
    // each of row_bytes, into the buffer, continuing the strip where the
    // last call ended when it can. For strips too large to be decoded whole.
    void read_rows(std::uint32_t first, std::uint32_t count, std::byte* buffer, std::uint64_t row_bytes);

    // Whether the file stores its values big-endian.
    bool is_big_endian() const noexcept { return format_.big_endian; }
    // FillOrder of the current page: 1 for a page without the tag.
    std::uint16_t get_fill_order();
    // Rows of an uncompressed block of the current page as the file stores
    // them: count rows of row_bytes from the row first of the block on. The
    // block is checked first: its page's directory must state where it lies
    // and at least size bytes, all its samples need, all within the file.
    // Handed out from where the path says: where they lie in the bytes read
    // at the open or in the mapping (which must exist), otherwise read into
    // the buffer.
    std::byte const* get_stored_rows(std::uint32_t block, std::uint64_t size, std::uint64_t first,
                                     std::uint64_t count, std::uint64_t row_bytes, tiff_byte_buffer& buffer,
                                     mapped_read_path path);
    // The same rows copied into the destination, from the mapping where the
    // path is the mapping, and by pread otherwise.
    void read_stored_rows(std::uint32_t block, std::uint64_t size, std::uint64_t first, std::uint64_t count,
                          std::uint64_t row_bytes, std::byte* destination, mapped_read_path path);
    // Whether the stored bytes of the uncompressed block lie right after
    // those of the block before it, both holding at least the bytes their
    // samples need (previous_size and size): the rows of the two are then
    // read as one run, from the block before. Raises what a read of either
    // block would.
    bool follows_block(std::uint32_t block, std::uint64_t previous_size, std::uint64_t size);
    // Whether the file was read whole when it was opened.
    bool is_read_whole() const noexcept;
    // The facts of the file for a read of a file opened for reading
    // (mapped_read_state): a file mapped by a read before serves this one
    // only while it still holds what it maps, and the reads through the
    // mapping that follow (of directories, counts and strips) go no further
    // than its size now: what a file cut since it was mapped no longer holds
    // is refused as past its end, never read.
    mapped_read_facts begin_read();
    // The path of the stored rows of a read of the facts, begun so; maps
    // the file where the path is the mapping, whose stored rows are then
    // handed out from it.
    mapped_read_path choose_path(mapped_read_facts& facts);
    // What the stored rows read have cost.
    void add_bytes_read(std::uint64_t bytes) noexcept { read_state_->add_bytes_read(bytes); }
    // Of a file opened for reading: what times its first passes.
    mapped_read_state const* get_read_state() const noexcept { return read_state_ ? &*read_state_ : nullptr; }
    bool is_mapped() const noexcept { return read_state_ && read_state_->is_mapped(); }

    // Writes a whole page, cut into strips, as the next directory, LZW-
    // compressed or not. The data are the page's samples in row-major order, in
    // the host's byte order.
    void write_page(tiff_page_layout const& layout, bool compress_with_lzw, std::byte const* data, std::uint64_t size);
    // The samples of one strip, asked for strip after strip: its bytes
    // (get_block_size of the strip), valid until the next call.
    using strip_samples = std::function<std::byte const*(std::uint32_t strip)>;
    // As above, the samples of each strip handed over in turn, so that no
    // copy of the whole page need be made. A strip whose samples can not be
    // had leaves the page cut off.
    void write_page(tiff_page_layout const& layout, bool compress_with_lzw, strip_samples const& samples);

private:
    struct handle_closer {
        void operator()(TIFF* handle) const noexcept;
    };

    // How the file lays out its directories: classic TIFF or BigTIFF, in
    // either byte order.
    struct directory_format {
        bool big_endian = false;
        std::uint64_t offset_size = 4;
        std::uint64_t count_size = 2;
        std::uint64_t entry_size = 12;
    };
    // Where the values of one field of a directory lie in the file.
    struct stated_field {
        std::uint64_t at = 0;
        std::uint64_t count = 0;
        std::uint64_t value_size = 0;
        bool is_signed = false;
    };
    // The values of a stated field read last, when the file is not
    // mapped.
    struct stated_values {
        std::uint64_t first = 0;
        std::uint64_t count = 0;
        std::vector<unsigned char> bytes;
    };
    // The strips of a page as its directory states them.
    struct stated_strips {
        std::uint64_t page = std::numeric_limits<std::uint64_t>::max();
        stated_field offsets;
        stated_field counts;
        bool counts_stated = false;
        stated_values offset_values;
        stated_values count_values;
    };

    // Opens the path when the file is null.
    void open_for_reading(std::shared_ptr<probed_image_file const> file);

    // Pages are selected by the offsets of their directories, all recorded
    // when the file is opened: libtiff's own selection walks the chain from
    // its start every time, and its count of pages ends without a word at
    // the first directory it can not read.
    void record_pages();
    [[noreturn]] void raise_broken_chain(std::uint64_t page) const;
    [[noreturn]] void raise_looping_chain(std::uint64_t page, std::uint64_t offset) const;
    // The strip fields of the current page's directory.
    stated_strips& get_stated_strips();
    // The value at the index; none past the values stated.
    std::optional<std::uint64_t> get_stated_value(stated_field const& field, stated_values& values,
                                                  std::uint64_t index);
    // Bytes of the file, from the mapping or through the source; false when
    // the file holds fewer.
    bool read_file_bytes(std::uint64_t offset, std::uint64_t size, unsigned char* bytes) const;
    // The same, never through the source's window, which libtiff refills as
    // the handle's owner selects pages: safe beside a thread that does.
    bool read_file_bytes_past_the_window(std::uint64_t offset, std::uint64_t size, unsigned char* bytes) const;
    // Reads the strips one after another into bytes, past the window where
    // asked; the index of the first strip of a run that could not be read,
    // or the count where all were.
    std::uint64_t read_strip_runs(std::span<raw_strip_place const> places, std::byte* bytes,
                                  bool past_the_window) const;
    static std::string describe_unread_strip(std::uint64_t strip, std::uint64_t page);
    // Where a block of an image page lies as its directory states it, or
    // its size as libtiff estimates it for a page that states none.
    struct block_place {
        std::uint64_t offset;
        std::uint64_t size;
    };
    block_place locate_block(std::uint32_t block);
    // Refuses a block that libtiff would decode from other bytes than those
    // its page's directory states (libtiff's estimate in place of a stated
    // count of 0, or of counts it finds implausible, or values past those
    // stated).
    void check_decoded_block(std::uint32_t block);
    // The offset of the block, whose samples, and those of the blocks of
    // its size that follow it, the file holds from start on for the bytes.
    std::uint64_t locate_uncompressed_block(std::uint32_t block, std::uint64_t size, std::uint64_t start,
                                            std::uint64_t bytes);
    // A read of the bytes from start on, in the block and those of its size
    // that follow it, that got fewer: named by the block where it came
    // short, with that block's own counts.
    [[noreturn]] void raise_short_read(std::uint32_t block, std::uint64_t size, std::uint64_t start,
                                       std::uint64_t got, std::uint64_t bytes);
    [[noreturn]] void raise_block_without_samples() const;
    // Selects the current page anew, so that libtiff starts over on its
    // strips.
    void reselect_page();
    // Whether the current page holds the tag as one of the values libtiff
    // keeps for tags outside its own set.
    bool is_custom_value(int tag);
    bool get_known_unsigned_scalar(TIFFField const* field, std::uint64_t& value);
    // Where a strip's stored bytes lie, checked against the file's size; an
    // offset of 0 for a strip of no bytes.
    raw_strip_place locate_raw_strip(std::uint32_t strip);
    // Those of the strips read_raw_strips reads, kept from page to page.
    std::vector<raw_strip_place> raw_strip_places_;
    // The reason given for a block that libtiff failed to decode without one.
    std::string describe_silent_failure(std::uint32_t block);
    [[noreturn]] void raise_format_error(char const* text) const;
    [[noreturn]] void raise_format_error_with_cause(char const* text) const;

    std::string path_;
    std::string last_error_;
    // What libtiff reads a file through, or writes a new one through; they
    // outlive the handle.
    std::unique_ptr<tiff_file_source> source_;
    std::unique_ptr<tiff_file_sink> sink_;
    std::unique_ptr<TIFF, handle_closer> handle_;
    bool reading_;
    directory_format format_;
    std::vector<std::uint64_t> page_offsets_;
    // Of each page, whether is_laid_out_as_first_page holds.
    std::vector<bool> pages_laid_out_as_first_;
    std::uint64_t current_page_ = 0;
    stated_strips stated_strips_;
    std::vector<unsigned char> directory_bytes_;
    // The strip and the next row that read_rows left libtiff at, while it
    // can go on from there.
    std::uint64_t rows_strip_ = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t rows_next_ = 0;
    std::uint64_t file_size_ = 0;
    // file_size_ when the file was mapped.
    std::uint64_t mapped_file_size_ = 0;
    // Of a file opened for reading.
    std::optional<mapped_read_state> read_state_;
    void bound_mapping(std::uint64_t current_size) noexcept;
};

}  // namespace nurvel::tiff
