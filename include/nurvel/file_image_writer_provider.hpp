#pragma once
// A writer provider for files written in several steps: each file is
// declared with what it is to hold, created through a write-format selector
// on its first acquire, handed out as the same writer until it is closed,
// and flushed when it is closed.

#include <cstdint>
#include <memory>
#include <string>

#include <nurvel/export.hpp>
#include <nurvel/image_descriptor.hpp>
#include <nurvel/image_file_format_selector.hpp>
#include <nurvel/image_metadata.hpp>
#include <nurvel/image_writer.hpp>

namespace nurvel {

// Every operation may be called from several threads at once. A path's
// writer is created under a lock of that path's own, so a path gets exactly
// one while files of other paths are created at the same time; writers are
// flushed outside the provider's lock. A file that one task of
// write_batch_async writes whole is put in place by that task (its writer
// flushed there), and its writer then holds no descriptor: a batch of any
// size fits the process's limit on open files.
class NURVEL_API file_image_writer_provider final : public image_writer_provider {
public:
    explicit file_image_writer_provider(std::shared_ptr<image_file_write_format_selector const> selector);
    file_image_writer_provider(file_image_writer_provider const&) = delete;
    file_image_writer_provider& operator=(file_image_writer_provider const&) = delete;
    // Releases its shares of the writers without flushing them.
    ~file_image_writer_provider() override;

    // Records what the file is to hold; creates nothing.
    void declare(std::string path, image_descriptor descriptor, image_metadata const& metadata);
    // Creates the declared file on its first acquire; after that, the same
    // writer. A failed creation leaves the path declared, to be tried again.
    std::shared_ptr<image_writer> acquire(std::string const& path) override;
    // Forgets the path and flushes its writer, if it had one.
    void close(std::string const& path);
    // Flushes every writer created so far; every path stays declared.
    void flush();
    std::uint64_t get_file_count() const;

private:
    class implementation;
    std::unique_ptr<implementation> implementation_;
};

}  // namespace nurvel
