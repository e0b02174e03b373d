#pragma once
// What a read format may tell before a file's first bytes are read: whether
// a file of an extension, if it is one of its own, may hold its values in one
// run that fills the file's end, behind a header of at most
// image_file_probe::max_leading_bytes. A probe whose read names a place for
// the values then reads the header and the values with one call (see
// file_value_placement). A wrong guess costs a second read, never a wrong
// value. Internal: the library's formats derive from it beside their public
// interface.

#include <string>

namespace nurvel {

class trailing_values_read_format {
public:
    virtual ~trailing_values_read_format() = default;
    virtual bool may_end_in_values(std::string const& extension) const noexcept = 0;
};

}  // namespace nurvel
