#!/usr/bin/python3
"""Reads a stack of 16 images of 2048 x 3072 values (int8, int16, float16)
frame by frame into one float32 frame, as a Python user does, by
mrcfile.mmap(path) and numpy.copyto from each frame of its data, the file
mapped once; beside nurvel's held and fresh readers of the same stack
(held_read_bench's rows mrc_frames), in alternating rounds, with the file in
the page cache in either state of those rows: 0, written 4 KiB at a time
(pages of 4 KiB), 1, dropped and read again 128 KiB at a time as cat does
(large folios). Prints, per row, the medians and ranges over the rounds of
mrcfile's time per stack and its ratio to nurvel's (mrcfile's time /
nurvel's; above 1 nurvel is faster).

Run with Debian's python3 (/usr/bin/python3), which has python3-mrcfile:

    /usr/bin/python3 bench/frames_mrcfile.py build/release/bench/held_read_bench [--rounds 3]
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

frames, rows, columns = 16, 2048, 3072
# held_read_bench's indices of the types in its frame_types.
types = {"int8": (numpy.int8, 0), "int16": (numpy.int16, 1), "float16": (numpy.float16, 3)}


def make_file(path, dtype):
    values = (numpy.arange(frames * rows * columns, dtype=numpy.int64) * 7 % 100).astype(dtype)
    with mrcfile.new(path, overwrite=True) as created:
        created.set_data(values.reshape(frames, rows, columns))


# As held_read_bench does: pages of 4 KiB, or large folios (Python has no
# mincore: the rows' faults tell the state).
def hold_in_page_cache(path, folios):
    descriptor = os.open(path, os.O_RDWR)
    try:
        size = os.lseek(descriptor, 0, os.SEEK_END)
        os.fdatasync(descriptor)
        os.posix_fadvise(descriptor, 0, 0, os.POSIX_FADV_DONTNEED)
        if folios:
            os.lseek(descriptor, 0, os.SEEK_SET)
            while os.read(descriptor, 131072):
                pass
        else:
            with open(path, "rb") as whole:
                data = whole.read()
            os.fdatasync(descriptor)
            os.posix_fadvise(descriptor, 0, 0, os.POSIX_FADV_DONTNEED)
            for at in range(0, size, 4096):
                os.pwrite(descriptor, data[at:at + 4096], at)
    finally:
        os.close(descriptor)


def time_mrcfile(path, laps):
    frame = numpy.ones((rows, columns), dtype=numpy.float32)
    seconds = []
    for _ in range(laps):
        start = time.perf_counter()
        with mrcfile.mmap(path, mode="r") as mapped:
            for f in range(frames):
                numpy.copyto(frame, mapped.data[f], casting="unsafe")
        seconds.append(time.perf_counter() - start)
    return statistics.median(seconds)


def run_row(bench, type_index, folios):
    """nurvel's held and fresh times per stack, in seconds."""
    name = f"^mrc_frames/type:{type_index}/folios:{folios}/"
    output = subprocess.run([bench, "--benchmark_filter=" + name, "--benchmark_format=json"],
                            check=True, capture_output=True, text=True).stdout
    row = json.loads(output)["benchmarks"][0]
    return row["held_ms"] / 1e3, row["fresh_ms"] / 1e3, row["held_minflt"]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("bench")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--laps", type=int, default=5)
    arguments = parser.parse_args()
    with tempfile.TemporaryDirectory(prefix="nurvel-frames-mrcfile-") as folder:
        print("row              mrcfile_ms            held_to_mrcfile       fresh_to_mrcfile")
        for type_name, (dtype, type_index) in types.items():
            path = os.path.join(folder, type_name + ".mrc")
            make_file(path, dtype)
            for folios in (0, 1):
                mrcfile_ms, held, fresh = [], [], []
                for _ in range(arguments.rounds):
                    hold_in_page_cache(path, folios)
                    time_mrcfile(path, 1)
                    mrcfile_seconds = time_mrcfile(path, arguments.laps)
                    held_seconds, fresh_seconds, _ = run_row(arguments.bench, type_index, folios)
                    mrcfile_ms.append(mrcfile_seconds * 1e3)
                    held.append(mrcfile_seconds / held_seconds)
                    fresh.append(mrcfile_seconds / fresh_seconds)

                def show(values):
                    return f"{statistics.median(values):.3g} [{min(values):.3g}-{max(values):.3g}]"

                print(f"{type_name:8s} folios {folios}  {show(mrcfile_ms):20s}  {show(held):20s}  {show(fresh)}")


if __name__ == "__main__":
    main()
