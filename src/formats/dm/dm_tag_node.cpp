/*
 * Builds the group and datum forms of a tag node and looks up children by name.
 */
#include "formats/dm/dm_tag_node.hpp"

#include <utility>

namespace nurvel::dm {

tag_node::tag_node(std::string name) : group_(true), name_(std::move(name)) {}

tag_node::tag_node(std::string name, std::vector<std::uint64_t> encoding, std::uint64_t data_offset,
                   std::uint64_t data_size)
    : group_(false),
      name_(std::move(name)),
      encoding_(std::move(encoding)),
      data_offset_(data_offset),
      data_size_(data_size) {}

void tag_node::add_child(tag_node child) { children_.push_back(std::move(child)); }

// A linear search, which gives null for a datum, as it has no children. A later add_child may move
// the children and leave the returned pointer dangling.
tag_node const* tag_node::find_child(std::string const& name) const noexcept {
    for (tag_node const& child : children_)
        if (child.name_ == name) return &child;
    return nullptr;
}

}  // namespace nurvel::dm
