#!/usr/bin/python3
"""Reads one uncompressed uint16 TIFF stack as a whole, opened anew for every
read, by tifffile (memmap, then a copy into a preallocated array) and by
nurvel (tiff_bench's row uncompressed_uint16_stack_opened_per_read), in
alternating rounds on the same file, and prints the speed of nurvel as a
ratio to tifffile's (tifffile's time / nurvel's; above 1 nurvel is faster)
with its median and range over the rounds.

Both sides are timed in CPU time of the reading thread, system time included.
Run with Debian's python3 (/usr/bin/python3), which has python3-tifffile:

    /usr/bin/python3 bench/tiff_stack_tifffile.py build/release/bench/tiff_bench \\
        [--pages 16 --height 1024 --width 1024 --rounds 5 --reads 20 --cpu N]
"""

import argparse
import json
import os
import statistics
import subprocess
import tempfile
import time

import numpy
import tifffile


def make_stack(path, pages, height, width):
    values = numpy.arange(pages * height * width, dtype=numpy.uint64)
    values = (values * 7 % 65521).astype(numpy.uint16).reshape(pages, height, width)
    tifffile.imwrite(path, values, photometric="minisblack")
    return values


def time_tifffile(path, out, reads):
    seconds = 0.0
    for _ in range(reads):
        start = time.thread_time()
        mapped = tifffile.memmap(path, mode="r")
        numpy.copyto(out, mapped)
        del mapped
        seconds += time.thread_time() - start
    return seconds / reads


def time_nurvel(bench, path, reads, cpu):
    command = [bench, "--benchmark_filter=^uncompressed_uint16_stack_opened_per_read/",
               "--benchmark_format=json"]
    if cpu is not None:
        command = ["taskset", "-c", str(cpu)] + command
    environment = dict(os.environ, NURVEL_BENCH_TIFF_STACK=path)
    # The row runs a fixed count of reads; --reads only sets tifffile's.
    result = subprocess.run(command, env=environment, check=True, capture_output=True, text=True)
    row = json.loads(result.stdout)["benchmarks"][0]
    if row.get("error_occurred"):
        raise SystemExit("tiff_bench: " + row.get("error_message", "the row failed"))
    return row["ms_per_read"] / 1e3, row["libtiff_ms_per_read"] / 1e3


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("bench")
    parser.add_argument("--pages", type=int, default=16)
    parser.add_argument("--height", type=int, default=1024)
    parser.add_argument("--width", type=int, default=1024)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--reads", type=int, default=20)
    parser.add_argument("--cpu", type=int, default=None)
    arguments = parser.parse_args()
    if arguments.cpu is not None:
        os.sched_setaffinity(0, {arguments.cpu})

    with tempfile.TemporaryDirectory(prefix="nurvel-tifffile-") as folder:
        path = os.path.join(folder, "stack.tif")
        expected = make_stack(path, arguments.pages, arguments.height, arguments.width)
        out = numpy.empty_like(expected)
        time_tifffile(path, out, 2)
        if not numpy.array_equal(out, expected):
            raise SystemExit("tifffile read other values than were written")

        ratios = []
        print(f"{arguments.pages} x {arguments.height} x {arguments.width} uint16, uncompressed, "
              f"{os.path.getsize(path)} bytes")
        print("round  tifffile_ms  nurvel_ms  libtiff_ms  ratio_to_tifffile")
        for round_ in range(arguments.rounds):
            tifffile_seconds = time_tifffile(path, out, arguments.reads)
            nurvel_seconds, libtiff_seconds = time_nurvel(arguments.bench, path, arguments.reads, arguments.cpu)
            ratio = tifffile_seconds / nurvel_seconds
            ratios.append(ratio)
            print(f"{round_:5d}  {tifffile_seconds * 1e3:11.2f}  {nurvel_seconds * 1e3:9.2f}  "
                  f"{libtiff_seconds * 1e3:10.2f}  {ratio:17.3f}")
        print(f"median ratio_to_tifffile {statistics.median(ratios):.3f}, "
              f"range {min(ratios):.3f} to {max(ratios):.3f}")


if __name__ == "__main__":
    main()
