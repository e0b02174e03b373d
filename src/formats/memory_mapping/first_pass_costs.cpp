#include "formats/memory_mapping/first_pass_costs.hpp"

#include <algorithm>

namespace nurvel {

first_pass_costs& first_pass_costs::get_shared() noexcept {
    static first_pass_costs costs;
    return costs;
}

std::uint64_t first_pass_costs::samples::get_cost() const noexcept {
    if (count == 0) return 0;
    std::size_t const kept = std::min(count, samples_kept);
    return *std::min_element(costs.begin(), costs.begin() + static_cast<std::ptrdiff_t>(kept));
}

void first_pass_costs::samples::add(std::uint64_t cost) noexcept {
    // Never 0, which says not timed.
    costs[count % samples_kept] = std::max<std::uint64_t>(cost, 1);
    ++count;
}

first_pass_costs::file_costs* first_pass_costs::find_file(std::uint64_t device, std::uint64_t inode) const noexcept {
    for (auto& file : files_)
        if (file.is_used && file.device == device && file.inode == inode) return &file;
    return nullptr;
}

mapped_pass_costs first_pass_costs::find(std::uint64_t device, std::uint64_t inode) const noexcept {
    std::lock_guard const lock(mutex_);
    file_costs* const file = find_file(device, inode);
    if (file == nullptr) return {};
    samples const& slower = file->is_mapping_faster() ? file->read : file->mapped;
    // Passes since, not counting that pass itself.
    std::uint64_t const since = slower.count == 0 ? 0 : file->passes - slower.last_pass - 1;
    mapped_pass_costs costs{file->mapped.get_cost(), file->read.get_cost(), file->passes, since,
                            file->slower_confirmed};
    if (costs.mapping == 0 || costs.pread == 0 || since + 1 < get_passes_between_probes(costs)) return costs;
    // One pass times the slower way: the passes that begin before it is timed
    // take the faster, however many workers read the file, or the slower way
    // would cost many workers more than it costs one reader. A probe whose
    // read never came back (it failed) is handed out again a whole interval
    // later.
    if (file->probe_pass != 0 && file->passes + 1 < file->probe_pass + get_passes_between_probes(costs)) {
        costs.passes_since_slower = 0;
        return costs;
    }
    file->probe_pass = file->passes + 1;
    return costs;
}

void first_pass_costs::add(std::uint64_t device, std::uint64_t inode, bool through_mapping, std::uint64_t bytes,
                           std::uint64_t nanoseconds) noexcept {
    if (bytes == 0) return;
    // Nanoseconds per MiB.
    double const cost = static_cast<double>(nanoseconds) * 1048576.0 / static_cast<double>(bytes);
    std::uint64_t const clamped = cost >= 1e18 ? std::uint64_t{1000000000000000000} : static_cast<std::uint64_t>(cost);
    std::lock_guard const lock(mutex_);
    file_costs* file = find_file(device, inode);
    if (file == nullptr) {
        file = &*std::min_element(files_.begin(), files_.end(), [](file_costs const& a, file_costs const& b) {
            return a.last_used < b.last_used;
        });
        *file = file_costs{device, inode, true, {}, {}, 0, 0, 0, 0};
    }
    file->last_used = ++clock_;
    bool const were_both_timed = file->mapped.count != 0 && file->read.count != 0;
    bool const was_mapping_faster = file->is_mapping_faster();
    samples& path = through_mapping ? file->mapped : file->read;
    path.add(clamped);
    path.last_pass = file->passes;
    ++file->passes;
    if (!were_both_timed) return;
    if (file->is_mapping_faster() != was_mapping_faster)
        file->slower_confirmed = 0;
    else if (through_mapping != was_mapping_faster)
        ++file->slower_confirmed;
}

}  // namespace nurvel
