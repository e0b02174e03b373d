#!/bin/sh
# The system calls one small write costs, through the library and by the
# plain loop: small_write_calls (small_write_bench) writes 100 files of
# 256 x 256 float32 values over existing ones, in one pass and then in two,
# under strace -f -c; the difference of the two runs' totals, over 100, is
# what one write costs, whatever the setup and the files' first writing
# cost.
# Usage: count_small_write_calls.sh [path of small_write_bench]
set -eu
bench=${1:-$(dirname "$0")/../build/release/bench/small_write_bench}
command -v strace >/dev/null || { echo "strace is not installed" >&2; exit 1; }
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
calls() {
    strace -f -c -o "$out/count" "$bench" \
        --benchmark_filter="^small_write_calls/plain:$1/tif:$2/on_build_fs:$3/side:256/passes:$4/" >/dev/null 2>&1
    awk '$NF == "total" { print $(NF-2) }' "$out/count"
}
printf '%-6s %-5s %-10s %s\n' side format place calls_per_file
for plain in 0 1; do
    for tif in 0 1; do
        for place in 0 1; do
            few=$(calls $plain $tif $place 1)
            many=$(calls $plain $tif $place 2)
            printf '%-6s %-5s %-10s %s\n' "$([ $plain = 1 ] && echo plain || echo nurvel)" \
                "$([ $tif = 1 ] && echo tif || echo mrc)" "$([ $place = 1 ] && echo build_fs || echo tmpfs)" \
                "$(echo "$many $few" | awk '{ printf "%.1f", ($1 - $2) / 100 }')"
        done
    done
done
