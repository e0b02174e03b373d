/*
 * Puts a scratch between callers and a provider of file readers, and fills that scratch ahead of
 * use. A reader acquired here pairs the scratch's entry for the key with the backing reader, so
 * that reads go to the entry first. The prefetch makes one task for each group whose key has an
 * entry and hands them to the executor; each task opens its file when it runs and loads its runs
 * into the entry. Tasks share ownership of entry and provider and copy key and indices, so the
 * grouping need not outlive the call.
 */
#include <nurvel/scratch_image_reader_provider.hpp>

#include <stdexcept>
#include <utility>
#include <vector>

#include <nurvel/image_location.hpp>

#include "io/file_value_placement.hpp"
#include "io/image_location_plan.hpp"
#include "scratch/image_scratch_layout.hpp"
#include "scratch/scratch_image_reader.hpp"

namespace nurvel {
namespace {

std::shared_ptr<image_reader_provider> check_backing(std::shared_ptr<image_reader_provider> backing,
                                                     std::shared_ptr<image_scratch> const& scratch) {
    // The scratch is seen by reference before the constructor moves it into scratch_, so backing_
    // must be initialized first; the other way round, a valid scratch would look null here.
    if (backing == nullptr)
        throw std::invalid_argument("scratch_image_reader_provider: The backing provider must not be null.");
    if (scratch == nullptr) throw std::invalid_argument("scratch_image_reader_provider: The scratch must not be null.");
    return backing;
}

// Loads every run of one file that its group names.
class scratch_prefetch_task final : public task {
public:
    scratch_prefetch_task(std::string key, std::vector<std::uint64_t> indices, bool whole,
                          std::shared_ptr<image_scratch_entry> entry, std::shared_ptr<image_reader_provider> provider)
        : key_(std::move(key)),
          indices_(std::move(indices)),
          whole_(whole),
          entry_(std::move(entry)),
          provider_(std::move(provider)) {}

    void run() override {
        std::shared_ptr<image_reader> const reader = acquire_scratch_reader(*provider_, key_, "prefetch_scratch_async");
        image_descriptor const& descriptor = reader->get_descriptor();
        if (whole_) {
            entry_->load(*reader, make_location_plan(descriptor, image_location(key_, image_location::no_stack_index)));
            return;
        }
        // Only the file side matters: the plan goes to load alone.
        auto const extents = descriptor.get_extents();
        std::uint64_t const rank = extents.size();
        // Without a leading axis there is nothing to index, and rank - 1 below would wrap.
        if (rank == 0) return;
        // One region is a single index of the first axis. For a file of extents 100, 64, 64 and
        // the indices 3 and 7, the shape is 64 by 64 and the file offsets are (3, 0, 0) and (7, 0,
        // 0).
        image_transfer_plan plan(
            image_transfer_shape(std::vector<std::uint64_t>(extents.begin() + 1, extents.end()), rank, rank - 1));
        plan.reserve(indices_.size());
        std::vector<std::uint64_t> file_offset(static_cast<std::size_t>(rank), 0);
        std::vector<std::uint64_t> const array_offset(static_cast<std::size_t>(rank - 1), 0);
        for (std::uint64_t const index : indices_) {
            file_offset[0] = index;
            plan.add(file_offset, array_offset);
        }
        entry_->load(*reader, plan);
    }

private:
    std::string key_;
    std::vector<std::uint64_t> indices_;
    // When set, indices_ is not looked at.
    bool whole_;
    std::shared_ptr<image_scratch_entry> entry_;
    std::shared_ptr<image_reader_provider> provider_;
};

}  // namespace

scratch_image_reader_provider::scratch_image_reader_provider(std::shared_ptr<image_reader_provider> backing,
                                                             std::shared_ptr<image_scratch> scratch)
    : backing_(check_backing(std::move(backing), scratch)), scratch_(std::move(scratch)) {}

scratch_image_reader_provider::~scratch_image_reader_provider() = default;

std::shared_ptr<image_reader> scratch_image_reader_provider::acquire(std::string const& key) {
    std::shared_ptr<image_reader> reader;
    {
        // The values come from the scratch, or are loaded into it: none is
        // placed in the caller's array at the open.
        file_value_placement_scope const withheld(key, file_value_place{});
        reader = backing_->acquire(key);
    }
    std::shared_ptr<image_scratch_entry> entry = scratch_->find(key);
    // Nothing to read through when the backing provider has no reader.
    if (entry == nullptr || reader == nullptr) return reader;
    // The provider goes along so that the reader can acquire the file anew once another has
    // replaced it at the key.
    return std::make_shared<scratch_image_reader>(std::move(entry), std::move(reader), backing_);
}

std::shared_ptr<completion> prefetch_scratch_async(image_scratch& scratch,
                                                   std::shared_ptr<image_reader_provider> provider,
                                                   executor& work_executor, image_location_grouping const& grouping) {
    if (provider == nullptr)
        throw std::invalid_argument("prefetch_scratch_async: The reader provider must not be null.");
    // Loading a run through a reader of the same scratch would wait for the
    // run's own lock; the files are read through the provider behind it.
    while (auto const* wrapper = dynamic_cast<scratch_image_reader_provider const*>(provider.get())) {
        // Unwrapping ends at the first provider that is not a wrapper of this scratch. A wrapper
        // of it further down is left in place: its reader notices that the entry is being loaded
        // on this thread and reads from its backing reader.
        if (wrapper->get_scratch().get() != &scratch) break;
        provider = wrapper->get_backing_provider();
    }

    std::vector<std::unique_ptr<task>> tasks;
    for (std::uint64_t g = 0; g < grouping.get_group_count(); ++g) {
        auto const group = grouping.get_group(g);
        std::shared_ptr<image_scratch_entry> entry = scratch.find(group.get_key());
        // A key without an entry has nowhere to load to and gets no task: three groups of which
        // one has no entry make two tasks.
        if (entry == nullptr) continue;
        auto const indices = group.get_indices();
        tasks.push_back(std::make_unique<scratch_prefetch_task>(
            group.get_key(), std::vector<std::uint64_t>(indices.begin(), indices.end()), group.is_whole(),
            std::move(entry), provider));
    }
    // The completion needs the final number of tasks before the first is submitted, since a task
    // may finish while others are still being handed over; hence the two loops.
    auto const done = std::make_shared<counting_completion>(tasks.size());
    for (auto& prefetch : tasks) work_executor.submit(std::move(prefetch), done);
    return done;
}

}  // namespace nurvel
