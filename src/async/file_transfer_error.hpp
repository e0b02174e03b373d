#pragma once
// What a file's task in a load or save raises when the file fails it: the
// error it met, of the same type, with the file's key in front where the
// message lacks it and, where the task knows it, which element of the array,
// which stack image and what box were being moved, beside the file's
// extents. A batch of many files otherwise says what failed but not where.
// Internal.

#include <cstdint>
#include <exception>
#include <span>
#include <string>

#include <nurvel/image_transfer_plan.hpp>
#include <nurvel/image_transfer_sanitizer.hpp>

namespace nurvel {

// The task's view of the region that failed: the plan it belongs to and its
// number there, and the extents of the file it meets.
struct failed_transfer_region {
    image_transfer_plan const& plan;
    std::uint64_t region;
    std::span<std::uint64_t const> file_extents;
};

// "Element 3 of the array is read from 6@stack.mrcs (index 5) in a box of
// 64 by 64, and the file's extents are 10 by 32 by 32."; moved is "read from"
// or "written to".
std::string describe_failed_transfer_region(std::string const& key, failed_transfer_region const& where,
                                            char const* moved);

// The description of the first region of the plan that the sanitizer
// refuses on its own; empty where each one alone passes.
std::string describe_refused_region(image_transfer_sanitizer const& sanitizer, std::string const& key,
                                    image_transfer_plan const& plan, std::span<std::uint64_t const> file_extents,
                                    std::span<std::uint64_t const> array_extents, char const* moved);

// Rethrows the error being handled (call it in a catch block) with the key
// in front and the description, when not empty, after it. Errors of other
// types than the library's and the standard ones whose message is all they
// hold (a type of the caller's, std::system_error, std::bad_alloc) go on as
// they are.
[[noreturn]] void rethrow_naming_file(std::string const& key, std::string const& description);

}  // namespace nurvel
