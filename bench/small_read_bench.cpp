// Cost of small reads, where the work around the values outweighs the values:
// one 32 x 32 float32 image per call from a mapped MRC file and from a host
// scratch that holds the file, and 1000 patches of 4 x 4 in one plan.
//
// Counters: ns_per_call and ns_per_region of the read; allocations_per_call,
// counted by the replacement operator new of this executable; memcpy_ns of
// the same bytes per call, timed interleaved in the same run, with
// ratio_to_memcpy = memcpy time / read time (1.0 is memcpy's speed). Mapped
// reads also give advice_ns, one read-ahead advice call over the pages of
// one image timed interleaved, and ns_without_advice = ns_per_call -
// advice_ns, the part of a call that is not the system's. The rows named
// without_advice measure that part directly: this executable's own
// posix_madvise, which the library's calls reach, then gives no advice.
// One-image rows also give image_copy_ns: memcpy of each image's own bytes
// out of the mapping, in the reads' order, the floor under such a call (the
// 64 images do not stay in the first-level cache, memcpy's buffer does).
//
// The small_files row reads 10,000 MRC files of one 64 x 64 float32 image
// each, every one opened anew through a file reader provider, into one
// array, and times in the same laps, on the files after them, the two loops
// that bound such a read: open + fstat + mmap + memcpy + munmap + close of the
// values (mapped_loop_ns, ratio_to_mapped_loop = loop time / read time) and
// open + pread + close straight into the array (pread_loop_ns,
// ratio_to_pread_loop), with the page faults per file of the read and of the
// pread loop.
//
// Times are the CPU time of the benchmark's thread, which a shared machine's
// other work does not add to as it adds to the wall clock. Arrays and plans
// are made once and reused; the file stays in the page cache.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <nurvel/array.hpp>
#include <nurvel/executor.hpp>
#include <nurvel/file_image_reader_provider.hpp>
#include <nurvel/image_file_format_selector.hpp>
#include <nurvel/image_io.hpp>
#include <nurvel/image_location.hpp>
#include <nurvel/image_location_grouping.hpp>
#include <nurvel/indexed_image_scratch.hpp>
#include <nurvel/scratch_image_reader_provider.hpp>

#include "bench_folder.hpp"
#include "core/aligned_memory.hpp"
#include "counted_allocations.hpp"
#include "formats/memory_mapping/image_file_mapping.hpp"
#include "scratch/image_scratch_layout.hpp"

namespace {

using nurvel::bench::allocation_count;

// Read-ahead advice as the C library gives it (on Linux the POSIX advice is
// the system call's own), unless a row turns it off.
std::atomic<bool> advice_given{true};

}  // namespace

extern "C" int posix_madvise(void* address, std::size_t size, int advice) noexcept {
    if (!advice_given.load(std::memory_order_relaxed)) return 0;
    return madvise(address, size, advice) == 0 ? 0 : errno;
}

namespace nurvel {
namespace {


constexpr std::uint64_t images = 64;
constexpr std::uint64_t side = 32;
constexpr std::uint64_t image_bytes = side * side * 4;
constexpr std::uint64_t patch_side = 4;
constexpr std::uint64_t patches = 1000;
// Calls timed together, so that the clock's own cost stays out.
constexpr std::uint64_t calls_per_lap = 256;

// Minor page faults of the calling thread so far.
double count_thread_faults() {
    rusage usage{};
    ::getrusage(RUSAGE_THREAD, &usage);
    return static_cast<double>(usage.ru_minflt);
}

double get_thread_seconds() {
    timespec now;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// A stack of 64 float32 images of 32 x 32, written once by the library.
class bench_file {
public:
    bench_file() : folder_("small-read"), path_(folder_.path_of("stack.mrcs")) {
        std::vector<std::uint64_t> const extents{images, side, side};
        array values = make_array(make_contiguous_array_descriptor(extents, numerical_type::float32));
        auto* const data = reinterpret_cast<float*>(values.get_data());
        for (std::uint64_t i = 0; i < images * side * side; ++i) data[i] = static_cast<float>(i % 4093);
        auto const writer = image_file_write_format_selector::get_shared()->open(
            path_, image_descriptor(extents, 2, numerical_type::float32), image_metadata());
        image_transfer_plan plan(image_transfer_shape(extents, 3, 3));
        std::uint64_t const zero[3] = {0, 0, 0};
        plan.add(zero, zero);
        writer->write(const_array_ref(values), plan);
        writer->flush();
    }
    std::string const& get_path() const { return path_; }

private:
    bench::bench_folder folder_;
    std::string path_;
};

bench_file const& get_file() {
    static bench_file const file;
    return file;
}

class held_reader_provider final : public image_reader_provider {
public:
    explicit held_reader_provider(std::shared_ptr<image_reader> reader) : reader_(std::move(reader)) {}
    std::shared_ptr<image_reader> acquire(std::string const&) override { return reader_; }

private:
    std::shared_ptr<image_reader> reader_;
};

struct sources {
    std::shared_ptr<image_reader> mapped;
    std::shared_ptr<indexed_image_scratch> held;
    std::shared_ptr<scratch_image_reader_provider> provider;
    std::shared_ptr<image_reader> scratch;
};

// The scratch holds every image of the file, loaded before any timing.
sources const& get_sources() {
    static sources const made = [] {
        std::string const& path = get_file().get_path();
        auto const mapped = image_file_read_format_selector::get_shared()->open(path);
        auto const backing = std::make_shared<held_reader_provider>(mapped);
        std::vector<image_location> const locations{image_location(path, image_location::no_stack_index)};
        image_location_grouping const grouping(locations);
        std::uint64_t const run_length = 8;
        image_scratch_layout const layout =
            plan_image_scratch_layout(grouping, *backing, run_length, ~std::uint64_t{0});
        auto const scratch = std::make_shared<indexed_image_scratch>(
            grouping, *backing, create_host_image_scratch_storage(layout.get_used()), run_length,
            image_scratch_open_mode::create);
        synchronous_executor now;
        prefetch_scratch_async(*scratch, backing, now, grouping)->get();
        auto const provider = std::make_shared<scratch_image_reader_provider>(backing, scratch);
        return sources{mapped, scratch, provider, provider->acquire(path)};
    }();
    return made;
}

std::vector<image_transfer_plan> make_image_plans() {
    std::vector<image_transfer_plan> plans;
    for (std::uint64_t i = 0; i < images; ++i) {
        image_transfer_plan plan(image_transfer_shape({side, side}, 3, 2));
        std::uint64_t const file_offset[3] = {i, 0, 0};
        std::uint64_t const array_offset[2] = {0, 0};
        plan.add(file_offset, array_offset);
        plans.push_back(std::move(plan));
    }
    return plans;
}

// Patches strewn over the stack, not in file order, as patch centres come.
image_transfer_plan make_patch_plan() {
    image_transfer_plan plan(image_transfer_shape({patch_side, patch_side}, 3, 3));
    plan.reserve(patches);
    std::uint64_t const room = side - patch_side + 1;
    for (std::uint64_t i = 0; i < patches; ++i) {
        std::uint64_t const file_offset[3] = {(i * 37) % images, (i * 7) % room, (i * 11) % room};
        std::uint64_t const array_offset[3] = {i, 0, 0};
        plan.add(file_offset, array_offset);
    }
    return plan;
}

// The pages that a read of image i of the file advises.
memory_range get_image_pages(image_file_mapping const& mapping, std::uint64_t i) {
    std::uint64_t const page = get_page_size();
    std::uint64_t const start = mapping.get_size() - (images - i) * image_bytes;
    std::uint64_t const begin = start - start % page;
    return {mapping.get_data() + begin, start + image_bytes - begin};
}

array make_touched_array(std::vector<std::uint64_t> const& extents, std::uint64_t bytes) {
    array made = make_array(make_contiguous_array_descriptor(extents, numerical_type::float32));
    std::memset(made.get_data(), 1, bytes);
    return made;
}

enum class source { mapped, mapped_without_advice, scratch };

// Each iteration is one lap of calls_per_lap calls of call(k), then as many
// memcpy of bytes_per_call and, with advise, as many advice calls.
template <typename Call>
void run_laps(benchmark::State& state, std::uint64_t regions_per_call, std::uint64_t bytes_per_call, bool advise,
              Call&& call) {
    image_file_mapping const mapping(get_file().get_path(), 0);
    std::vector<unsigned char> from(bytes_per_call, 2);
    std::vector<unsigned char> to(bytes_per_call, 3);
    double read_seconds = 0;
    double memcpy_seconds = 0;
    double advice_seconds = 0;
    double image_copy_seconds = 0;
    std::uint64_t allocations = 0;
    for (auto _ : state) {
        std::uint64_t const allocations_before = allocation_count.load(std::memory_order_relaxed);
        double const t0 = get_thread_seconds();
        for (std::uint64_t k = 0; k < calls_per_lap; ++k) call(k);
        double const t1 = get_thread_seconds();
        allocations += allocation_count.load(std::memory_order_relaxed) - allocations_before;
        for (std::uint64_t k = 0; k < calls_per_lap; ++k) {
            std::memcpy(to.data(), from.data(), bytes_per_call);
            benchmark::DoNotOptimize(to.data());
            benchmark::ClobberMemory();
        }
        double const t2 = get_thread_seconds();
        if (advise) {
            for (std::uint64_t k = 0; k < calls_per_lap; ++k) {
                memory_range const pages = get_image_pages(mapping, k % images);
                advise_will_need(&pages, 1);
            }
        }
        double const t3 = get_thread_seconds();
        if (bytes_per_call == image_bytes) {
            for (std::uint64_t k = 0; k < calls_per_lap; ++k) {
                std::uint64_t const start = mapping.get_size() - (images - k % images) * image_bytes;
                std::memcpy(to.data(), mapping.get_data() + start, image_bytes);
                benchmark::DoNotOptimize(to.data());
                benchmark::ClobberMemory();
            }
        }
        double const t4 = get_thread_seconds();
        image_copy_seconds += t4 - t3;
        read_seconds += t1 - t0;
        memcpy_seconds += t2 - t1;
        advice_seconds += t3 - t2;
        state.SetIterationTime(t1 - t0);
    }
    double const calls = static_cast<double>(state.iterations() * calls_per_lap);
    double const ns_per_call = read_seconds * 1e9 / calls;
    state.counters["ns_per_call"] = ns_per_call;
    state.counters["ns_per_region"] = ns_per_call / static_cast<double>(regions_per_call);
    state.counters["allocations_per_call"] = static_cast<double>(allocations) / calls;
    state.counters["memcpy_ns"] = memcpy_seconds * 1e9 / calls;
    state.counters["ratio_to_memcpy"] = memcpy_seconds / read_seconds;
    if (bytes_per_call == image_bytes) state.counters["image_copy_ns"] = image_copy_seconds * 1e9 / calls;
    if (advise) {
        double const advice_ns = advice_seconds * 1e9 / calls;
        state.counters["advice_ns"] = advice_ns;
        state.counters["ns_without_advice"] = ns_per_call - advice_ns;
    }
}

std::shared_ptr<image_reader> const& get_reader(source from) {
    return from == source::scratch ? get_sources().scratch : get_sources().mapped;
}

// Turns the advice off for one row's life.
class advice_switch {
public:
    explicit advice_switch(source from) noexcept { advice_given.store(from != source::mapped_without_advice); }
    ~advice_switch() { advice_given.store(true); }
    advice_switch(advice_switch const&) = delete;
    advice_switch& operator=(advice_switch const&) = delete;
};

// One 32 x 32 image per call, through the reader with a plan made once.
void read_one_image_per_call(benchmark::State& state, source from) {
    image_reader const& reader = *get_reader(from);
    std::vector<image_transfer_plan> const plans = make_image_plans();
    array target = make_touched_array({side, side}, image_bytes);
    advice_switch const advice(from);
    run_laps(state, 1, image_bytes, from == source::mapped, [&](std::uint64_t k) {
        reader.read(array_ref(target), plans[k % images]);
        benchmark::DoNotOptimize(target.get_data());
    });
}

// The same through the read function, which makes the location's plan on
// every call.
void read_one_location_per_call(benchmark::State& state, source from) {
    held_reader_provider provider(get_reader(from));
    std::vector<image_location> locations;
    for (std::uint64_t i = 0; i < images; ++i) locations.emplace_back(get_file().get_path(), i);
    array target = make_touched_array({side, side}, image_bytes);
    advice_switch const advice(from);
    run_laps(state, 1, image_bytes, from == source::mapped, [&](std::uint64_t k) {
        read(array_ref(target), locations[k % images], provider);
        benchmark::DoNotOptimize(target.get_data());
    });
}

void read_patches_in_one_plan(benchmark::State& state, source from) {
    image_reader const& reader = *get_reader(from);
    image_transfer_plan const plan = make_patch_plan();
    std::uint64_t const bytes = patches * patch_side * patch_side * 4;
    array target = make_touched_array({patches, patch_side, patch_side}, bytes);
    // One lap is 256 reads of the plan; the advice row stays out, as a
    // patch read advises merged ranges, not one per patch.
    run_laps(state, patches, bytes, false, [&](std::uint64_t) {
        reader.read(array_ref(target), plan);
        benchmark::DoNotOptimize(target.get_data());
    });
}

constexpr std::uint64_t small_file_count = 10000;
constexpr std::uint64_t small_file_side = 64;
constexpr std::uint64_t small_file_value_bytes = small_file_side * small_file_side * 4;
constexpr std::uint64_t mrc_value_offset = 1024;
// Files read by each of the three ways in turn.
constexpr std::uint64_t files_per_lap = 100;

// 10,000 MRC files of one image each, written once by the library.
class small_files {
public:
    small_files() : folder_("small-files") {
        std::vector<std::uint64_t> const extents{small_file_side, small_file_side};
        array values = make_array(make_contiguous_array_descriptor(extents, numerical_type::float32));
        auto* const data = reinterpret_cast<float*>(values.get_data());
        for (std::uint64_t k = 0; k < small_file_count; ++k) {
            for (std::uint64_t i = 0; i < small_file_side * small_file_side; ++i)
                data[i] = static_cast<float>((i + k) % 4093);
            std::string path = folder_.path_of("image" + std::to_string(k) + ".mrc");
            write_single(const_array_ref(values), path, *image_file_write_format_selector::get_shared(),
                         numerical_type::float32, image_metadata());
            paths_.push_back(std::move(path));
        }
    }
    std::vector<std::string> const& get_paths() const { return paths_; }

private:
    bench::bench_folder folder_;
    std::vector<std::string> paths_;
};

small_files const& get_small_files() {
    static small_files const files;
    return files;
}

void read_mapped(std::string const& path, std::byte* target) {
    int const descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat status {};
    if (descriptor < 0 || ::fstat(descriptor, &status) != 0) std::abort();
    auto const size = static_cast<std::size_t>(status.st_size);
    void* const data = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, descriptor, 0);
    if (data == MAP_FAILED) std::abort();
    std::memcpy(target, static_cast<std::byte const*>(data) + mrc_value_offset, small_file_value_bytes);
    ::munmap(data, size);
    ::close(descriptor);
}

void read_by_pread(std::string const& path, std::byte* target) {
    int const descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0 ||
        ::pread(descriptor, target, small_file_value_bytes, mrc_value_offset) !=
            static_cast<ssize_t>(small_file_value_bytes))
        std::abort();
    ::close(descriptor);
}

// Each iteration reads the next files_per_lap files through the library, the
// files after them by the mapped loop and the ones after those by the pread
// loop, so that each way finds the files it reads as far from the processor's
// caches as the others do (a way that read the files another had just read
// found them in the caches: a third faster).
void small_files_read_anew(benchmark::State& state) {
    std::vector<std::string> const& paths = get_small_files().get_paths();
    std::vector<image_location> locations;
    for (std::string const& path : paths) locations.emplace_back(path, image_location::no_stack_index);
    file_image_reader_provider provider(image_file_read_format_selector::get_shared());
    std::vector<std::uint64_t> const extents{small_file_side, small_file_side};
    array target = make_touched_array(extents, small_file_value_bytes);
    array loop_target = make_touched_array(extents, small_file_value_bytes);
    std::byte* const loop_data = static_cast<std::byte*>(loop_target.get_data());
    double library_seconds = 0;
    double mapped_seconds = 0;
    double pread_seconds = 0;
    std::uint64_t allocations = 0;
    double library_faults = 0;
    double pread_faults = 0;
    std::uint64_t next = 0;
    auto const file_at = [](std::uint64_t k) { return k % small_file_count; };
    for (auto _ : state) {
        std::uint64_t const first = next;
        next = (next + 3 * files_per_lap) % small_file_count;
        std::uint64_t const allocations_before = allocation_count.load(std::memory_order_relaxed);
        double const f0 = count_thread_faults();
        double const t0 = get_thread_seconds();
        for (std::uint64_t k = first; k < first + files_per_lap; ++k) {
            read(array_ref(target), locations[file_at(k)], provider);
            benchmark::DoNotOptimize(target.get_data());
        }
        double const t1 = get_thread_seconds();
        library_faults += count_thread_faults() - f0;
        allocations += allocation_count.load(std::memory_order_relaxed) - allocations_before;
        for (std::uint64_t k = first + files_per_lap; k < first + 2 * files_per_lap; ++k) {
            read_mapped(paths[file_at(k)], loop_data);
            benchmark::DoNotOptimize(loop_data);
        }
        double const f2 = count_thread_faults();
        double const t2 = get_thread_seconds();
        for (std::uint64_t k = first + 2 * files_per_lap; k < first + 3 * files_per_lap; ++k) {
            read_by_pread(paths[file_at(k)], loop_data);
            benchmark::DoNotOptimize(loop_data);
        }
        double const t3 = get_thread_seconds();
        pread_faults += count_thread_faults() - f2;
        library_seconds += t1 - t0;
        mapped_seconds += t2 - t1;
        pread_seconds += t3 - t2;
        state.SetIterationTime(t1 - t0);
    }
    read(array_ref(target), locations[0], provider);
    read_by_pread(paths[0], loop_data);
    if (std::memcmp(target.get_data(), loop_data, small_file_value_bytes) != 0)
        state.SkipWithError("the reads differ");
    double const files = static_cast<double>(state.iterations() * files_per_lap);
    state.counters["ns_per_file"] = library_seconds * 1e9 / files;
    state.counters["mapped_loop_ns"] = mapped_seconds * 1e9 / files;
    state.counters["pread_loop_ns"] = pread_seconds * 1e9 / files;
    state.counters["ratio_to_mapped_loop"] = mapped_seconds / library_seconds;
    state.counters["ratio_to_pread_loop"] = pread_seconds / library_seconds;
    state.counters["allocations_per_file"] = static_cast<double>(allocations) / files;
    state.counters["faults_per_file"] = library_faults / files;
    state.counters["pread_loop_faults_per_file"] = pread_faults / files;
}

BENCHMARK_CAPTURE(read_one_image_per_call, mapped, source::mapped)->UseManualTime();
BENCHMARK_CAPTURE(read_one_image_per_call, mapped_without_advice, source::mapped_without_advice)->UseManualTime();
BENCHMARK_CAPTURE(read_one_image_per_call, scratch, source::scratch)->UseManualTime();
BENCHMARK_CAPTURE(read_one_location_per_call, mapped, source::mapped)->UseManualTime();
BENCHMARK_CAPTURE(read_one_location_per_call, mapped_without_advice, source::mapped_without_advice)
    ->UseManualTime();
BENCHMARK_CAPTURE(read_one_location_per_call, scratch, source::scratch)->UseManualTime();
BENCHMARK_CAPTURE(read_patches_in_one_plan, mapped, source::mapped)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(read_patches_in_one_plan, scratch, source::scratch)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(small_files_read_anew)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace nurvel
