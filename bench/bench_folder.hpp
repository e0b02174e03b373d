#pragma once
// A folder for the files of one benchmark run, removed when the process ends.

#include <filesystem>
#include <string>
#include <system_error>

#include <unistd.h>

namespace nurvel::bench {

class bench_folder {
public:
    // In the temporary folder, or in the given one (for a file system of
    // its own).
    explicit bench_folder(std::string const& name,
                          std::filesystem::path const& root = std::filesystem::temp_directory_path())
        : path_(root / ("nurvel-" + name + "-bench-" + std::to_string(::getpid()))) {
        std::filesystem::create_directories(path_);
    }
    bench_folder(bench_folder const&) = delete;
    bench_folder& operator=(bench_folder const&) = delete;
    ~bench_folder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    std::string path_of(std::string const& name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};

}  // namespace nurvel::bench
