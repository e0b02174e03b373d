/*
 * Carries a read from its facts to its path, and feeds the time of first passes back into later
 * choices. begin_read gathers what the reader knows, the caller adds the request, and choose_path
 * applies the rule and makes the mapping if a real read needs it. A first_pass_timer then spans
 * the read and hands its time to the costs shared under the file's device and inode. Reads on
 * several threads meet in the atomics and the once flag.
 */
#include "formats/memory_mapping/mapped_read_state.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <utility>

#include <nurvel/exceptions.hpp>

#include "formats/memory_mapping/first_pass_costs.hpp"

namespace nurvel {

mapped_read_state::mapped_read_state(std::string const& path, std::shared_ptr<probed_image_file const> file) noexcept
    : path_(path), file_(std::move(file)) {
    // An empty file has nothing to map.
    if (file_->get_size() == 0) state_.store(mapping_state::refused, std::memory_order_relaxed);
}

mapped_read_facts mapped_read_state::begin_read(bool reading) const noexcept {
    mapped_read_facts facts;
    // Pairs with the release store in choose_path: a thread that sees mapped here also sees the
    // finished mapping_.
    mapping_state const state = state_.load(std::memory_order_acquire);
    facts.has_mapping = state == mapping_state::mapped;
    facts.may_map = state == mapping_state::none;
    // The exchange gives false to just one of several reads at once; a mere query leaves the flag
    // alone.
    facts.was_read =
        reading ? was_read_.exchange(true, std::memory_order_relaxed) : was_read_.load(std::memory_order_relaxed);
    facts.bytes_read_before = bytes_read_.load(std::memory_order_relaxed);
    facts.mapped_size = file_->get_size();
    // A mapping serves only a read of a reader read before.
    if (facts.has_mapping || (facts.was_read && facts.may_map)) facts.file_size = file_->get_current_size();
    return facts;
}

mapped_read_path mapped_read_state::choose_path(mapped_read_facts& facts, bool reading) const {
    if (is_first_pass(facts)) {
        image_file_identity const& identity = file_->get_identity();
        // A file size of 0 means begin_read did not look it up; left so, the rule would turn the
        // mapping down as shorter than the mapped size.
        facts.pass_costs = first_pass_costs::get_shared().find(identity.device, identity.inode);
        // A reader's first read may map too where it is a first pass.
        if (facts.file_size == 0 && (facts.has_mapping || facts.may_map)) facts.file_size = file_->get_current_size();
    }
    mapped_read_path const path = choose_mapped_read_path(facts);
    if (path != mapped_read_path::mapping || facts.has_mapping || facts.has_only_mapping || !reading) return path;
    // Reads that arrive together wait here for the one making the mapping. A refusal is caught
    // inside, so the flag counts as done; another exception would leave it unset, and a later read
    // would try again.
    std::call_once(mapped_, [this] {
        try {
            mapping_.emplace(path_, file_);
            state_.store(mapping_state::mapped, std::memory_order_release);
        } catch (image_file_error const&) {
            // Out of address space, or of mappings: read by pread then.
            state_.store(mapping_state::refused, std::memory_order_release);
        }
    });
    facts.has_mapping = is_mapped();
    // With neither a mapping nor leave to make one, the second choice can't come out as the
    // mapping.
    facts.may_map = false;
    return facts.has_mapping ? path : choose_mapped_read_path(facts);
}

void mapped_read_state::add_first_pass(mapped_read_path path, std::uint64_t bytes,
                                       std::uint64_t nanoseconds) const noexcept {
    image_file_identity const& identity = file_->get_identity();
    first_pass_costs::get_shared().add(identity.device, identity.inode, path == mapped_read_path::mapping, bytes,
                                       nanoseconds);
}

namespace {

std::int64_t get_nanoseconds() noexcept {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

first_pass_timer::first_pass_timer(mapped_read_state const* state, mapped_read_facts const& facts,
                                   mapped_read_path path, std::uint64_t bytes) noexcept {
    if (state == nullptr || !is_first_pass(facts) ||
        (path != mapped_read_path::mapping && path != mapped_read_path::in_place && path != mapped_read_path::windows))
        return;
    state_ = state;
    path_ = path;
    bytes_ = bytes;
    // Compared with the count at the end, so a timer made while another exception unwinds still
    // records its read.
    exceptions_ = std::uncaught_exceptions();
    begin_ = get_nanoseconds();
}

first_pass_timer::~first_pass_timer() {
    if (state_ == nullptr || std::uncaught_exceptions() > exceptions_) return;
    std::int64_t const elapsed = get_nanoseconds() - begin_;
    state_->add_first_pass(path_, bytes_, static_cast<std::uint64_t>(std::max<std::int64_t>(elapsed, 0)));
}

}  // namespace nurvel
