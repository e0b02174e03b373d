#pragma once
// The mapped-file scratch storage, and how the processes that map one
// scratch file at once agree on it. Every storage holds a shared lock on the
// file's identity word for its life; opening the file takes turns, and only
// an opener that finds no other storage on the file sizes it or, when it is
// told the identity of the layout to hold, lays it out anew. Another opener
// takes the file as it is, if it is of the size (and identity) it asks for,
// and is refused otherwise: the others hold their runs at the places that
// size and identity give. Internal.

#include <cstdint>
#include <memory>
#include <string>

#include <nurvel/image_scratch.hpp>

#include "scratch/scratch_file_range_lock.hpp"
#include "scratch/scratch_file_write_back.hpp"

namespace nurvel {

// Who named the file. Neither is followed through a symbolic link at its
// last component. An entry of a scratch directory lies where others can
// write and may have been planted: it is used only when it is a regular file
// of its own, not one more name of a file that lives elsewhere either.
enum class scratch_file_origin { caller, shared_directory };

// What the file held when it was opened: its size (0 for a file that was
// created) and its first 8 bytes (0 when it was shorter).
struct scratch_file_previous {
    std::uint64_t size = 0;
    std::uint64_t identity = 0;
};

class scratch_folder;

// As create_mapped_file_image_scratch_storage, over the file of the name in
// the folder, which the path names in messages. Only a file of the user's
// own is mapped (scratch_folder::find_foreign_cause); a file made is of mode
// 0600. An entry of a directory has its last-write time set to now through
// the open file once it is mapped. Given an identity, a file
// that no other storage maps and that is shorter than the size or holds
// another identity is emptied and given that identity, so that none of its
// runs is held; while others map it, it must hold that identity already.
std::shared_ptr<image_scratch_storage> create_mapped_file_image_scratch_storage(
    scratch_folder const& folder, std::string const& name, std::string const& path, std::uint64_t size,
    scratch_file_origin origin, std::uint64_t const* identity, scratch_file_previous& previous);

// The same in the folder that holds the path.
std::shared_ptr<image_scratch_storage> create_mapped_file_image_scratch_storage(std::string const& path,
                                                                                std::uint64_t size,
                                                                                scratch_file_origin origin,
                                                                                std::uint64_t const* identity,
                                                                                scratch_file_previous& previous);

// The locks on the file of a mapped-file storage; null for any other storage,
// whose bytes no other process sees.
scratch_file_range_lock const* find_scratch_file_range_lock(image_scratch_storage const& storage) noexcept;

// How the values written through a mapped-file storage reach its file; null
// for any other storage.
scratch_file_write_back const* find_scratch_file_write_back(image_scratch_storage const& storage) noexcept;

// Whether no other storage maps the file of the lock, which holds the
// identity word shared: it is then held exclusively, so that the file can be
// laid out anew, until share_scratch_file_again shares it again. Others that
// map the file keep their runs where the identity it holds puts them.
bool try_hold_scratch_file_alone(scratch_file_range_lock const& lock, char const* caller);
void share_scratch_file_again(scratch_file_range_lock const& lock, char const* caller);

}  // namespace nurvel
