#include "formats/memory_mapping/thread_read_buffer.hpp"

namespace nurvel {
namespace {

// A thread's buffer grown past this by a read (a large tile) is given back
// after it.
constexpr std::uint64_t largest_kept_buffer = 16 * 1024 * 1024;

}  // namespace

read_buffer& get_thread_read_buffer() {
    thread_local read_buffer buffer;
    return buffer;
}

thread_read_buffer_trim::~thread_read_buffer_trim() {
    read_buffer& buffer = get_thread_read_buffer();
    if (buffer.capacity() > largest_kept_buffer) buffer = read_buffer();
}

}  // namespace nurvel
