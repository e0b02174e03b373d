#pragma once
// One tag of a DM file's tree: a group that owns further tags in file order,
// or a datum that records only the type words of its value and where the
// value's bytes lie in the file. Internal.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace nurvel::dm {

class tag_node {
public:
    // A group without children.
    explicit tag_node(std::string name);
    // A datum whose value has data_size bytes from data_offset of the file on.
    tag_node(std::string name, std::vector<std::uint64_t> encoding, std::uint64_t data_offset,
             std::uint64_t data_size);

    tag_node(tag_node&&) noexcept = default;
    tag_node& operator=(tag_node&&) noexcept = default;
    tag_node(tag_node const&) = delete;
    tag_node& operator=(tag_node const&) = delete;
    ~tag_node() = default;

    bool is_group() const noexcept { return group_; }
    // The file's bytes as they stand; may be empty.
    std::string const& get_name() const noexcept { return name_; }

    // Groups only: the node becomes the last child.
    void add_child(tag_node child);
    std::uint64_t get_child_count() const noexcept { return children_.size(); }
    // Unchecked, as for a vector.
    tag_node const& get_child(std::uint64_t index) const noexcept { return children_[index]; }
    // The first child of that name, compared byte for byte; null when none.
    tag_node const* find_child(std::string const& name) const noexcept;

    std::span<std::uint64_t const> get_encoding() const noexcept { return encoding_; }
    std::uint64_t get_data_offset() const noexcept { return data_offset_; }
    std::uint64_t get_data_size() const noexcept { return data_size_; }

private:
    bool group_;
    std::string name_;
    std::vector<tag_node> children_;
    std::vector<std::uint64_t> encoding_;
    std::uint64_t data_offset_ = 0;
    std::uint64_t data_size_ = 0;
};

}  // namespace nurvel::dm
