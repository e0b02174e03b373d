#include "formats/tiff/tiff_image_reader.hpp"

#include <memory>
#include <vector>

#include "core/array_memory.hpp"
#include "transfer/image_page_regions.hpp"
#include "transfer/image_region_traversal.hpp"

namespace nurvel::tiff {
namespace {

image_descriptor describe(tiff_page_decoder const& decoder) {
    std::vector<std::uint64_t> extents;
    if (decoder.get_page_count() >= 2) extents.push_back(decoder.get_page_count());
    extents.push_back(decoder.get_height());
    extents.push_back(decoder.get_width());
    return image_descriptor(extents, 2, decoder.get_data_type());
}

std::vector<std::unique_ptr<tiff_page_decoder>> make_first_decoder(std::string const& path,
                                                                   std::shared_ptr<probed_image_file const> file) {
    std::vector<std::unique_ptr<tiff_page_decoder>> decoders;
    decoders.push_back(std::make_unique<tiff_page_decoder>(path, std::move(file)));
    return decoders;
}

}  // namespace

tiff_image_reader::tiff_image_reader(std::string const& path) : tiff_image_reader(path, nullptr) {}

tiff_image_reader::tiff_image_reader(std::string const& path, std::shared_ptr<probed_image_file const> file)
    : path_(path),
      file_(file),
      idle_(make_first_decoder(path, std::move(file))),
      descriptor_(describe(*idle_.back())),
      decoder_count_(1) {}

std::unique_ptr<tiff_page_decoder> tiff_image_reader::take_decoder() const {
    {
        std::unique_lock lock(mutex_);
        if (file_ == nullptr) given_back_.wait(lock, [this] { return !idle_.empty(); });
        if (!idle_.empty()) {
            std::unique_ptr<tiff_page_decoder> taken = std::move(idle_.back());
            idle_.pop_back();
            return taken;
        }
        // Room for every decoder to be given back without an allocation.
        idle_.reserve(decoder_count_ + 1);
    }
    // The same bytes as the first decoder's, checked alike.
    auto made = std::make_unique<tiff_page_decoder>(path_, file_);
    std::lock_guard const lock(mutex_);
    ++decoder_count_;
    return made;
}

void tiff_image_reader::give_back(std::unique_ptr<tiff_page_decoder> decoder) const noexcept {
    {
        std::lock_guard const lock(mutex_);
        // Room was made when the decoder was.
        idle_.push_back(std::move(decoder));
    }
    given_back_.notify_one();
}

void tiff_image_reader::read(array_ref destination, image_transfer_plan const& plan) const {
    std::byte* const array_data = get_initialized_data(destination);
    auto const& array = destination.get_descriptor();
    validate_image_regions(plan, descriptor_, array.get_extents(), array.get_strides(), array.get_offset());
    if (plan.get_region_count() == 0) return;
    struct taken_decoder {
        tiff_image_reader const& reader;
        std::unique_ptr<tiff_page_decoder> decoder;
        ~taken_decoder() { reader.give_back(std::move(decoder)); }
    } const taken{*this, take_decoder()};
    tiff_page_decoder& decoder = *taken.decoder;
    decoder.begin_read();
    if (plan.get_shape().get_file_rank() == 2) {
        // A plan of one page is its page's plan: a small region read takes
        // no copy of it.
        decoder.read_page(0, plan, array_data, array);
        return;
    }
    image_page_regions const pages(plan);
    for (std::uint64_t i = 0; i < pages.get_page_count(); ++i)
        decoder.read_page(pages.get_page(i), pages.get_plan(i), array_data, array);
}

}  // namespace nurvel::tiff
