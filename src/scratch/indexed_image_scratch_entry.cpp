#include "scratch/indexed_image_scratch_entry.hpp"

#include <algorithm>
#include <functional>
#include <limits>
#include <optional>
#include <stdexcept>
#include <utility>

#include "core/array_memory.hpp"
#include "io/opened_image_file_identity.hpp"
#include "scratch/image_scratch_file_stamp.hpp"
#include "scratch/image_scratch_run_word.hpp"
#include "transfer/region_transfer.hpp"

namespace nurvel {
namespace {

// The entries that the current thread is loading a run of, innermost first.
// A reader that reads through the entry it is loading would wait for the
// entry's lock held by its own thread; the chain lets the scratch reader go
// to the file instead, and any other such reader be refused.
struct loading_frame {
    image_scratch_entry const* entry;
    loading_frame const* outer;
};

thread_local loading_frame const* innermost_loading = nullptr;

}  // namespace

bool is_loading_on_this_thread(image_scratch_entry const& entry) noexcept {
    for (loading_frame const* frame = innermost_loading; frame != nullptr; frame = frame->outer)
        if (frame->entry == &entry) return true;
    return false;
}

namespace {

class loading_guard {
public:
    explicit loading_guard(indexed_image_scratch_entry const* entry) : frame_{entry, innermost_loading} {
        if (is_loading_on_this_thread(*entry))
            throw std::invalid_argument(
                "indexed_image_scratch_entry::load: The reader reads through the entry that it loads.");
        innermost_loading = &frame_;
    }
    loading_guard(loading_guard const&) = delete;
    loading_guard& operator=(loading_guard const&) = delete;
    ~loading_guard() { innermost_loading = frame_.outer; }

private:
    loading_frame frame_;
};

std::uint64_t get_run_count_of(std::uint64_t slot_count, std::uint64_t run_length) noexcept {
    return slot_count == 0 ? 0 : (slot_count - 1) / run_length + 1;
}

std::uint64_t check_run_length(std::uint64_t run_length) {
    if (run_length == 0) throw std::invalid_argument("indexed_image_scratch_entry: A run must span at least one slot.");
    return run_length;
}

// Copies of a read that found their runs rewritten meanwhile before it gives
// the regions back to be read from the file. Each new copy needs another
// load to have come in between, and a run is loaded once per state of its
// source file, so a second copy rarely fails.
constexpr int read_attempts = 4;

constexpr char load_name[] = "indexed_image_scratch_entry::load";

}  // namespace

// The runs whose flags a read found held, and the flags it found, to be
// found again once it has copied them. Kept on the reader's stack for the
// plans of a few runs that most reads are.
class indexed_image_scratch_entry::observed_runs {
public:
    struct observation {
        std::uint64_t run;
        std::uint64_t flag;
    };

    // Whether the run is the last one noted, as the run of a region often is
    // that of the region before.
    bool is_last(std::uint64_t run) const noexcept { return count_ != 0 && last_run_ == run; }
    void add(std::uint64_t run, std::uint64_t flag) {
        if (count_ < inline_capacity)
            inline_[count_] = observation{run, flag};
        else
            spilled_.push_back(observation{run, flag});
        ++count_;
        last_run_ = run;
    }
    std::size_t size() const noexcept { return count_; }
    // Forgets what was added after the first count.
    void truncate(std::size_t count) {
        count_ = count;
        spilled_.resize(count_ > inline_capacity ? count_ - inline_capacity : 0);
        if (count_ != 0) last_run_ = at(count_ - 1).run;
    }
    observation const& at(std::size_t i) const noexcept {
        return i < inline_capacity ? inline_[i] : spilled_[i - inline_capacity];
    }

private:
    static constexpr std::size_t inline_capacity = 32;
    observation inline_[inline_capacity];
    std::vector<observation> spilled_;
    std::size_t count_ = 0;
    std::uint64_t last_run_ = 0;
};

indexed_image_scratch_entry::indexed_image_scratch_entry(std::string key, std::vector<std::uint64_t> indices,
                                                         array values, array flags, std::uint64_t file_stamp,
                                                         std::uint64_t run_length, bool open,
                                                         std::shared_ptr<scratch_file_range_lock const> file_lock,
                                                         std::shared_ptr<scratch_file_write_back const> write_back)
    : key_(std::move(key)),
      indices_(std::move(indices)),
      run_length_(check_run_length(run_length)),
      run_count_(get_run_count_of(indices_.size(), run_length_)),
      values_(std::move(values)),
      flags_(std::move(flags)),
      file_stamp_(file_stamp),
      held_stamp_bits_(get_run_stamp_bits(file_stamp)),
      loaded_(std::make_unique<std::atomic<std::uint64_t>[]>(static_cast<std::size_t>(run_count_))),
      file_lock_(std::move(file_lock)),
      write_back_(std::move(write_back)) {
    if (std::adjacent_find(indices_.begin(), indices_.end(), std::greater_equal<>()) != indices_.end())
        throw std::invalid_argument("indexed_image_scratch_entry: The indices are not strictly ascending.");
    (void)get_initialized_data(array_ref(values_));
    auto const value_extents = values_.get_descriptor().get_extents();
    if (value_extents.empty() || value_extents[0] != indices_.size())
        throw std::invalid_argument(
            "indexed_image_scratch_entry: The first extent of the values is not the number of indices.");
    (void)get_initialized_data(array_ref(flags_));
    array_descriptor const& flag_layout = flags_.get_descriptor();
    if (flag_layout.get_data_type() != numerical_type::uint64 || flag_layout.get_extents().size() != 1 ||
        flag_layout.get_extents()[0] != run_count_)
        throw std::invalid_argument(
            "indexed_image_scratch_entry: The flags are not one 64-bit unsigned integer per run.");
    // The layout places the flags at a multiple of 8 bytes of a storage
    // aligned to 8, as atomic access needs; the array checked the reach.
    flag_words_ = reinterpret_cast<std::uint64_t*>(flags_.get_data()) + flag_layout.get_offset();
    flag_stride_ = flag_layout.get_strides()[0];
    flag_offset_ = 8 * static_cast<std::uint64_t>(flag_layout.get_offset());
    for (std::uint64_t run = 0; run < run_count_; ++run) loaded_[run].store(0, std::memory_order_relaxed);
    // Opened, the flags say what is held as they are.
    if (!open) clear_flags();
}

indexed_image_scratch_entry::~indexed_image_scratch_entry() = default;

std::atomic_ref<std::uint64_t> indexed_image_scratch_entry::get_flag(std::uint64_t run) const noexcept {
    // Atomic access to a word of a shared mapping is atomic across the
    // processes that map it too.
    return std::atomic_ref<std::uint64_t>(flag_words_[static_cast<std::int64_t>(run) * flag_stride_]);
}

std::uint64_t indexed_image_scratch_entry::get_flag_offset(std::uint64_t run) const noexcept {
    return flag_offset_ + 8 * static_cast<std::uint64_t>(static_cast<std::int64_t>(run) * flag_stride_);
}

bool indexed_image_scratch_entry::is_held_word(std::uint64_t run, std::uint64_t word) const noexcept {
    std::uint64_t const stamp_bits = get_run_stamp_bits(word);
    if (stamp_bits != 0) return stamp_bits == held_stamp_bits_;
    // Under a stamp of 0, only what this entry loaded itself.
    return word != 0 && word == loaded_[run].load(std::memory_order_relaxed);
}

bool indexed_image_scratch_entry::is_held(std::uint64_t run) const noexcept {
    return is_held_word(run, get_flag(run).load(std::memory_order_acquire));
}

void indexed_image_scratch_entry::find_slots(std::uint64_t first, std::uint64_t count, std::uint64_t& lo,
                                             std::uint64_t& hi) const noexcept {
    std::uint64_t const end = first + std::min(count, std::numeric_limits<std::uint64_t>::max() - first);
    auto const begin = indices_.begin();
    auto const low = std::lower_bound(begin, indices_.end(), first);
    lo = static_cast<std::uint64_t>(low - begin);
    hi = static_cast<std::uint64_t>(std::lower_bound(low, indices_.end(), end) - begin);
}

bool indexed_image_scratch_entry::find_held_slot(std::uint64_t first, std::uint64_t count, std::uint64_t& slot,
                                                 observed_runs* seen) const {
    std::uint64_t const slots = indices_.size();
    // Slots are strictly ascending indices: slot s holds index s exactly
    // when every slot up to s does, as in the entry of a whole file.
    std::uint64_t lo;
    if (first < slots && indices_[first] == first) {
        lo = first;
    } else {
        lo = static_cast<std::uint64_t>(std::lower_bound(indices_.begin(), indices_.end(), first) - indices_.begin());
        if (lo == slots || indices_[lo] != first) return false;
    }
    // The count indices from first lie in consecutive slots when the last of
    // them is where the first one's distance puts it.
    if (count == 0 || count > slots - lo || indices_[lo + count - 1] - first != count - 1) return false;
    std::uint64_t const first_run = lo / run_length_;
    std::uint64_t const last_run = (lo + count - 1) / run_length_;
    slot = lo;
    if (seen == nullptr) {
        for (std::uint64_t run = first_run; run <= last_run; ++run)
            if (!is_held_word(run, get_flag(run).load(std::memory_order_acquire))) return false;
        return true;
    }
    // Within the run of the region before, whose flag is looked at again
    // after the copy anyway.
    if (first_run == last_run && seen->is_last(first_run)) return true;
    std::size_t const noted = seen->size();
    for (std::uint64_t run = first_run; run <= last_run; ++run) {
        // Pairs with the release of the load that wrote the run, in this
        // process or another, so that its values are seen complete.
        std::uint64_t const flag = get_flag(run).load(std::memory_order_acquire);
        if (!is_held_word(run, flag)) {
            seen->truncate(noted);
            return false;
        }
        seen->add(run, flag);
    }
    return true;
}

image_transfer_plan indexed_image_scratch_entry::read(array_ref destination, image_transfer_plan const& plan) {
    (void)get_initialized_data(destination);
    std::uint64_t const rank = values_.get_descriptor().get_extents().size();
    image_transfer_plan left(plan.get_shape());
    if (plan.get_shape().get_file_rank() != rank || outdated_.load(std::memory_order_acquire)) {
        left = plan;
    } else if (file_lock_ == nullptr) {
        // Only this process writes memory of its own.
        copy_held(destination, plan, rank, nullptr, left);
    } else {
        copy_unchanged(destination, plan, rank, left);
    }
    return left;
}

void indexed_image_scratch_entry::copy_unchanged(array_ref destination, image_transfer_plan const& plan,
                                                 std::uint64_t rank, image_transfer_plan& left) {
    // A sequence lock: a load takes a run's flag over before it writes the
    // run and gives it a new generation each time, so a flag found again as
    // it was before the copy means that nobody wrote the run meanwhile.
    observed_runs seen;
    for (int attempt = 0; attempt < read_attempts; ++attempt) {
        copy_held(destination, plan, rank, &seen, left);
        // The copy's reads come before the flags are read again.
        std::atomic_thread_fence(std::memory_order_acquire);
        bool unchanged = true;
        for (std::size_t i = 0; i < seen.size() && unchanged; ++i) {
            auto const& observed = seen.at(i);
            unchanged = get_flag(observed.run).load(std::memory_order_relaxed) == observed.flag;
        }
        if (unchanged) return;
        seen.truncate(0);
        left.clear();
    }
    // Loads keep rewriting these runs: the file serves the read.
    left = plan;
}

void indexed_image_scratch_entry::copy_held(array_ref destination, image_transfer_plan const& plan,
                                            std::uint64_t rank, observed_runs* seen, image_transfer_plan& left) {
    image_transfer_shape const& shape = plan.get_shape();
    std::uint64_t const span = shape.get_extent(rank, 0);
    std::uint64_t const count = plan.get_region_count();
    auto const copy = [&](image_transfer_plan const& served) {
        if (copy_hook_) copy_hook_(copy_point::before);
        transfer_array_regions(const_array_ref(values_), destination, served);
        if (copy_hook_) copy_hook_(copy_point::after);
    };

    // The values stand where the file stands, in the file's own type. When
    // every region is served from the slot of its own index (an entry of
    // a whole file), the plan addresses the values as it is.
    bool as_planned = true;
    for (std::uint64_t i = 0; i < count && as_planned; ++i) {
        std::uint64_t const first = plan.get_file_offset(i)[0];
        std::uint64_t slot;
        as_planned = find_held_slot(first, span, slot, seen) && slot == first;
    }
    if (as_planned) {
        if (count != 0) copy(plan);
        return;
    }

    if (seen != nullptr) seen->truncate(0);
    image_transfer_plan served(shape);
    std::vector<std::uint64_t> slot_offset(static_cast<std::size_t>(rank));
    for (std::uint64_t i = 0; i < count; ++i) {
        auto const file_offset = plan.get_file_offset(i);
        std::uint64_t slot;
        if (find_held_slot(file_offset[0], span, slot, seen)) {
            std::copy(file_offset.begin(), file_offset.end(), slot_offset.begin());
            slot_offset[0] = slot;
            served.add(slot_offset, plan.get_array_offset(i));
        } else {
            left.add(file_offset, plan.get_array_offset(i));
        }
    }
    if (served.get_region_count() != 0) copy(served);
}

void indexed_image_scratch_entry::load(image_reader const& reader, image_transfer_plan const& plan) {
    image_transfer_shape const& shape = plan.get_shape();
    std::uint64_t const rank = values_.get_descriptor().get_extents().size();
    if (shape.get_file_rank() != rank) return;
    // What the entry can't serve is read from the file next: from a file that
    // has changed, after which the entry serves nothing more.
    if (file_lock_ != nullptr && !is_source_unchanged()) return;
    std::uint64_t const span = shape.get_extent(rank, 0);
    for (std::uint64_t i = 0; i < plan.get_region_count(); ++i) {
        std::uint64_t lo;
        std::uint64_t hi;
        find_slots(plan.get_file_offset(i)[0], span, lo, hi);
        if (lo == hi) continue;
        for (std::uint64_t run = lo / run_length_; run <= (hi - 1) / run_length_; ++run) load_run(reader, run);
    }
}

void indexed_image_scratch_entry::load_run(image_reader const& reader, std::uint64_t run) {
    check_run(run);
    std::atomic_ref<std::uint64_t> const flag = get_flag(run);
    if (is_held_word(run, flag.load(std::memory_order_acquire))) return;
    loading_guard const guard(this);
    std::lock_guard const lock(mutex_);
    // Another thread may have loaded it while this one waited.
    if (is_held_word(run, flag.load(std::memory_order_acquire))) return;
    std::optional<scratch_file_range_guard> run_lock;
    if (file_lock_ != nullptr) {
        // The loads of this run by other processes, and by other scratches
        // over the file, come before this one or after it.
        run_lock.emplace(*file_lock_, get_flag_offset(run), 8, true, load_name);
        if (is_held_word(run, flag.load(std::memory_order_acquire))) return;
        // Values read now would go under a stamp that names another state of
        // the file than the one they come from, where processes that open
        // the scratch would take them for that state: from a reader kept
        // open across a rename, or after the file has changed since the
        // stamp was taken. The reader reads them from its file instead.
        image_file_identity const* const opened = find_opened_file_identity(reader);
        if (opened != nullptr && get_image_scratch_file_stamp(*opened) != file_stamp_) return;
        if (!is_source_unchanged()) return;
    }

    // Readers find the flag changed from the moment any value does.
    std::uint64_t found = flag.load(std::memory_order_relaxed);
    std::uint64_t loading;
    do {
        loading = make_unheld_run_word(get_next_run_generation(found));
    } while (!flag.compare_exchange_weak(found, loading, std::memory_order_relaxed));
    std::atomic_thread_fence(std::memory_order_release);
    reader.read(array_ref(values_), make_run_plan(run));
    // Values that did not reach the file are not flagged: the next process
    // would read whatever the file holds in their place.
    if (write_back_ != nullptr && !write_back_->reach_file()) return;
    // The values are there before the flag says so. A flag cleared
    // meanwhile stays cleared.
    std::uint64_t const loaded = make_held_run_word(file_stamp_, get_next_run_generation(loading));
    if (flag.compare_exchange_strong(loading, loaded, std::memory_order_release, std::memory_order_relaxed))
        loaded_[run].store(loaded, std::memory_order_relaxed);
}

bool indexed_image_scratch_entry::is_source_unchanged() noexcept {
    if (outdated_.load(std::memory_order_acquire)) return false;
    std::uint64_t const current = get_image_scratch_file_stamp(key_);
    if (current == file_stamp_) return true;
    make_outdated(current);
    return false;
}

void indexed_image_scratch_entry::take_source_stamp(std::uint64_t current, bool laid_out) noexcept {
    if (file_lock_ == nullptr) return;
    // Runs of the file's other states, which no scratch opened from now on
    // serves, would still be served by scratches opened before, after this
    // one has served the file's newer values. The flags of a file laid out
    // anew are cleared already.
    if (laid_out && current != 0) withdraw_runs_not_of(current);
    if (current != file_stamp_) outdated_.store(true, std::memory_order_release);
}

void indexed_image_scratch_entry::make_outdated(std::uint64_t current) noexcept {
    // Withdrawn before anything of the newer file is read through this
    // entry, so that no other scratch over the file serves older values
    // after it.
    if (current != 0) withdraw_runs_not_of(current);
    outdated_.store(true, std::memory_order_release);
}

void indexed_image_scratch_entry::withdraw_runs_not_of(std::uint64_t current) noexcept {
    std::uint64_t const kept = get_run_stamp_bits(current);
    for (std::uint64_t run = 0; run < run_count_; ++run) {
        std::atomic_ref<std::uint64_t> const flag = get_flag(run);
        // A run that is not held may be being loaded, by another process,
        // under the stamp of a file that was at the key when its load
        // began: a new generation makes that load's flag stay unheld. A
        // word of 0 was never loaded.
        std::uint64_t found = flag.load(std::memory_order_relaxed);
        while (found != 0 && get_run_stamp_bits(found) != kept &&
               !flag.compare_exchange_weak(found, make_unheld_run_word(get_next_run_generation(found)),
                                           std::memory_order_release, std::memory_order_relaxed)) {
        }
    }
}

void indexed_image_scratch_entry::clear_flags() noexcept {
    for (std::uint64_t run = 0; run < run_count_; ++run) {
        std::atomic_ref<std::uint64_t> const flag = get_flag(run);
        loaded_[run].store(0, std::memory_order_relaxed);
        if (file_lock_ == nullptr) {
            // Memory of this process alone, perhaps never written yet.
            flag.store(0, std::memory_order_release);
            continue;
        }
        // Readers in other processes find the flag changed, however many
        // loads follow before they look again.
        std::uint64_t found = flag.load(std::memory_order_relaxed);
        while (!flag.compare_exchange_weak(found, make_unheld_run_word(get_next_run_generation(found)),
                                           std::memory_order_release, std::memory_order_relaxed)) {
        }
    }
}

void indexed_image_scratch_entry::reset() noexcept { clear_flags(); }

void indexed_image_scratch_entry::check_run(std::uint64_t run) const {
    if (run >= run_count_)
        throw std::out_of_range("indexed_image_scratch_entry: The run is not below the number of runs.");
}

image_transfer_plan indexed_image_scratch_entry::make_run_plan(std::uint64_t run) const {
    check_run(run);
    auto const extents = values_.get_descriptor().get_extents();
    std::uint64_t const rank = extents.size();
    image_transfer_plan plan(
        image_transfer_shape(std::vector<std::uint64_t>(extents.begin() + 1, extents.end()), rank, rank));
    std::uint64_t const first = run * run_length_;
    std::uint64_t const end = first + std::min(run_length_, indices_.size() - first);
    plan.reserve(end - first);
    std::vector<std::uint64_t> file_offset(static_cast<std::size_t>(rank), 0);
    std::vector<std::uint64_t> array_offset(static_cast<std::size_t>(rank), 0);
    for (std::uint64_t slot = first; slot < end; ++slot) {
        file_offset[0] = indices_[slot];
        array_offset[0] = slot;
        plan.add(file_offset, array_offset);
    }
    return plan;
}

}  // namespace nurvel
