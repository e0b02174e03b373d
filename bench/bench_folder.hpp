#pragma once
// A folder for the files of one benchmark run, removed when the process ends.

#include <filesystem>
#include <string>
#include <system_error>

#include <unistd.h>

namespace nurvel::bench {

class bench_folder {
public:
    explicit bench_folder(std::string const& name)
        : path_(std::filesystem::temp_directory_path() / ("nurvel-" + name + "-bench-" + std::to_string(::getpid()))) {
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
