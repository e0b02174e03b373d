// A program of the kind the library's users write: a format of its own,
// handed probes by the library's selector, which it copies, moves and reads
// through the inline code of the headers it was built with. Any difference
// between the probe's layout in those headers and in the library shows here.
#include <nurvel/nurvel.hpp>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <unistd.h>

namespace {

std::string const signature = "OWNF";

bool begins_with_signature(nurvel::image_file_probe const& probe) {
    auto const bytes = probe.get_leading_bytes();
    return bytes.size() >= signature.size() && std::string(bytes.begin(), bytes.begin() + 4) == signature;
}

class own_format final : public nurvel::image_file_read_format {
public:
    explicit own_format(std::optional<nurvel::image_file_probe>& opened) : opened_(opened) {}

    std::string get_name() override { return "OWN"; }
    int get_suitability(nurvel::image_file_probe const& probe) override {
        return probe.get_extension() == ".own" && begins_with_signature(probe) ? 0 : -2147483647 - 1;
    }
    std::shared_ptr<nurvel::image_reader> open(nurvel::image_file_probe const& probe) override {
        nurvel::image_file_probe copy(probe);
        nurvel::image_file_probe assigned(copy.get_path() + ".other");
        assigned = copy;
        opened_.emplace(std::move(assigned));
        return nullptr;
    }

private:
    std::optional<nurvel::image_file_probe>& opened_;
};

}  // namespace

int main() {
    auto const path = (std::filesystem::temp_directory_path() /
                       ("nurvel-consumer-" + std::to_string(::getpid()) + ".OWN")).string();
    std::ofstream(path, std::ios::binary) << signature << std::string(5000, 'x');
    std::optional<nurvel::image_file_probe> opened;
    {
        nurvel::image_file_read_format_selector selector;
        selector.register_format(std::make_unique<own_format>(opened));
        selector.open(path);
    }
    std::remove(path.c_str());
    if (!opened || opened->get_path() != path || opened->get_extension() != ".own" || !opened->exists() ||
        opened->get_leading_bytes().size() != nurvel::image_file_probe::max_leading_bytes ||
        !begins_with_signature(*opened)) {
        std::cerr << "consumer: The probe its own format copied is not the probe of " << path << ".\n";
        return 1;
    }
    auto const version = nurvel::get_library_version();
    std::cout << version.major << '.' << version.minor << '.' << version.patch << '\n';
    return 0;
}
