#pragma once
// The run flag of a scratch file: one 64-bit word per run, which processes
// that share the file read and write atomically. Its upper 48 bits are those
// of the file stamp that the run's values were loaded under, 0 when the run
// is not held; its lower 16 bits count every change of the word, so that a
// reader that finds the same word before and after copying a run knows that
// nobody rewrote the run meanwhile, however many loads came and went. A word
// of 0 is a run never loaded. Internal.

#include <cstdint>

namespace nurvel {

inline constexpr std::uint64_t scratch_run_generation_mask = 0xffff;

// The bits of the stamp that the run's values were loaded under, as the word
// or a stamp keeps them; 0 for a run that is not held.
inline constexpr std::uint64_t get_run_stamp_bits(std::uint64_t word) noexcept {
    return word & ~scratch_run_generation_mask;
}

// The generation after the word's, never 0, so that only a file never
// written holds a word of 0.
inline constexpr std::uint64_t get_next_run_generation(std::uint64_t word) noexcept {
    std::uint64_t const generation = word & scratch_run_generation_mask;
    return generation == scratch_run_generation_mask ? 1 : generation + 1;
}

// The word of a run that is not held, of the given generation.
inline constexpr std::uint64_t make_unheld_run_word(std::uint64_t generation) noexcept { return generation; }

// The word of a run held under the stamp, of the given generation.
inline constexpr std::uint64_t make_held_run_word(std::uint64_t stamp, std::uint64_t generation) noexcept {
    return (stamp & ~scratch_run_generation_mask) | generation;
}

}  // namespace nurvel
