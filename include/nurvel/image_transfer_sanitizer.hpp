#pragma once
// Fitting a transfer plan to the actual extents of a file and an array just
// before the transfer runs: refusing what does not fit, or clipping it.

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include <nurvel/export.hpp>
#include <nurvel/image_transfer_plan.hpp>

namespace nurvel {

class NURVEL_API image_transfer_sanitizer {
public:
    virtual ~image_transfer_sanitizer();
    // The plans to transfer, in order, in place of the given one; each has
    // the given plan's file rank and array rank. The extents give one value
    // per file axis and one per array axis.
    virtual std::vector<image_transfer_plan> sanitize(image_transfer_plan const& plan,
                                                      std::span<std::uint64_t const> file_extents,
                                                      std::span<std::uint64_t const> array_extents) const = 0;
};

// Answers the plan unchanged when every region fits file and array, and
// raises std::out_of_range for the first region that does not.
class NURVEL_API strict_image_transfer_sanitizer final : public image_transfer_sanitizer {
public:
    ~strict_image_transfer_sanitizer() override;

    // One instance for the whole process.
    static std::shared_ptr<strict_image_transfer_sanitizer const> const& get_shared();

    std::vector<image_transfer_plan> sanitize(image_transfer_plan const& plan,
                                              std::span<std::uint64_t const> file_extents,
                                              std::span<std::uint64_t const> array_extents) const override;
};

// Cuts each region at the far borders of file and array and drops what lies
// wholly outside; the regions kept go into one plan per distinct clipped
// shape, the plans in the order their shapes first occur.
class NURVEL_API clipping_image_transfer_sanitizer final : public image_transfer_sanitizer {
public:
    ~clipping_image_transfer_sanitizer() override;

    // One instance for the whole process.
    static std::shared_ptr<clipping_image_transfer_sanitizer const> const& get_shared();

    std::vector<image_transfer_plan> sanitize(image_transfer_plan const& plan,
                                              std::span<std::uint64_t const> file_extents,
                                              std::span<std::uint64_t const> array_extents) const override;
};

}  // namespace nurvel
