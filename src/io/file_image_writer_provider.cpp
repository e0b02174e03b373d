#include <nurvel/file_image_writer_provider.hpp>

#include <mutex>
#include <stdexcept>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/message_facts.hpp"

namespace nurvel {

class file_image_writer_provider::implementation {
public:
    // Where a path's writer is made and kept. Made under the provider's
    // lock and shared by whoever acquires, closes or flushes the path, so
    // that a file is created under this slot's lock alone: files of other
    // paths are created at the same time, while concurrent first acquires of
    // one path still create one writer.
    struct writer_slot {
        writer_slot(image_descriptor declared_descriptor, image_metadata const& declared_metadata)
            : descriptor(std::move(declared_descriptor)), metadata(declared_metadata) {}

        // What the file is to hold, as declared; never changed.
        image_descriptor const descriptor;
        image_metadata const metadata;
        std::mutex mutex;
        // Null until the path is first acquired.
        std::shared_ptr<image_writer> writer;

        std::shared_ptr<image_writer> get() {
            std::lock_guard const lock(mutex);
            return writer;
        }
    };


    explicit implementation(std::shared_ptr<image_file_write_format_selector const> write_selector) noexcept
        : selector(std::move(write_selector)) {}

    std::mutex mutex;
    std::shared_ptr<image_file_write_format_selector const> selector;
    std::unordered_map<std::string, std::shared_ptr<writer_slot>> files;
};

namespace {

std::shared_ptr<image_file_write_format_selector const> checked_selector(
    std::shared_ptr<image_file_write_format_selector const> selector) {
    if (selector == nullptr)
        throw std::invalid_argument("file_image_writer_provider: The format selector must not be null.");
    return selector;
}

}  // namespace

file_image_writer_provider::file_image_writer_provider(std::shared_ptr<image_file_write_format_selector const> selector)
    : implementation_(std::make_unique<implementation>(checked_selector(std::move(selector)))) {}

file_image_writer_provider::~file_image_writer_provider() = default;

void file_image_writer_provider::declare(std::string path, image_descriptor descriptor,
                                         image_metadata const& metadata) {
    std::lock_guard lock(implementation_->mutex);
    auto& files = implementation_->files;
    if (files.find(path) != files.end())
        throw std::invalid_argument(display_path(path) +
                                    ": file_image_writer_provider::declare: The file is already declared.");
    auto slot = std::make_shared<implementation::writer_slot>(std::move(descriptor), metadata);
    files.emplace(std::move(path), std::move(slot));
}

std::shared_ptr<image_writer> file_image_writer_provider::acquire(std::string const& path) {
    std::shared_ptr<implementation::writer_slot> slot;
    {
        std::lock_guard lock(implementation_->mutex);
        auto const found = implementation_->files.find(path);
        if (found == implementation_->files.end())
            throw std::out_of_range(display_path(path) +
                                    ": file_image_writer_provider::acquire: The file is not declared.");
        slot = found->second;
    }
    std::lock_guard const lock(slot->mutex);
    if (slot->writer == nullptr) {
        // A close meanwhile takes the writer from this slot once it is made.
        std::shared_ptr<image_writer> writer = implementation_->selector->open(path, slot->descriptor, slot->metadata);
        // Kept as not created, so that a later acquire tries again, rather
        // than handing out a writer that every caller would dereference.
        if (writer == nullptr)
            throw std::invalid_argument(display_path(path) +
                                        ": file_image_writer_provider::acquire: The format selector handed out no "
                                        "writer.");
        slot->writer = std::move(writer);
    }
    return slot->writer;
}

void file_image_writer_provider::close(std::string const& path) {
    std::shared_ptr<implementation::writer_slot> slot;
    {
        std::lock_guard lock(implementation_->mutex);
        auto const found = implementation_->files.find(path);
        if (found == implementation_->files.end())
            throw std::out_of_range(display_path(path) +
                                    ": file_image_writer_provider::close: The file is not declared.");
        slot = std::move(found->second);
        implementation_->files.erase(found);
    }
    // Waits for a creation under way.
    std::shared_ptr<image_writer> const writer = slot->get();
    if (writer != nullptr) writer->flush();
}

void file_image_writer_provider::flush() {
    std::vector<std::shared_ptr<implementation::writer_slot>> slots;
    {
        std::lock_guard lock(implementation_->mutex);
        slots.reserve(implementation_->files.size());
        for (auto const& [path, slot] : implementation_->files) slots.push_back(slot);
    }
    for (auto const& slot : slots)
        if (std::shared_ptr<image_writer> const writer = slot->get(); writer != nullptr) writer->flush();
}

std::uint64_t file_image_writer_provider::get_file_count() const {
    std::lock_guard lock(implementation_->mutex);
    return implementation_->files.size();
}

}  // namespace nurvel
