#include "scratch/indexed_image_scratch_entry.hpp"

#include <algorithm>
#include <functional>
#include <limits>
#include <stdexcept>
#include <utility>

#include "core/array_memory.hpp"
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

}  // namespace

indexed_image_scratch_entry::indexed_image_scratch_entry(std::vector<std::uint64_t> indices, array values, array flags,
                                                         std::uint64_t file_stamp, std::uint64_t run_length, bool open)
    : indices_(std::move(indices)),
      run_length_(check_run_length(run_length)),
      run_count_(get_run_count_of(indices_.size(), run_length_)),
      held_(std::make_unique<std::atomic<std::uint8_t>[]>(static_cast<std::size_t>(run_count_))),
      values_(std::move(values)),
      flags_(std::move(flags)),
      file_stamp_(file_stamp) {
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

    for (std::uint64_t run = 0; run < run_count_; ++run) {
        std::atomic_ref<std::uint64_t> flag(*get_flag(run));
        if (open) {
            // Pairs with the release store of the process that loaded the
            // run, so that its values are seen complete.
            held_[run].store(file_stamp_ != 0 && flag.load(std::memory_order_acquire) == file_stamp_ ? 1 : 0,
                             std::memory_order_relaxed);
        } else {
            flag.store(0, std::memory_order_relaxed);
            held_[run].store(0, std::memory_order_relaxed);
        }
    }
}

indexed_image_scratch_entry::~indexed_image_scratch_entry() = default;

std::uint64_t* indexed_image_scratch_entry::get_flag(std::uint64_t run) const noexcept {
    // The layout places the flags at a multiple of 8 bytes of a storage
    // aligned to 8, as atomic access needs; the array checked the reach.
    array_descriptor const& layout = flags_.get_descriptor();
    std::int64_t const element = layout.get_offset() + static_cast<std::int64_t>(run) * layout.get_strides()[0];
    return reinterpret_cast<std::uint64_t*>(const_cast<std::byte*>(flags_.get_data())) + element;
}

void indexed_image_scratch_entry::find_slots(std::uint64_t first, std::uint64_t count, std::uint64_t& lo,
                                             std::uint64_t& hi) const noexcept {
    std::uint64_t const end = first + std::min(count, std::numeric_limits<std::uint64_t>::max() - first);
    auto const begin = indices_.begin();
    auto const low = std::lower_bound(begin, indices_.end(), first);
    lo = static_cast<std::uint64_t>(low - begin);
    hi = static_cast<std::uint64_t>(std::lower_bound(low, indices_.end(), end) - begin);
}

bool indexed_image_scratch_entry::find_held_slot(std::uint64_t first, std::uint64_t count,
                                                 std::uint64_t& slot) const noexcept {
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
    for (std::uint64_t run = lo / run_length_; run <= (lo + count - 1) / run_length_; ++run)
        if (held_[run].load(std::memory_order_acquire) == 0) return false;
    slot = lo;
    return true;
}

image_transfer_plan indexed_image_scratch_entry::read(array_ref destination, image_transfer_plan const& plan) {
    (void)get_initialized_data(destination);
    image_transfer_shape const& shape = plan.get_shape();
    std::uint64_t const rank = values_.get_descriptor().get_extents().size();
    if (shape.get_file_rank() != rank) return plan;
    std::uint64_t const span = shape.get_extent(rank, 0);
    std::uint64_t const count = plan.get_region_count();

    // The values stand where the file stands, in the file's own type. When
    // every region is served from the slot of its own index (an entry of
    // a whole file), the plan addresses the values as it is.
    image_transfer_plan left(shape);
    bool as_planned = true;
    for (std::uint64_t i = 0; i < count && as_planned; ++i) {
        std::uint64_t const first = plan.get_file_offset(i)[0];
        std::uint64_t slot;
        as_planned = find_held_slot(first, span, slot) && slot == first;
    }
    if (as_planned) {
        if (count != 0) transfer_array_regions(const_array_ref(values_), destination, plan);
        return left;
    }

    image_transfer_plan served(shape);
    std::vector<std::uint64_t> slot_offset(static_cast<std::size_t>(rank));
    for (std::uint64_t i = 0; i < count; ++i) {
        auto const file_offset = plan.get_file_offset(i);
        std::uint64_t slot;
        if (find_held_slot(file_offset[0], span, slot)) {
            std::copy(file_offset.begin(), file_offset.end(), slot_offset.begin());
            slot_offset[0] = slot;
            served.add(slot_offset, plan.get_array_offset(i));
        } else {
            left.add(file_offset, plan.get_array_offset(i));
        }
    }
    if (served.get_region_count() != 0) transfer_array_regions(const_array_ref(values_), destination, served);
    return left;
}

void indexed_image_scratch_entry::load(image_reader const& reader, image_transfer_plan const& plan) {
    image_transfer_shape const& shape = plan.get_shape();
    std::uint64_t const rank = values_.get_descriptor().get_extents().size();
    if (shape.get_file_rank() != rank) return;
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
    if (held_[run].load(std::memory_order_acquire) != 0) return;
    loading_guard const guard(this);
    std::lock_guard const lock(mutex_);
    // Another thread may have loaded it while this one waited.
    if (held_[run].load(std::memory_order_acquire) != 0) return;
    reader.read(array_ref(values_), make_run_plan(run));
    // Other processes that map the same file read the flag without any lock:
    // the values must be there before the flag says so.
    std::atomic_ref<std::uint64_t>(*get_flag(run)).store(file_stamp_, std::memory_order_release);
    held_[run].store(1, std::memory_order_release);
}

void indexed_image_scratch_entry::reset() noexcept {
    for (std::uint64_t run = 0; run < run_count_; ++run) {
        std::atomic_ref<std::uint64_t>(*get_flag(run)).store(0, std::memory_order_release);
        held_[run].store(0, std::memory_order_release);
    }
}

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
