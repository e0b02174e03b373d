/*
 * Builds scratches that hold chosen images of several files in one storage: host memory, a file at
 * a given path, or a file in a directory. Each create function first plans a layout to learn the
 * size and the identity, then hands a storage to the constructor. The constructor repeats the
 * additions over the real storage, makes an entry per file, and compares the word at offset 0 with
 * its own identity to decide whether the runs already there are kept or cleared. The entries share
 * ownership of the storage, and lookups then go by key.
 */
#include <nurvel/indexed_image_scratch.hpp>

#include <nurvel/exceptions.hpp>

#include <cstring>
#include <span>
#include <stdexcept>
#include <utility>
#include <vector>

#include "core/message_facts.hpp"
#include "io/opened_image_file_identity.hpp"
#include "scratch/image_scratch_directory.hpp"
#include "scratch/image_scratch_file_stamp.hpp"
#include "scratch/image_scratch_layout.hpp"
#include "scratch/indexed_image_scratch_entry.hpp"
#include "core/logger.hpp"
#include "scratch/mapped_file_image_scratch_storage.hpp"

namespace nurvel {
namespace {

// Slots are divided into runs of this length, so 0 has to be refused before a layout is made.
std::uint64_t check_run_length(std::uint64_t run_length) {
    if (run_length == 0) throw std::invalid_argument("indexed_image_scratch: A run must span at least one index.");
    return run_length;
}

// A plan without entries still uses 8 bytes for the identity, so emptiness is told by the entry
// count and not by the size.
image_scratch_layout plan_something_to_hold(image_location_grouping const& grouping, image_reader_provider& provider,
                                            std::uint64_t run_length, std::uint64_t maximum_size) {
    image_scratch_layout layout = plan_image_scratch_layout(grouping, provider, run_length, maximum_size);
    if (layout.get_entry_count() == 0)
        throw std::invalid_argument(
            "indexed_image_scratch: There is nothing to hold. The locations name no image, or the maximum size has "
            "no room for one.");
    return layout;
}

// The reader of a source, the stamp of the file it reads, and that of what
// the key names once the reader is had.
struct stamped_source {
    std::shared_ptr<image_reader> reader;
    std::uint64_t stamp;
    std::uint64_t current;
};

stamped_source acquire_stamped_source(image_reader_provider& provider, std::string const& key) {
    // A reader that can't tell which file it reads is taken to read the one
    // the path named all the while it was acquired; where the path changed
    // meanwhile, its file is unknown and nothing it loads is shared.
    std::uint64_t const before = get_image_scratch_file_stamp(key);
    std::shared_ptr<image_reader> reader = acquire_scratch_reader(provider, key, "indexed_image_scratch");
    call_image_scratch_stamp_hook(key);
    std::uint64_t const current = get_image_scratch_file_stamp(key);
    image_file_identity const* const opened = find_opened_file_identity(*reader);
    // With an opened identity the stamp is that of the file actually open, even if the key names
    // another by now. Without one, 0x50000 before and after gives 0x50000, while 0x50000 before
    // and 0x70000 after gives 0, under which an entry serves only the runs it loaded itself.
    std::uint64_t const stamp =
        opened != nullptr ? get_image_scratch_file_stamp(*opened) : before == current ? current : 0;
    return {std::move(reader), stamp, current};
}

// The storage must have at least 8 bytes, which the constructor checks first. The word is in the
// host's byte order, as the constructor writes it.
std::uint64_t read_identity(image_scratch_storage const& storage) noexcept {
    std::uint64_t identity;
    std::memcpy(&identity, storage.get_data(), sizeof identity);
    return identity;
}

}  // namespace

// In open mode no flag is cleared and no identity written until the identities have been compared
// and, where they differ on a shared file, the file is held alone. In create mode the entries
// clear their flags as they are made.
indexed_image_scratch::indexed_image_scratch(image_location_grouping const& grouping, image_reader_provider& provider,
                                             std::shared_ptr<image_scratch_storage> storage, std::uint64_t run_length,
                                             image_scratch_open_mode mode) {
    if (storage == nullptr) throw std::invalid_argument("indexed_image_scratch: The storage must not be null.");
    image_scratch_storage const& view = *storage;
    auto const address = reinterpret_cast<std::uintptr_t>(view.get_data());
    // Flags lie at multiples of 8 from the storage's start and are accessed atomically, so the
    // start itself has to be a multiple of 8.
    if (address % 8 != 0)
        throw std::invalid_argument("indexed_image_scratch: The storage is not aligned for 64-bit integers.");
    std::uint64_t const size = view.get_size();
    if (size < 8) throw std::invalid_argument("indexed_image_scratch: The storage has no room for a scratch.");
    check_run_length(run_length);

    // The create functions ask for a storage of the plan's used bytes, so with its size as the
    // limit the additions below arrive at the planned layout, as long as the files have not
    // changed in between.
    image_scratch_layout layout(size, run_length);
    // The runs of a scratch file are shared with whoever else maps it.
    scratch_file_range_lock const* const file_lock = find_scratch_file_range_lock(view);
    // The pointer leads to the lock but the ownership is that of the storage, so an entry that
    // outlives the scratch keeps its lock alive.
    std::shared_ptr<scratch_file_range_lock const> const shared_lock =
        file_lock == nullptr ? nullptr : std::shared_ptr<scratch_file_range_lock const>(storage, file_lock);
    scratch_file_write_back const* const write_back = find_scratch_file_write_back(view);
    std::shared_ptr<scratch_file_write_back const> const shared_write_back =
        write_back == nullptr ? nullptr : std::shared_ptr<scratch_file_write_back const>(storage, write_back);
    std::vector<std::shared_ptr<indexed_image_scratch_entry>> made;
    std::vector<std::uint64_t> currents;
    std::span<std::byte> const memory(reinterpret_cast<std::byte*>(storage->get_data()),
                                      static_cast<std::size_t>(size));
    // The order counts: each addition feeds the identity and moves the offsets of those after it.
    for (std::uint64_t g = 0; g < grouping.get_group_count(); ++g) {
        auto const group = grouping.get_group(g);
        std::string const& key = group.get_key();
        stamped_source const source = acquire_stamped_source(provider, key);
        image_descriptor const& descriptor = source.reader->get_descriptor();
        std::vector<std::uint64_t> indices = get_group_indices(group, descriptor, get_slot_limit(size, descriptor));
        std::uint64_t image_bytes = 0;
        // Files that contribute no bytes are passed over without ending the loop. An image too big
        // to count in 64 bits is not: get_image_bytes returns false and the file goes on to
        // layout.add.
        if (indices.empty() || (get_image_bytes(descriptor, image_bytes) && image_bytes == 0)) continue;
        std::uint64_t const element_size = get_size(descriptor.get_data_type());
        // Values lie at multiples of the element size from the start, so the start needs that
        // alignment too: with 16-byte elements, a start at 4104 passes the check for 8 but leaves
        // a remainder of 8 here.
        if (element_size != 0 && address % element_size != 0)
            throw std::invalid_argument(
                display_path(key) +
                ": indexed_image_scratch: The storage is not aligned for the data type of the file.");

        std::uint64_t const wanted = indices.size();
        std::uint64_t const added = layout.add(key, descriptor, indices.data(), wanted);
        // Once a file finds no room the loop ends, so a smaller file later in the order is not
        // tried.
        if (added == 0) break;
        // With 100 indices wanted and 60 added, the entry keeps the 60 lowest, and the loop ends
        // after it.
        indices.resize(static_cast<std::size_t>(added));

        // The layout describes just the file added last, so both arrays are made before the next
        // addition.
        array flags(memory, storage, layout.get_flags_descriptor());
        array values(memory, storage, layout.get_values_descriptor());
        auto entry = std::make_shared<indexed_image_scratch_entry>(key, std::move(indices), std::move(values),
                                                                   std::move(flags), source.stamp, run_length,
                                                                   mode == image_scratch_open_mode::open, shared_lock,
                                                                   shared_write_back);
        made.push_back(entry);
        currents.push_back(source.current);
        entries_.try_emplace(key, std::move(entry));
        if (added < wanted) break;
    }

    // A scratch file that holds the identity already may be mapped by others
    // that read it: it is left as it is, but for the runs of replaced files.
    // One that holds another is laid out anew only where no one else maps
    // it: a source replaced since the file was opened for the layout it holds
    // gives another layout here, whose flags and values would lie over the
    // runs the others serve.
    std::uint64_t const identity = layout.get_identity();
    bool const same_layout = read_identity(view) == identity;
    // Stays false in create mode even for a matching identity, since the entries' flags were
    // cleared when they were made.
    bool const laid_out = mode == image_scratch_open_mode::open && same_layout;
    bool const held_alone = !same_layout && file_lock != nullptr;
    if (held_alone && !try_hold_scratch_file_alone(*file_lock, "indexed_image_scratch"))
        throw image_file_error(display_path(file_lock->get_path()) +
                               ": indexed_image_scratch: The file is in use by a scratch of another layout.");
    // The bytes where the flags now lie belonged to something else and could pass for held runs.
    if (mode == image_scratch_open_mode::open && !laid_out)
        for (auto const& entry : made) entry->reset();
    // On a shared file, an entry whose stamp differs from the current one becomes outdated here
    // and leaves all its regions to the file.
    for (std::size_t i = 0; i < made.size(); ++i) made[i]->take_source_stamp(currents[i], laid_out);
    // Written after the flags are cleared, so that the identity does not vouch for leftover bytes
    // as flags.
    if (!laid_out) std::memcpy(storage->get_data(), &identity, sizeof identity);
    // Nothing since the hold was taken throws, so it is not left in place by an exception. Keep it
    // so when adding steps.
    if (held_alone) share_scratch_file_again(*file_lock, "indexed_image_scratch");
}

indexed_image_scratch::~indexed_image_scratch() = default;

// Null also for a key of the grouping that was passed over or found no room.
std::shared_ptr<image_scratch_entry> indexed_image_scratch::find(std::string const& key) {
    auto const found = entries_.find(key);
    if (found == entries_.end()) return nullptr;
    return found->second;
}

std::shared_ptr<indexed_image_scratch> create_host_image_scratch(image_location_grouping const& grouping,
                                                                 image_reader_provider& provider,
                                                                 std::uint64_t run_length, std::uint64_t maximum_size) {
    check_run_length(run_length);
    image_scratch_layout const layout = plan_something_to_hold(grouping, provider, run_length, maximum_size);
    return std::make_shared<indexed_image_scratch>(grouping, provider,
                                                   create_host_image_scratch_storage(layout.get_used()), run_length,
                                                   image_scratch_open_mode::create);
}

std::shared_ptr<indexed_image_scratch> create_mapped_file_image_scratch(image_location_grouping const& grouping,
                                                                        image_reader_provider& provider,
                                                                        std::string const& path,
                                                                        std::uint64_t run_length,
                                                                        std::uint64_t maximum_size) {
    check_run_length(run_length);
    image_scratch_layout const layout = plan_something_to_hold(grouping, provider, run_length, maximum_size);
    // A file that others map must hold this layout already; one that no one
    // maps and that holds another (or is cut short) is laid out anew.
    std::uint64_t const identity = layout.get_identity();
    scratch_file_previous previous;
    std::shared_ptr<image_scratch_storage> storage = create_mapped_file_image_scratch_storage(
        path, layout.get_used(), scratch_file_origin::caller, &identity, previous);
    // A previous identity of 0 counts as nothing to overwrite and gives no warning.
    if (previous.identity != 0 && previous.identity != identity)
        get_logger().log(spdlog::source_loc{__FILE__, __LINE__, SPDLOG_FUNCTION}, spdlog::level::warn,
                         "The scratch file {} holds something other than the images it is asked for, and is "
                         "overwritten.",
                         display_path(path));
    return std::make_shared<indexed_image_scratch>(grouping, provider, std::move(storage), run_length,
                                                   image_scratch_open_mode::open);
}

std::shared_ptr<indexed_image_scratch> create_directory_image_scratch(image_location_grouping const& grouping,
                                                                      image_reader_provider& provider,
                                                                      std::string const& directory,
                                                                      std::uint64_t run_length,
                                                                      std::uint64_t maximum_size) {
    check_run_length(run_length);
    image_scratch_directory scratch_directory(directory, maximum_size);
    std::uint64_t maximum = maximum_size;
    // Ends with a storage or with the exception of plan_something_to_hold. If a plan of 900 bytes
    // is refused with 600 granted, the next plan takes at most 600; it holds fewer slots, so its
    // identity is computed anew. Once the grant has no room for an image, the plan throws.
    while (true) {
        image_scratch_layout const layout = plan_something_to_hold(grouping, provider, run_length, maximum);
        std::uint64_t granted = 0;
        std::shared_ptr<image_scratch_storage> storage =
            scratch_directory.try_create_storage(layout.get_identity(), layout.get_used(), granted);
        if (storage != nullptr)
            return std::make_shared<indexed_image_scratch>(grouping, provider, std::move(storage), run_length,
                                                           image_scratch_open_mode::open);
        // Each refusal grants less than was asked, so each plan is smaller.
        maximum = granted;
    }
}

}  // namespace nurvel
