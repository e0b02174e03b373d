#pragma once
// A directory of scratch files shared by every thread and process of a
// machine under one size limit. Each file is named after the identity of the
// layout it holds ("%016llx.nurvel-scratch"); room is made by removing the
// other files, oldest last-write time first. Threads of a process are
// serialised by one process-wide mutex, processes by a record lock on the
// file "nurvel-scratch.lock" in the directory. Internal.

#include <cstdint>
#include <memory>
#include <string>

#include <nurvel/image_scratch.hpp>

namespace nurvel {

class image_scratch_directory {
public:
    static constexpr char const* entry_extension = ".nurvel-scratch";
    static constexpr char const* lock_file_name = "nurvel-scratch.lock";

    // Creates the directory and its missing parents.
    image_scratch_directory(std::string path, std::uint64_t maximum_size);

    std::string get_entry_path(std::uint64_t identity) const;

    // The storage of the identity's entry file, size bytes long and holding
    // the identity, after removing other entry files until they leave room
    // for it; null when they can't, with granted telling how much they
    // leave. An entry file that no process maps and that holds another
    // identity, or is cut short, is emptied first.
    std::shared_ptr<image_scratch_storage> try_create_storage(std::uint64_t identity, std::uint64_t size,
                                                              std::uint64_t& granted);

    std::string const& get_path() const noexcept { return path_; }
    std::uint64_t get_maximum_size() const noexcept { return maximum_size_; }

private:
    std::string path_;
    std::uint64_t maximum_size_;
};

}  // namespace nurvel
