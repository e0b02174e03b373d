#pragma once
// The entry of one file in an indexed scratch: the stack indices it has
// slots for, which runs of slots it holds, and the values and run flags that
// it keeps in the scratch's storage. Internal.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include <nurvel/array.hpp>
#include <nurvel/image_reader.hpp>
#include <nurvel/image_scratch.hpp>
#include <nurvel/image_transfer_plan.hpp>

namespace nurvel {

// Whether the calling thread is inside a load of the entry: a reader over
// the entry that is asked to read then is what the load reads through.
bool is_loading_on_this_thread(image_scratch_entry const& entry) noexcept;

class indexed_image_scratch_entry final : public image_scratch_entry {
public:
    // Slot s holds the image of indices[s]. The values have one slot per
    // index along their first axis, in the file's own type; the flags are one
    // uint64 per run of run_length slots. Opening keeps the runs whose flag
    // is the file stamp (never 0); otherwise every flag is cleared.
    indexed_image_scratch_entry(std::vector<std::uint64_t> indices, array values, array flags, std::uint64_t file_stamp,
                                std::uint64_t run_length, bool open);
    indexed_image_scratch_entry(indexed_image_scratch_entry const&) = delete;
    indexed_image_scratch_entry& operator=(indexed_image_scratch_entry const&) = delete;
    ~indexed_image_scratch_entry() override;

    // Takes no lock.
    image_transfer_plan read(array_ref destination, image_transfer_plan const& plan) override;
    // Loads one missing run at a time under the entry's lock; a reader other
    // than a scratch reader that reads through this same entry is refused
    // rather than waited on.
    void load(image_reader const& reader, image_transfer_plan const& plan) override;

    // Makes every run unheld.
    void reset() noexcept;
    image_transfer_plan make_run_plan(std::uint64_t run) const;
    void load_run(image_reader const& reader, std::uint64_t run);

    std::uint64_t get_run_count() const noexcept { return run_count_; }
    bool is_held(std::uint64_t run) const noexcept { return held_[run].load(std::memory_order_acquire) != 0; }

private:
    // The slots lo to hi - 1 that hold the indices first to first + count - 1
    // of the file, as far as the entry has them.
    void find_slots(std::uint64_t first, std::uint64_t count, std::uint64_t& lo, std::uint64_t& hi) const noexcept;
    // Whether the slots from slot on hold the indices first to first +
    // count - 1, all of their runs held.
    bool find_held_slot(std::uint64_t first, std::uint64_t count, std::uint64_t& slot) const noexcept;
    std::uint64_t* get_flag(std::uint64_t run) const noexcept;
    void check_run(std::uint64_t run) const;

    std::vector<std::uint64_t> indices_;
    std::uint64_t run_length_;
    std::uint64_t run_count_;
    // Read without the lock: set with release ordering once a run's values
    // and flag are stored.
    std::unique_ptr<std::atomic<std::uint8_t>[]> held_;
    array values_;
    array flags_;
    std::uint64_t file_stamp_;
    std::mutex mutex_;
};

}  // namespace nurvel
