#pragma once
// The entry of one file in an indexed scratch: the stack indices it has
// slots for, and the values and run flags that it keeps in the scratch's
// storage. The run flags say which runs it holds; in a scratch file, other
// processes (and other scratches over the same file) read and rewrite them
// too, so a read copies a run only while its flag stays what it was, and a
// load takes the run's flag over before it writes the run. Internal.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nurvel/array.hpp>
#include <nurvel/image_reader.hpp>
#include <nurvel/image_scratch.hpp>
#include <nurvel/image_transfer_plan.hpp>

#include "scratch/scratch_file_range_lock.hpp"
#include "scratch/scratch_file_write_back.hpp"

namespace nurvel {

// Whether the calling thread is inside a load of the entry: a reader over
// the entry that is asked to read then is what the load reads through.
bool is_loading_on_this_thread(image_scratch_entry const& entry) noexcept;

class indexed_image_scratch_entry final : public image_scratch_entry {
public:
    // Slot s holds the image of indices[s]. The values have one slot per
    // index along their first axis, in the file's own type; the flags are one
    // uint64 per run of run_length slots. A run is held when its flag names
    // the file stamp (never when the stamp is 0, but for runs this entry
    // loaded itself); opening keeps the flags, creating clears them. With
    // the locks of a scratch file, loads of one run exclude each other
    // across processes, and a run is loaded only through a reader of the
    // file the stamp names, and only while that file is still the one at
    // the key; once the entry finds the file replaced, it serves nothing
    // more, and withdraws from the scratch file the runs of every state but
    // the one at the key, so that what the file gives from then on is never
    // followed by older values, from this scratch or another over the file.
    // With a write-back, a run is flagged only once its values have reached
    // the scratch file; a run whose values did not stays unheld.
    indexed_image_scratch_entry(std::string key, std::vector<std::uint64_t> indices, array values, array flags,
                                std::uint64_t file_stamp, std::uint64_t run_length, bool open,
                                std::shared_ptr<scratch_file_range_lock const> file_lock,
                                std::shared_ptr<scratch_file_write_back const> write_back = nullptr);
    indexed_image_scratch_entry(indexed_image_scratch_entry const&) = delete;
    indexed_image_scratch_entry& operator=(indexed_image_scratch_entry const&) = delete;
    ~indexed_image_scratch_entry() override;

    // Takes no lock. A region whose runs were rewritten while it was copied
    // is copied again; one that keeps being rewritten is handed back,
    // its place in the destination perhaps written.
    image_transfer_plan read(array_ref destination, image_transfer_plan const& plan) override;
    // Loads one missing run at a time under the entry's lock; a reader other
    // than a scratch reader that reads through this same entry is refused
    // rather than waited on.
    void load(image_reader const& reader, image_transfer_plan const& plan) override;

    // Told the stamp of what the key names as the scratch is opened, taken
    // after the stamp the entry was made with: an entry whose file was
    // replaced by then serves and loads nothing. Where the flags lie in a
    // scratch file laid out for this scratch, the runs of other states of
    // the file are withdrawn.
    void take_source_stamp(std::uint64_t current, bool laid_out) noexcept;
    // Makes every run unheld.
    void reset() noexcept;
    image_transfer_plan make_run_plan(std::uint64_t run) const;
    void load_run(image_reader const& reader, std::uint64_t run);

    std::string const& get_key() const noexcept { return key_; }
    std::uint64_t get_run_count() const noexcept { return run_count_; }
    bool is_held(std::uint64_t run) const noexcept;

    // For tests: called on the reading thread just before and just after a
    // read copies what it found held, so that a test can rewrite runs in
    // between, as another process may.
    enum class copy_point { before, after };
    void set_copy_hook(std::function<void(copy_point)> hook) { copy_hook_ = std::move(hook); }

private:
    class observed_runs;

    // Copies what is held, adding the rest to left; notes the flags it finds,
    // unless seen is null (memory of this process alone).
    void copy_held(array_ref destination, image_transfer_plan const& plan, std::uint64_t rank, observed_runs* seen,
                   image_transfer_plan& left);
    // Copies what is held and stays unchanged while it is copied.
    void copy_unchanged(array_ref destination, image_transfer_plan const& plan, std::uint64_t rank,
                        image_transfer_plan& left);
    // The slots lo to hi - 1 that hold the indices first to first + count - 1
    // of the file, as far as the entry has them.
    void find_slots(std::uint64_t first, std::uint64_t count, std::uint64_t& lo, std::uint64_t& hi) const noexcept;
    // Whether the slots from slot on hold the indices first to first +
    // count - 1, all of their runs held; the flags of those runs are noted,
    // which past a few takes memory.
    bool find_held_slot(std::uint64_t first, std::uint64_t count, std::uint64_t& slot,
                        observed_runs* seen) const;
    bool is_held_word(std::uint64_t run, std::uint64_t word) const noexcept;
    // Whether the file at the key is still the one the stamp names; the
    // entry is outdated from the first time it is not.
    bool is_source_unchanged() noexcept;
    void make_outdated(std::uint64_t current) noexcept;
    // Makes unheld, in the scratch file, every run held or being loaded
    // under a stamp other than the one of the file at the key.
    void withdraw_runs_not_of(std::uint64_t current) noexcept;
    std::atomic_ref<std::uint64_t> get_flag(std::uint64_t run) const noexcept;
    std::uint64_t get_flag_offset(std::uint64_t run) const noexcept;
    void clear_flags() noexcept;
    void check_run(std::uint64_t run) const;

    std::string key_;
    std::vector<std::uint64_t> indices_;
    std::uint64_t run_length_;
    std::uint64_t run_count_;
    array values_;
    array flags_;
    // The flag of run r is flag_words_[r * flag_stride_], at byte
    // flag_offset_ + 8 * r * flag_stride_ of the storage.
    std::uint64_t* flag_words_ = nullptr;
    std::int64_t flag_stride_ = 0;
    std::uint64_t flag_offset_ = 0;
    std::uint64_t file_stamp_;
    // The stamp's bits in the flag of a run held under it.
    std::uint64_t held_stamp_bits_;
    // The flag that this entry's own last load of each run left, 0 for none:
    // what tells the runs it loaded under a stamp of 0.
    std::unique_ptr<std::atomic<std::uint64_t>[]> loaded_;
    std::shared_ptr<scratch_file_range_lock const> file_lock_;
    std::shared_ptr<scratch_file_write_back const> write_back_;
    std::atomic<bool> outdated_{false};
    std::mutex mutex_;
    std::function<void(copy_point)> copy_hook_;
};

}  // namespace nurvel
