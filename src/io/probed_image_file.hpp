#pragma once
// The file a read-format selector opened to probe it, kept open for the
// format that reads it: a read-only descriptor, the file's status and the
// bytes read when it was opened. Formats map or read this descriptor rather than
// the path, so that what they read is the file whose first bytes were scored,
// whatever has been renamed over the path since. The public probe holds none
// of this: the selector keeps the file beside its probe
// (opened_image_file_probe) and lends it to the chosen format. Internal.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include <nurvel/image_file_probe.hpp>

#include "core/system_error_text.hpp"
#include "io/file_value_placement.hpp"

namespace nurvel {

// What the file was when it was opened: its status then. Its device and
// inode are what tell it from another file put at the path (is_same_file):
// the size and times change as the file is written, and a file that grows,
// as a live acquisition's does, is still the file that was opened. Whoever
// keeps what was read from it under its name (a scratch file does) keeps it
// under all of this, taken before any byte was read, so that a later write
// in place is never mistaken for what was read.
struct image_file_identity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
    std::int64_t modification_seconds = 0;
    std::int64_t modification_nanoseconds = 0;
    std::int64_t change_seconds = 0;
    std::int64_t change_nanoseconds = 0;

    friend bool operator==(image_file_identity const&, image_file_identity const&) = default;
};

inline bool is_same_file(image_file_identity const& a, image_file_identity const& b) noexcept {
    return a.device == b.device && a.inode == b.inode;
}

// Who may use the file, as its status said when it was opened: what a writer
// that replaces it gives the new file.
struct image_file_permissions {
    // The type and permission bits, as in st_mode.
    std::uint32_t mode = 0;
    std::uint32_t owner = 0;
    std::uint32_t group = 0;
};

// Opens the path for reading, retrying interrupted opens, without waiting
// for whatever stands there (a FIFO, a device): the descriptor, or -1 with
// errno set.
// A link at the path's last component is not followed where asked: the
// open then fails with ELOOP.
int open_file_for_reading(std::string const& path, bool follow_last_link = true) noexcept;

// Reads up to the span's size from the offset, retrying interrupted and short
// reads until the end of the file: the count read, or -1 with errno set.
std::int64_t read_file_at(int descriptor, std::uint64_t offset, std::span<std::byte> bytes) noexcept;

// Reads a file's first bytes, up to the span's size, from offset 0: none of
// a FIFO or a socket, which have no offsets, so that what another process
// wrote into a FIFO stays there. The count, never below 0: none where the
// read fails, which sets error (where given) to its error number, and
// otherwise to 0.
std::uint64_t read_first_bytes(int descriptor, std::span<std::byte> bytes, int* error = nullptr) noexcept;

class probed_image_file {
public:
    // A regular file of at most this size is read whole when it is opened
    // to be read, and then read from those bytes: a batch of small files
    // costs one read each instead of a read for the probe and another for
    // the values, and what is read is the file as it was opened, whatever
    // is cut off or written into it later. Of a larger file, and of a file
    // a writer replaces (whose values nobody reads), the first bytes are
    // read there, which the selector's probe scores; the rest of a small
    // one is read should a format ask for it.
    static constexpr std::uint64_t most_bytes_read_whole = 64 * 1024;

    // Null, with errno set, when the path can't be opened for reading or
    // its status can't be had.
    static std::shared_ptr<probed_image_file const> open(std::string const& path);
    // Takes over a descriptor open for reading, with no status flag but
    // O_NONBLOCK (as open_file_for_reading opens it), which is cleared on a
    // regular file; null, with the descriptor
    // left open and errno set, when its status can't be had. The descriptor
    // is left open too when an allocation fails. Opened at its name says
    // that no link was followed to it at the path's last component. With a
    // placement, a regular file longer than its place by at most
    // image_file_probe::max_leading_bytes, of a place of at most
    // most_bytes_placed_in_block, is read by one call: its leading bytes
    // here, its trailing ones into the thread's block, for the place (placed
    // values); of a larger place of at most most_bytes_placed, only its
    // first bytes are read, however small it is.
    static std::shared_ptr<probed_image_file const> adopt(int descriptor, bool to_be_read = true,
                                                          bool opened_at_name = false,
                                                          file_value_placement const* placement = nullptr);
    // Takes over a descriptor of a file that is to be replaced, as adopt
    // does, and reads none of its bytes: its status and permissions are all
    // it holds. Its descriptor is left as it was opened (without waiting),
    // since nothing is read through it.
    static std::shared_ptr<probed_image_file const> adopt_unread(int descriptor, bool opened_at_name);

    // A file read by its descriptor alone.
    probed_image_file(int descriptor, image_file_identity const& identity) noexcept
        : descriptor_(descriptor), identity_(identity) {}
    // A file read whole at the open: the read gave the contents, that many
    // bytes (fewer than the size when the file was cut in between).
    probed_image_file(int descriptor, image_file_identity const& identity, std::unique_ptr<std::byte[]> contents,
                      std::uint64_t contents_size) noexcept
        : descriptor_(descriptor),
          identity_(identity),
          bytes_(std::move(contents)),
          data_(bytes_.get()),
          bytes_size_(contents_size),
          leading_size_(contents_size),
          read_whole_(bytes_ != nullptr),
          whole_(true) {}
    probed_image_file(probed_image_file const&) = delete;
    probed_image_file& operator=(probed_image_file const&) = delete;
    ~probed_image_file();

    int get_descriptor() const noexcept { return descriptor_; }
    image_file_identity const& get_identity() const noexcept { return identity_; }
    // Known for a file that adopt made; all zero otherwise.
    image_file_permissions const& get_permissions() const noexcept { return permissions_; }
    // Whether the file is the one its path named itself, no link followed
    // at the last component, when it was opened.
    bool is_opened_at_name() const noexcept { return opened_at_name_; }
    // The size when the file was opened: what a format maps or reads.
    std::uint64_t get_size() const noexcept { return identity_.size; }
    // The size now, 0 where it can not be had: what a mapping of the file
    // may be read up to. Asked of the descriptor's end, which costs half of
    // what its status does (every read of the file is by pread, at offsets
    // of its own, so moving the descriptor's offset changes none).
    std::uint64_t get_current_size() const noexcept;

    // Whether the file is a regular one, as it was opened: nothing else is
    // read as an image file (a FIFO's bytes are another process's, a
    // device's may never end).
    bool is_regular() const noexcept { return regular_; }
    // Whether the file is read whole (small enough), and what those reads
    // gave: get_contents reads the rest first where it was not read yet,
    // and gives what was read before a read that failed.
    bool is_read_whole() const noexcept { return read_whole_; }
    std::span<std::byte const> get_contents() const noexcept;
    // Whether the whole of a file read whole is in memory already: then its
    // reads cost no system call.
    bool holds_contents() const noexcept { return read_whole_ && whole_.load(std::memory_order_acquire); }
    // The file's first bytes, at most image_file_probe::max_leading_bytes,
    // as read at the open: what a probe of the file scores.
    std::span<unsigned char const> get_leading_bytes() const noexcept {
        return {reinterpret_cast<unsigned char const*>(data_),
                static_cast<std::size_t>(std::min(leading_size_, image_file_probe::max_leading_bytes))};
    }
    // Why the first bytes of a regular file could not be read at the open;
    // 0 when they were.
    int get_leading_error() const noexcept { return leading_error_; }

    // Reads as read_file_at does: from the bytes read whole, if the file is
    // read whole, and otherwise from the descriptor.
    std::int64_t read_at(std::uint64_t offset, std::span<std::byte> bytes) const noexcept;
    // Reads as read_at does, but by pread into the bytes given unless the
    // file's contents are in memory already: values read once go straight
    // into their place.
    std::int64_t read_values_at(std::uint64_t offset, std::span<std::byte> bytes) const noexcept;

    // Where the bytes of the file from the offset on, that many, are that
    // the thread's current read placed for the address at the open, and did
    // not take yet; null where they are not. They lie in a block of the
    // thread's, never in the place itself: the caller's array is written only
    // by the read that takes them, once it has checked what the header
    // says, so that a read refused leaves it as it was. take_placed_values
    // answers the same and takes them, so that they are found once; they
    // stay where they are until the thread's next open places values.
    std::byte const* find_placed_values(std::uint64_t offset, std::uint64_t size,
                                        std::byte const* address) const noexcept;
    bool has_placed_values(std::uint64_t offset, std::uint64_t size, std::byte const* address) const noexcept {
        return find_placed_values(offset, size, address) != nullptr;
    }
    std::byte const* take_placed_values(std::uint64_t offset, std::uint64_t size,
                                        std::byte const* address) const noexcept;

    // Whether a format has taken the descriptor to read the file through.
    bool is_taken() const noexcept { return taken_.load(std::memory_order_relaxed); }
    void mark_taken() const noexcept { taken_.store(true, std::memory_order_relaxed); }

private:
    struct construction_key {
        explicit construction_key() = default;
    };

public:
    // Bytes of the file from the offset on, read at the open by the read of
    // the scope for the place at target, into the thread's block at data;
    // none when size is 0.
    struct placed_file_values {
        std::byte const* data = nullptr;
        std::byte const* target = nullptr;
        std::uint64_t size = 0;
        std::uint64_t offset = 0;
        std::uint64_t scope = 0;
    };

    // What adopt makes: a file read whole, or one of its first bytes only,
    // or something other than a regular file, of which nothing is read. Of
    // a file read whole, the bytes have room for the size, and hold
    // bytes_size of them; whole when those are all there are to read.
    probed_image_file(construction_key, int descriptor, image_file_identity const& identity,
                      std::unique_ptr<std::byte[]> bytes, std::uint64_t bytes_size, bool read_whole, bool whole,
                      bool regular, image_file_permissions const& permissions = {}, bool opened_at_name = false) noexcept
        : descriptor_(descriptor),
          identity_(identity),
          permissions_(permissions),
          bytes_(std::move(bytes)),
          data_(bytes_.get()),
          bytes_size_(bytes_size),
          leading_size_(bytes_size),
          read_whole_(read_whole),
          whole_(whole),
          regular_(regular),
          opened_at_name_(opened_at_name) {}
    // A regular file of which only the first bytes are held, in memory that
    // its owner keeps beside it; of placed values, where they went.
    probed_image_file(construction_key, int descriptor, image_file_identity const& identity, std::byte* first_bytes,
                      std::uint64_t first_size, placed_file_values const& placed,
                      image_file_permissions const& permissions, bool opened_at_name) noexcept
        : descriptor_(descriptor),
          identity_(identity),
          permissions_(permissions),
          data_(first_size != 0 ? first_bytes : nullptr),
          bytes_size_(first_size),
          leading_size_(first_size),
          opened_at_name_(opened_at_name),
          placed_(placed) {}

private:
    struct with_first_bytes;
    // From a block the thread keeps (thread_kept_block_allocator).
    static std::shared_ptr<with_first_bytes> make_with_first_bytes(int descriptor, image_file_identity const& identity,
                                                                   image_file_permissions const& permissions,
                                                                   bool opened_at_name);
    // A regular file of which its first bytes are read, and held beside it.
    static std::shared_ptr<probed_image_file const> read_first_bytes_beside(int descriptor,
                                                                           image_file_identity const& identity,
                                                                           image_file_permissions const& permissions,
                                                                           bool opened_at_name);

    // Reads the rest of a file read whole, once.
    void read_rest() const noexcept;

    int descriptor_;
    image_file_identity identity_;
    image_file_permissions permissions_;
    // The whole file, when it is read whole (its first bytes until the rest
    // is read), or else its first bytes (none when they could not be read),
    // at data_; owned here unless the owner of this keeps them beside it.
    std::unique_ptr<std::byte[]> bytes_;
    std::byte* data_ = nullptr;
    // Changed only by read_rest, before whole_ is set.
    mutable std::uint64_t bytes_size_ = 0;
    std::uint64_t leading_size_ = 0;
    bool read_whole_ = false;
    mutable std::atomic<bool> whole_{false};
    mutable std::once_flag rest_read_;
    // Why the rest could not be read; 0 when it was.
    mutable int rest_error_ = 0;
    int leading_error_ = 0;
    bool regular_ = true;
    bool opened_at_name_ = false;
    // Formats may open one probe on several threads at once.
    mutable std::atomic<bool> taken_{false};
    placed_file_values placed_;
    mutable std::atomic<bool> placed_taken_{false};
};

// The probe a read-format selector makes and hands to its formats, with the
// file it opened. The probe holds nothing open: it lends this file to the
// format that opens it (take_probed_file), and its copies lend nothing. The
// file is closed when this goes and the readers made on it are gone.
// Neither copied nor moved, since its probe lends the file by address.
class opened_image_file_probe {
public:
    // A file that is to be replaced rather than read is not to be read
    // whole, and is opened at its name: a link at the path's last component
    // is followed only once the open found one there. Of such a file, the
    // leading bytes are read only where asked: the writers need its status
    // alone.
    explicit opened_image_file_probe(std::string path, bool to_be_read = true, bool read_leading_bytes = true);
    // A probe of a file to be read that places its values where the
    // thread's current read names a place for the path (adopt), if
    // may_place answers true for the path's extension.
    template <typename extension_filter>
    opened_image_file_probe(std::string path, extension_filter const& may_place) {
        name(std::move(path));
        file_value_placement const* placement = find_file_value_placement(probe_.get_path());
        if (placement != nullptr && !may_place(probe_.get_extension())) placement = nullptr;
        open_to_read(placement);
    }
    // A probe of the path that lends the given file, and scores its
    // leading bytes.
    opened_image_file_probe(std::string path, std::shared_ptr<probed_image_file const> file);
    opened_image_file_probe(opened_image_file_probe const&) = delete;
    opened_image_file_probe& operator=(opened_image_file_probe const&) = delete;

    image_file_probe const& get() const noexcept { return probe_; }
    std::shared_ptr<probed_image_file const> const& get_file() const noexcept { return file_; }

private:
    // The path and its extension, and the file the probe lends.
    void name(std::string path);
    void open_to_read(file_value_placement const* placement);

    std::shared_ptr<probed_image_file const> file_;
    image_file_probe probe_;
};

// The file a probe lends; null when it lends none.
std::shared_ptr<probed_image_file const> const& get_probed_file(image_file_probe const& probe) noexcept;

// The file behind the probe, taken by the caller to read it through; the
// path is opened anew where the probe lends no file (a probe made by its
// public constructor, a copy, or one of a file whose status could not be had).
// Null, with errno set, when that open fails.
std::shared_ptr<probed_image_file const> take_probed_file(image_file_probe const& probe);

// Whether the path still names the file the probe opened (the same device
// and inode): true as well when the probe lends no file or a format took its
// descriptor, as there is then nothing another open could have mixed in.
bool is_probed_file_in_place(image_file_probe const& probe);

}  // namespace nurvel
