#pragma once
// A write format that scores a probe by its extension alone, and opens it
// without its leading bytes: where every format of a write selector is one,
// the old file at the path is opened for its status and permissions only,
// and none of its bytes is read. A format registered by a caller may score
// the old file's bytes, and while one is registered they are read as ever.
// Internal: the library's formats derive from it beside their public
// interface.

namespace nurvel {

class extension_scored_write_format {
public:
    virtual ~extension_scored_write_format() = default;
};

}  // namespace nurvel
