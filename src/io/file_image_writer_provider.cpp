#include <nurvel/file_image_writer_provider.hpp>

#include <mutex>
#include <stdexcept>
#include <unordered_map>
#include <utility>
#include <vector>

namespace nurvel {

class file_image_writer_provider::implementation {
public:
    struct declared_file {
        image_descriptor descriptor;
        image_metadata metadata;
        // Null until the path is first acquired.
        std::shared_ptr<image_writer> writer;
    };

    explicit implementation(std::shared_ptr<image_file_write_format_selector const> write_selector) noexcept
        : selector(std::move(write_selector)) {}

    std::mutex mutex;
    std::shared_ptr<image_file_write_format_selector const> selector;
    std::unordered_map<std::string, declared_file> files;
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
        throw std::invalid_argument(path + ": file_image_writer_provider::declare: The file is already declared.");
    files.emplace(std::move(path), implementation::declared_file{std::move(descriptor), metadata, nullptr});
}

std::shared_ptr<image_writer> file_image_writer_provider::acquire(std::string const& path) {
    std::lock_guard lock(implementation_->mutex);
    auto const found = implementation_->files.find(path);
    if (found == implementation_->files.end())
        throw std::out_of_range(path + ": file_image_writer_provider::acquire: The file is not declared.");
    implementation::declared_file& file = found->second;
    if (file.writer == nullptr) {
        // Created under the lock: concurrent first acquires of one path must
        // not create the file twice.
        std::shared_ptr<image_writer> writer = implementation_->selector->open(path, file.descriptor, file.metadata);
        // Kept as not created, so that a later acquire tries again, rather
        // than handing out a writer that every caller would dereference.
        if (writer == nullptr)
            throw std::invalid_argument(path +
                                        ": file_image_writer_provider::acquire: The format selector handed out no "
                                        "writer.");
        file.writer = std::move(writer);
    }
    return file.writer;
}

void file_image_writer_provider::close(std::string const& path) {
    std::shared_ptr<image_writer> writer;
    {
        std::lock_guard lock(implementation_->mutex);
        auto const found = implementation_->files.find(path);
        if (found == implementation_->files.end())
            throw std::out_of_range(path + ": file_image_writer_provider::close: The file is not declared.");
        writer = std::move(found->second.writer);
        implementation_->files.erase(found);
    }
    if (writer != nullptr) writer->flush();
}

void file_image_writer_provider::flush() {
    std::vector<std::shared_ptr<image_writer>> writers;
    {
        std::lock_guard lock(implementation_->mutex);
        writers.reserve(implementation_->files.size());
        for (auto const& [path, file] : implementation_->files)
            if (file.writer != nullptr) writers.push_back(file.writer);
    }
    for (auto const& writer : writers) writer->flush();
}

std::uint64_t file_image_writer_provider::get_file_count() const {
    std::lock_guard lock(implementation_->mutex);
    return implementation_->files.size();
}

}  // namespace nurvel
