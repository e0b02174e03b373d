#pragma once
// A reader provider that keeps the readers it hands out, at most a fixed
// number of them, dropping the one used least recently; files read again and
// again are opened once.

#include <cstdint>
#include <memory>
#include <string>

#include <nurvel/export.hpp>
#include <nurvel/image_reader.hpp>

namespace nurvel {

// Safe on several threads at once. The backing provider is never asked while
// the cache's lock is held, so hits are not held up by a file being opened,
// and a reader dropped or replaced is let go after the lock, so that no
// acquire waits for another's file to close. Where a file can not be opened
// for want of descriptors, readers that only the cache holds are given up,
// the least recently used first, and the file is opened again. Keys are
// compared as byte strings: two texts naming one file are two keys.
class NURVEL_API caching_image_reader_provider final : public image_reader_provider {
public:
    caching_image_reader_provider(std::shared_ptr<image_reader_provider> backing, std::uint64_t capacity);
    caching_image_reader_provider(caching_image_reader_provider const&) = delete;
    caching_image_reader_provider& operator=(caching_image_reader_provider const&) = delete;
    ~caching_image_reader_provider() override;

    // From the cache when it holds a reader for the key, else from the
    // backing provider, whose answer (null included) is then cached.
    std::shared_ptr<image_reader> acquire(std::string const& key) override;
    std::uint64_t get_capacity() const noexcept;
    std::uint64_t get_reader_count() const;

private:
    class implementation;
    std::unique_ptr<implementation> implementation_;
};

}  // namespace nurvel
