#include <nurvel/executor_image_saver.hpp>

#include <cstdint>
#include <memory>
#include <span>
#include <utility>

#include "async/file_transfer_task.hpp"
#include "formats/memory_mapping/placing_image_writer.hpp"

namespace nurvel {
namespace {

// Whether the plans write every value of a file of these extents: one region
// at the file's origin as large as the file.
bool covers_whole_file(std::span<image_transfer_plan const> plans, std::span<std::uint64_t const> file_extents) {
    if (plans.size() != 1 || plans.front().get_region_count() != 1) return false;
    image_transfer_plan const& plan = plans.front();
    image_transfer_shape const& shape = plan.get_shape();
    std::uint64_t const rank = shape.get_file_rank();
    if (rank != file_extents.size()) return false;
    std::span<std::uint64_t const> const offset = plan.get_file_offset(0);
    for (std::uint64_t axis = 0; axis < rank; ++axis)
        if (offset[axis] != 0 || shape.get_extent(rank, axis) != file_extents[axis]) return false;
    return true;
}

// Each task writes the regions of one file from the array that every task of
// one save shares. It flushes only a file of the library's own that it wrote
// whole (finish); the writer provider decides when other files are done.
struct file_writing {
    using held_array = const_array;
    using array_view = const_array_ref;
    using provider = image_writer_provider;
    using handle = image_writer;
    static constexpr char const* null_provider = "executor_image_saver: The writer provider must not be null.";
    static constexpr char const* null_executor = "executor_image_saver: The executor must not be null.";
    static constexpr char const* null_sanitizer = "executor_image_saver: The sanitizer must not be null.";
    static constexpr char const* no_handle = ": executor_image_saver: The provider handed out no writer.";
    static constexpr char const* moved = "written to";

    static void transfer(image_writer& writer, const_array_ref source, image_transfer_plan const& plan) {
        writer.write(source, plan);
    }

    // A file that one task wrote whole gets nothing more from the batch: a
    // writer of the library's own, whoever handed it out, is flushed by the
    // task, which puts the file in place, so that the provider's flush does
    // not do it for every file on one thread, and the writer gives its
    // descriptors back, so that a batch of any size fits the process's
    // limit. Other writers are left to their providers.
    static void finish(image_writer_provider&, image_writer& writer, std::span<image_transfer_plan const> plans) {
        if (dynamic_cast<placing_image_writer*>(&writer) != nullptr &&
            covers_whole_file(plans, writer.get_descriptor().get_extents()))
            writer.flush();
    }
};

}  // namespace

executor_image_saver::executor_image_saver(std::shared_ptr<image_writer_provider> provider,
                                           std::shared_ptr<executor> executor)
    : provider_(checked_file_transfer_provider<file_writing>(std::move(provider), executor)),
      executor_(std::move(executor)) {}

executor_image_saver::~executor_image_saver() = default;

std::shared_ptr<completion> executor_image_saver::save(
    const_array source, image_transaction_plan const& plan,
    std::shared_ptr<image_transfer_sanitizer const> sanitizer) const {
    return submit_file_transfer_tasks<file_writing>(std::move(source), plan, std::move(sanitizer), provider_,
                                                    *executor_);
}

}  // namespace nurvel
