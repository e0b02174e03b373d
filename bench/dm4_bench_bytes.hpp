#pragma once
// A byte-level writer of the few DM 4 entries the DM benchmarks' files need.

#include <cstdint>
#include <string>
#include <vector>

namespace nurvel::bench {

class dm4_bytes {
public:
    void put(std::uint64_t value, int count) {
        for (int i = count; i-- > 0;) bytes_.push_back(static_cast<char>(value >> (8 * i)));
    }
    // The header of a little-endian file, and the root group's flags and
    // count of entries.
    void header(std::uint64_t root_entries) {
        put(4, 4);
        put(0, 8);
        put(1, 4);
        put(0, 2);
        put(root_entries, 8);
    }
    void entry(unsigned kind, std::string const& name) {
        put(kind, 1);
        put(name.size(), 2);
        bytes_ += name;
        put(0, 8);
    }
    void group(std::string const& name, std::uint64_t count) {
        entry(20, name);
        put(0, 2);
        put(count, 8);
    }
    void datum(std::string const& name, std::vector<std::uint64_t> const& encoding, std::uint64_t value_bytes) {
        entry(21, name);
        bytes_ += "%%%%";
        put(encoding.size(), 8);
        for (auto word : encoding) put(word, 8);
        bytes_.append(value_bytes, '\0');
    }
    void integer(std::string const& name, std::uint32_t value) {
        datum(name, {5}, 0);
        for (int i = 0; i < 4; ++i) bytes_.push_back(static_cast<char>(value >> (8 * i)));
    }
    // Bytes as they are, such as the values after the Data datum.
    void raw(void const* data, std::uint64_t size) { bytes_.append(static_cast<char const*>(data), size); }
    std::string const& get() const { return bytes_; }
    std::uint64_t size() const { return bytes_.size(); }

private:
    std::string bytes_;
};

}  // namespace nurvel::bench
