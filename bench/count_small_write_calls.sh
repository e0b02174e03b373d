#!/bin/sh
# The system calls one small write costs, through the library, by the plain
# loop and by the hand loops of a replacement (bare and guarded):
# small_write_calls (small_write_bench) writes 100 files of 256 x 256
# float32 values, over existing ones or to new paths, in one pass and then
# in two, under strace -f; the difference of the two runs' totals, over
# 100, is what one write costs, whatever the setup and the files' first
# writing cost (for new paths, less the unlink that frees each path).
# An MRC file over an existing one in a folder of the writer's own costs
# the library 16 calls on tmpfs: the folder opened, the name's status, the
# unnamed file made and its status, the write between two signal masks, the
# folder's status as the file is put in place (whether others may change
# it: its owner may have opened it to them during the write), the old
# file's ACL by its name and the name's status again (another file put
# there since would have given it), the inherited ACL removed, the hidden
# name linked and checked, the rename, two closes. On ext4 the names are
# exchanged, and the hidden name then unlinked: 17. A TIFF file costs 5
# more (libtiff's header, written as the file is made, between signal
# masks of its own; the header's offset of the directory and the directory,
# apart from the strip); a new path, where the unnamed file is linked at
# once, 10 (MRC) and 15 (TIFF).
# Usage: count_small_write_calls.sh [path of small_write_bench]
set -eu
bench=${1:-$(dirname "$0")/../build/release/bench/small_write_bench}
command -v strace >/dev/null || { echo "strace is not installed" >&2; exit 1; }
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
calls() {
    strace -f -o "$out/trace" "$bench" \
        --benchmark_filter="^small_write_calls/loop:$1/tif:$2/on_build_fs:$3/side:256/existing:$4/passes:$5/" \
        >/dev/null 2>&1
    # Every call begins a line with its name (a call of another thread in
    # between leaves it unfinished there, and resumed on a line of its own);
    # strace -c leaves out the calls it has no name for (getxattrat, to
    # strace before 6.13, is "syscall_0x1d0").
    grep -cE '^[0-9]+ +[a-z_0-9]+\(' "$out/trace"
}
printf "%-8s %-5s %-9s %-9s %s\n" loop format place paths calls_per_file
for side in 0 1 2 3; do
    for tif in 0 1; do
        for place in 0 1; do
            for existing in 1 0; do
                few=$(calls $side $tif $place $existing 1)
                many=$(calls $side $tif $place $existing 2)
                printf '%-8s %-5s %-9s %-9s %s\n' \
                    "$(echo nurvel plain bare guarded | cut -d' ' -f$((side + 1)))" \
                    "$([ $tif = 1 ] && echo tif || echo mrc)" "$([ $place = 1 ] && echo build_fs || echo tmpfs)" \
                    "$([ $existing = 1 ] && echo existing || echo new)" \
                    "$(echo "$many $few $existing" | awk '{ printf "%.1f", ($1 - $2) / 100 - ($3 == 0 ? 1 : 0) }')"
            done
        done
    done
done
