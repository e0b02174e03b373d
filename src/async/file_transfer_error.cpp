/*
 * Adds to a transfer's error the file's key and, where one region can be blamed, a sentence
 * placing it in the array and the file. describe_refused_region finds that region by trying the
 * sanitizer again and has describe_failed_transfer_region word it. rethrow_naming_file then joins
 * the text to the message of the error being handled and throws it again under the same type.
 */
#include "async/file_transfer_error.hpp"

#include <stdexcept>
#include <typeinfo>

#include <nurvel/exceptions.hpp>

#include "core/message_facts.hpp"
#include "core/system_error_text.hpp"

namespace nurvel {
namespace {

// Only an error of exactly the type is made anew: a type derived from it
// might hold more than its message.
template <class error>
void raise_if_of_type(std::exception const& caught, std::string const& text) {
    if (typeid(caught) == typeid(error)) throw error(text);
}

}  // namespace

std::string describe_failed_transfer_region(std::string const& key, failed_transfer_region const& where,
                                            char const* moved) {
    image_transfer_shape const& shape = where.plan.get_shape();
    auto const file_offset = where.plan.get_file_offset(where.region);
    auto const array_offset = where.plan.get_array_offset(where.region);
    // An array of rank 0 has no leading offset and holds a single element, so it is named 0.
    std::string text = "Element " + (array_offset.empty() ? std::string("0") : std::to_string(array_offset[0])) +
                       " of the array is " + moved + " ";
    // The file's leading axis is the stack's where a file has the array's
    // rank, as in a batch of stack images.
    if (shape.get_file_rank() == shape.get_array_rank() && !file_offset.empty())
        text += std::to_string(file_offset[0] + 1) + "@" + display_path(key) + " (index " +
                std::to_string(file_offset[0]) + ")";
    else
        text += display_path(key);
    return text + " in a box of " + join_extents(shape.get_extents()) + ", and the file's extents are " +
           join_extents(where.file_extents) + ".";
}

std::string describe_refused_region(image_transfer_sanitizer const& sanitizer, std::string const& key,
                                    image_transfer_plan const& plan, std::span<std::uint64_t const> file_extents,
                                    std::span<std::uint64_t const> array_extents, char const* moved) {
    // One plan is refilled for each region, so that a refusal can be pinned on the region it
    // holds.
    image_transfer_plan alone(plan.get_shape());
    for (std::uint64_t region = 0; region < plan.get_region_count(); ++region) {
        alone.clear();
        alone.add(plan.get_file_offset(region), plan.get_array_offset(region));
        // Only whether this throws matters. The new error ends with the inner handler, so a caller
        // that is itself in a catch block still has its first error to rethrow.
        try {
            (void)sanitizer.sanitize(alone, file_extents, array_extents);
        } catch (...) {
            return describe_failed_transfer_region(key, {plan, region, file_extents}, moved);
        }
    }
    // Reached when no region is refused alone, as when only their combination fails;
    // rethrow_naming_file then adds just the key.
    return {};
}

void rethrow_naming_file(std::string const& key, std::string const& description) {
    try {
        // Raises the current error again to learn its type; with none being handled this would
        // call std::terminate. Whatever does not derive from std::exception passes the handler
        // below unchanged.
        throw;
    } catch (std::exception const& caught) {
        std::string_view const message = caught.what();
        std::string const named = display_path(key) + ": ";
        std::string text;
        // A message that already opens with the key is not given it twice.
        if (!message.starts_with(named)) text = named;
        text += description.empty() ? std::string(message) : give_reason(message, description);
        // Each call returns unless the type matches exactly, so bases such as std::logic_error
        // can't catch their derived types here, whatever the order.
        raise_if_of_type<image_file_error>(caught, text);
        raise_if_of_type<image_file_format_error>(caught, text);
        raise_if_of_type<unsupported_operation_error>(caught, text);
        raise_if_of_type<std::out_of_range>(caught, text);
        raise_if_of_type<std::invalid_argument>(caught, text);
        raise_if_of_type<std::length_error>(caught, text);
        raise_if_of_type<std::domain_error>(caught, text);
        raise_if_of_type<std::logic_error>(caught, text);
        raise_if_of_type<std::overflow_error>(caught, text);
        raise_if_of_type<std::underflow_error>(caught, text);
        raise_if_of_type<std::range_error>(caught, text);
        raise_if_of_type<std::runtime_error>(caught, text);
        throw;
    }
}

}  // namespace nurvel
