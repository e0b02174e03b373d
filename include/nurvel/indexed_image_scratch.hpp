#pragma once
// The library's scratch: the images of a set of locations laid out one file
// after the other in a storage, loaded in runs of consecutive stack indices,
// in host memory, in a mapped file that a later process can reopen, or in a
// size-limited directory of such files shared by the processes of a machine.

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include <nurvel/export.hpp>
#include <nurvel/image_location_grouping.hpp>
#include <nurvel/image_reader.hpp>
#include <nurvel/image_scratch.hpp>

namespace nurvel {

class indexed_image_scratch_entry;

enum class image_scratch_open_mode : std::int32_t {
    // Every run starts unheld.
    create = 0,
    // A run starts held when its stored stamp names the file that the
    // source's reader has open, and the path still names that file; a
    // storage laid out for other images holds nothing.
    open = 1,
};

class NURVEL_API indexed_image_scratch final : public image_scratch {
public:
    // Lays out one entry per group, in group order, until the storage is
    // full; the grouping and the provider are used during construction only.
    indexed_image_scratch(image_location_grouping const& grouping, image_reader_provider& provider,
                          std::shared_ptr<image_scratch_storage> storage, std::uint64_t run_length,
                          image_scratch_open_mode mode);
    indexed_image_scratch(indexed_image_scratch const&) = delete;
    indexed_image_scratch& operator=(indexed_image_scratch const&) = delete;
    ~indexed_image_scratch() override;

    // Needs no lock: the entries do not change after construction.
    std::shared_ptr<image_scratch_entry> find(std::string const& key) override;

private:
    std::unordered_map<std::string, std::shared_ptr<indexed_image_scratch_entry>> entries_;
};

// In host memory, holding as much of the grouping as the maximum size allows.
NURVEL_API std::shared_ptr<indexed_image_scratch> create_host_image_scratch(image_location_grouping const& grouping,
                                                                            image_reader_provider& provider,
                                                                            std::uint64_t run_length,
                                                                            std::uint64_t maximum_size);

// In the file at the path; runs held there before, of source files not
// changed since, stay held. Processes that map the file at once share its
// runs. A file that held other images is overwritten, with a warning in the
// log; while another scratch maps it, it is refused instead. A symbolic
// link at the path is refused, not followed.
NURVEL_API std::shared_ptr<indexed_image_scratch> create_mapped_file_image_scratch(
    image_location_grouping const& grouping, image_reader_provider& provider, std::string const& path,
    std::uint64_t run_length, std::uint64_t maximum_size);

// In a file of the directory named by what it holds, so that every process
// asking for the same images shares it; the oldest other files of the
// directory are removed to keep it within the maximum size, and the scratch
// holds less when they can't be.
NURVEL_API std::shared_ptr<indexed_image_scratch> create_directory_image_scratch(
    image_location_grouping const& grouping, image_reader_provider& provider, std::string const& directory,
    std::uint64_t run_length, std::uint64_t maximum_size);

}  // namespace nurvel
