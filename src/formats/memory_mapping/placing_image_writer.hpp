#pragma once
// What the library's own writers are beside image_writer: writers of a new
// file that a flush puts in place once it is whole, after which they hold no
// descriptor of it. A batch's task that wrote such a file whole flushes its
// writer, whatever provider handed it out (the library's, or a caller's that
// forwards to it), so that no one thread puts every file of a batch in place
// and a batch of any size fits the process's limit on open files. Asked of
// the writer by dynamic_cast; it adds nothing to the writer. Internal.

namespace nurvel {

class placing_image_writer {
public:
    placing_image_writer(placing_image_writer const&) = delete;
    placing_image_writer& operator=(placing_image_writer const&) = delete;

protected:
    placing_image_writer() = default;
    ~placing_image_writer() = default;
};

}  // namespace nurvel
