#!/usr/bin/env bash
# Makes the seed corpus of the TIFF fuzzer in corpus/tiff: a few small files
# written by tifffile (python3-tifffile) and rewritten by tiffcp
# (libtiff-tools) in other layouts, compressions and byte orders.
set -euo pipefail
cd "$(dirname "$0")"
out=corpus/tiff
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$out"

/usr/bin/python3 - "$work" <<'PYTHON'
import sys
import numpy
import tifffile

folder = sys.argv[1]
random = numpy.random.default_rng(9)
def write(name, pages, dtype, **options):
    values = (random.uniform(0, 200, size=(pages, 6, 9))).astype(dtype)
    with tifffile.TiffWriter(f'{folder}/{name}.tif', **{k: options.pop(k) for k in ('bigtiff', 'byteorder') if k in options}) as tiff:
        for page in values:
            tiff.write(page, photometric='minisblack', metadata=None, **options)
write('uint8', 1, 'u1')
write('uint16-stack', 3, 'u2', rowsperstrip=2)
write('int16-big-endian', 2, 'i2', byteorder='>')
write('float32-deflate-tiles', 1, 'f4', compression='zlib', tile=(16, 16))
write('float64-bigtiff', 2, 'f8', bigtiff=True, rowsperstrip=1)
write('complex64-big-endian', 1, 'c8', byteorder='>')
write('uint32-deflate-predictor', 1, 'u4', compression='zlib', predictor=True)
PYTHON

cp "$work"/*.tif "$out"/
tiffcp -c lzw "$work/uint16-stack.tif" "$out/uint16-lzw.tif"
tiffcp -c lzw:2 -r 3 "$work/int16-big-endian.tif" "$out/int16-lzw-predictor.tif"
tiffcp -c packbits -B "$work/uint8.tif" "$out/uint8-packbits-big-endian.tif"
tiffcp -t -w 16 -l 16 -c lzw "$work/uint16-stack.tif" "$out/uint16-lzw-tiles.tif"
tiffcp -8 -B -c zip "$work/float64-bigtiff.tif" "$out/float64-bigtiff-big-endian.tif"
ls -l "$out"
