#include <nurvel/executor_image_loader.hpp>

#include <memory>
#include <utility>

#include "async/file_transfer_task.hpp"
#include "formats/memory_mapping/mapped_page_dropping_read.hpp"

namespace nurvel {
namespace {

// Each task reads the regions of one file into the array that every task of
// one load shares.
struct file_reading {
    using held_array = array;
    using array_view = array_ref;
    using provider = image_reader_provider;
    using handle = image_reader;
    static constexpr char const* null_provider = "executor_image_loader: The reader provider must not be null.";
    static constexpr char const* null_executor = "executor_image_loader: The executor must not be null.";
    static constexpr char const* null_sanitizer = "executor_image_loader: The sanitizer must not be null.";
    static constexpr char const* no_handle = ": executor_image_loader: The provider handed out no reader.";
    static constexpr char const* moved = "read from";
    // Readers may read on several threads at once: the regions of a file
    // may be shared out among several tasks.
    static constexpr bool shares_files = true;

    static void transfer(image_reader const& reader, array_ref destination, image_transfer_plan const& plan) {
        reader.read(destination, plan);
    }
    // Of a reader that the load alone holds: no read after the load's
    // needs the pages these regions leave mapped.
    static void transfer_dropping(image_reader const& reader, array_ref destination, image_transfer_plan const& plan) {
        read_dropping_mapped_pages(reader, destination, plan);
    }
    // A file read whole into its element may be read there at the open.
    static std::optional<file_value_place> find_place(image_reader_provider const&, array_ref destination,
                                                      image_transfer_plan const& plan) noexcept {
        return find_region_place(destination.get_descriptor(), destination.get_data(), plan);
    }
};

}  // namespace

executor_image_loader::executor_image_loader(std::shared_ptr<image_reader_provider> provider,
                                             std::shared_ptr<executor> executor)
    : provider_(checked_file_transfer_provider<file_reading>(std::move(provider), executor)),
      executor_(std::move(executor)) {}

executor_image_loader::~executor_image_loader() = default;

std::shared_ptr<completion> executor_image_loader::load(
    array destination, image_transaction_plan const& plan,
    std::shared_ptr<image_transfer_sanitizer const> sanitizer) const {
    return submit_file_transfer_tasks<file_reading>(std::move(destination), plan, std::move(sanitizer), provider_,
                                                    *executor_);
}

}  // namespace nurvel
