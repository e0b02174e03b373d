#include "formats/memory_mapping/replacement_names.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <exception>
#include <optional>
#include <random>
#include <stdexcept>

#include <fcntl.h>
#include <unistd.h>

namespace nurvel {
namespace {

constexpr std::size_t random_letter_count = 8;
constexpr char const unfinished_suffix[] = ".partial";

class replacement_category final : public std::error_category {
public:
    char const* name() const noexcept override { return "image_file_replacement"; }
    std::string message(int failure) const override {
        if (failure == static_cast<int>(replacement_failure::not_regular))
            return "The path names something other than a regular file";
        return "Another process put something else in place of the new file beside the path";
    }
};

replacement_category const& get_replacement_category() noexcept {
    static replacement_category const category;
    return category;
}

// The device is made once per thread: making one costs more than the
// letters. The processor's generator, where it has one, answers in a sixth
// of the time of its entropy source, which the default device asks, and a
// name asks twice a write. libstdc++ gives up on the processor's generator
// after 100 failed tries, with std::runtime_error, as it does where another
// source fails: the thread then asks the default device, and where that
// fails too, the name is refused as the system's failure, which the writers
// report.
std::uint64_t draw_name_bits() {
    thread_local std::optional<std::random_device> random;
    thread_local bool processor_failed = false;
    for (;;) {
        try {
            if (!random && !processor_failed) {
                try {
                    random.emplace("rdrand");
                } catch (std::runtime_error const&) {
                    processor_failed = true;
                }
            }
            if (!random) random.emplace();
            return (std::uint64_t{(*random)()} << 32) ^ (*random)();
        } catch (std::runtime_error const&) {
            random.reset();
            if (processor_failed) raise_system_error(EIO);
            processor_failed = true;
        }
    }
}

}  // namespace

std::error_code make_replacement_error(replacement_failure failure) noexcept {
    return std::error_code(static_cast<int>(failure), get_replacement_category());
}

bool is_moved_away(std::error_code const& error) noexcept {
    return error == make_replacement_error(replacement_failure::moved_away);
}

void raise_replacement_failure(replacement_failure failure) {
    throw std::system_error(make_replacement_error(failure));
}

void raise_moved_away() { raise_replacement_failure(replacement_failure::moved_away); }

void raise_system_error(int error) { throw std::system_error(error, std::generic_category()); }

std::string make_unfinished_name(std::string const& name) {
    static constexpr char letters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    constexpr std::uint64_t letter_choices = sizeof letters - 1;
    // 36^8 choices fit in 64 bits.
    std::uint64_t bits = draw_name_bits();
    std::size_t const room = NAME_MAX - 2 - random_letter_count - (sizeof unfinished_suffix - 1);
    std::size_t const kept = std::min(name.size(), room);
    // Made in one piece: a name is made for every write.
    std::string made;
    made.reserve(2 + kept + random_letter_count + (sizeof unfinished_suffix - 1));
    made.push_back('.');
    made.append(name, 0, kept);
    made.push_back('.');
    for (std::size_t i = 0; i < random_letter_count; ++i) {
        made.push_back(letters[bits % letter_choices]);
        bits /= letter_choices;
    }
    made.append(unfinished_suffix);
    return made;
}

std::string get_folder_of(std::string const& path) {
    std::size_t const slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

bool is_same_file(struct stat const& a, struct stat const& b) noexcept {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool names_file(int folder, std::string const& name, dev_t device, ino_t inode) noexcept {
    struct stat named {};
    return ::fstatat(folder, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && named.st_dev == device &&
           named.st_ino == inode;
}

int open_retrying(int folder, char const* name, int flags, mode_t mode) noexcept {
    int descriptor;
    do {
        descriptor = ::openat(folder, name, flags | O_CLOEXEC, mode);
    } while (descriptor < 0 && errno == EINTR);
    return descriptor;
}

}  // namespace nurvel
