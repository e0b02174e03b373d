#!/usr/bin/python3
"""Reads a 4096 x 4096 int16 MRC file into a new float32 array, as a Python
user does, by mrcfile.mmap(path).data.astype(numpy.float32), and by nurvel
(converted_read_bench's row new_array: read(path, provider, float32)), in
alternating rounds, and prints the speed of nurvel as a ratio to mrcfile's
(mrcfile's time / nurvel's; above 1 nurvel is faster) with its median and
range over the rounds. Both are timed in wall time, the new array freed
after each read.

Run with Debian's python3 (/usr/bin/python3), which has python3-mrcfile:

    /usr/bin/python3 bench/new_array_mrcfile.py build/release/bench/converted_read_bench \\
        [--rounds 5 --reads 20]
"""

import argparse
import json
import os
import statistics
import subprocess
import tempfile
import time

import mrcfile
import numpy


def make_file(path):
    values = (numpy.arange(4096 * 4096, dtype=numpy.int64) * 7 % 100).astype(numpy.int16).reshape(4096, 4096)
    with mrcfile.new(path, overwrite=True) as created:
        created.set_data(values)
    return values


def time_mrcfile(path, reads):
    seconds = 0.0
    for _ in range(reads):
        start = time.perf_counter()
        with mrcfile.mmap(path, mode="r") as mapped:
            made = mapped.data.astype(numpy.float32)
        seconds += time.perf_counter() - start
        del made
    return seconds / reads


def run_new_array_row(bench):
    """The row's nurvel_ms and by_hand_ms, in seconds."""
    output = subprocess.run([bench, "--benchmark_filter=^new_array/", "--benchmark_format=json"],
                            check=True, capture_output=True, text=True).stdout
    row = json.loads(output)["benchmarks"][0]
    if "error_message" in row:
        raise SystemExit("converted_read_bench: " + row["error_message"])
    return row["nurvel_ms"] / 1e3, row["by_hand_ms"] / 1e3


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("bench")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--reads", type=int, default=20)
    arguments = parser.parse_args()

    with tempfile.TemporaryDirectory(prefix="nurvel-mrcfile-") as folder:
        path = os.path.join(folder, "image.mrc")
        expected = make_file(path)
        with mrcfile.mmap(path, mode="r") as mapped:
            if not numpy.array_equal(mapped.data.astype(numpy.float32), expected.astype(numpy.float32)):
                raise SystemExit("mrcfile read other values than were written")
        time_mrcfile(path, 2)

        ratios = []
        print("round  mrcfile_ms  nurvel_ms  by_hand_ms  ratio_to_mrcfile")
        for round_ in range(arguments.rounds):
            mrcfile_seconds = time_mrcfile(path, arguments.reads)
            nurvel_seconds, by_hand_seconds = run_new_array_row(arguments.bench)
            ratio = mrcfile_seconds / nurvel_seconds
            ratios.append(ratio)
            print(f"{round_:5d}  {mrcfile_seconds * 1e3:10.2f}  {nurvel_seconds * 1e3:9.2f}  "
                  f"{by_hand_seconds * 1e3:10.2f}  {ratio:16.3f}")
        print(f"median ratio_to_mrcfile {statistics.median(ratios):.3f}, "
              f"range {min(ratios):.3f} to {max(ratios):.3f}")


if __name__ == "__main__":
    main()
