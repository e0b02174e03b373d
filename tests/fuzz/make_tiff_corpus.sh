#!/usr/bin/env bash
# Makes the seed corpus of the TIFF fuzzer in corpus/tiff: a few small files
# written by tifffile (python3-tifffile) and rewritten by tiffcp
# (libtiff-tools) in other layouts, compressions and byte orders.
# Inputs a fuzz run found that cost too long are kept in corpus/tiff beside
# them, as found: fuzz-timeout-self-linked-directory.tif, whose fourth
# directory links to itself.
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
# A page of 1.1 MB in one strip, which compresses to almost nothing.
tifffile.imwrite(f'{folder}/uint8-large.tif', numpy.zeros((1100, 1024), 'u1'), photometric='minisblack',
                 metadata=None)
PYTHON

cp "$work"/*.tif "$out"/
rm "$out/uint8-large.tif"
# Decoded row by row: a compressed strip too large to be decoded whole.
tiffcp -c lzw -r 1100 "$work/uint8-large.tif" "$out/uint8-lzw-large-strip.tif"
tiffcp -c lzw "$work/uint16-stack.tif" "$out/uint16-lzw.tif"
tiffcp -c lzw:2 -r 3 "$work/int16-big-endian.tif" "$out/int16-lzw-predictor.tif"
tiffcp -c packbits -B "$work/uint8.tif" "$out/uint8-packbits-big-endian.tif"
tiffcp -t -w 16 -l 16 -c lzw "$work/uint16-stack.tif" "$out/uint16-lzw-tiles.tif"
tiffcp -8 -B -c zip "$work/float64-bigtiff.tif" "$out/float64-bigtiff-big-endian.tif"
# Chains of directories that run in a loop: the last page's directory linked
# back to one before it, in a classic and a BigTIFF file; and two directories
# of a thousand tags each, linked to each other.
/usr/bin/python3 - "$out" <<'PYTHON'
import struct
import sys

folder = sys.argv[1]

def directories(data):
    order = '<' if data[:2] == b'II' else '>'
    big = struct.unpack(order + 'H', data[2:4])[0] == 43
    offset, count, entry = ('Q', 'Q', 20) if big else ('I', 'H', 12)
    places = []
    at = struct.unpack_from(order + offset, data, 8 if big else 4)[0]
    while at:
        entries = struct.unpack_from(order + count, data, at)[0]
        link = at + struct.calcsize(count) + entries * entry
        places.append((at, link))
        at = struct.unpack_from(order + offset, data, link)[0]
    return order + offset, places

def loop(source, target, back_to):
    data = bytearray(open(f'{folder}/{source}', 'rb').read())
    form, places = directories(data)
    struct.pack_into(form, data, places[-1][1], places[back_to][0])
    open(f'{folder}/{target}', 'wb').write(data)

loop('uint16-stack.tif', 'uint16-stack-loop.tif', 1)
loop('float64-bigtiff-big-endian.tif', 'float64-bigtiff-big-endian-loop.tif', 0)

entries = [(256, 8), (257, 8), (258, 8), (259, 1), (262, 1), (273, 8), (277, 1), (278, 8), (279, 64)]
entries += [(tag, 1) for tag in range(40000, 41000)]
size = 2 + 12 * len(entries) + 4
first = 8 + 64
data = bytearray(b'II*\0' + struct.pack('<I', first) + bytes(range(64)))
for link in (first + size, first):
    data += struct.pack('<H', len(entries))
    for tag, value in entries:
        data += struct.pack('<HHII', tag, 4 if tag in (273, 279) else 3, 1, value)
    data += struct.pack('<I', link)
open(f'{folder}/two-directories-of-many-tags-loop.tif', 'wb').write(data)
PYTHON
ls -l "$out"
