"""Exchanges TIFF files with tifffile, a TIFF implementation written
independently of the library and of libtiff.

write FOLDER: writes files of every sample type, layout and byte order with
tifffile, each with a .raw file of its samples (little-endian, row-major) and
a line in FOLDER/manifest.txt: file raw type extents.

check FOLDER: reads the files that FOLDER/manifest.txt lists (written by the
library) with tifffile and compares their samples, tags and compression with
the .raw files. Exits non-zero on the first difference.
"""

import os
import sys

import numpy
import tifffile

TYPES = {
    'int8': 'i1', 'uint8': 'u1', 'int16': 'i2', 'uint16': 'u2', 'int32': 'i4', 'uint32': 'u4',
    'int64': 'i8', 'uint64': 'u8', 'float16': 'f2', 'float32': 'f4', 'float64': 'f8',
    'complex_float32': 'c8', 'complex_float64': 'c16',
}
# The tags the library writes, and no other.
PAGE_TAGS = {256, 257, 258, 259, 262, 273, 274, 277, 278, 279, 284, 339}


def lzw_decode(data, out=None, **kwargs):
    """TIFF's LZW (MSB-first codes, early change), for tifffile without the
    imagecodecs package, which Debian does not ship."""
    data = bytes(data)
    result = bytearray()
    table = [bytes([i]) for i in range(256)] + [b'', b'']
    width = 9
    position = 0
    end = len(data) * 8
    previous = None
    while position + width <= end:
        at = position >> 3
        chunk = int.from_bytes(data[at:at + 4].ljust(4, b'\0'), 'big')
        code = (chunk >> (32 - (position & 7) - width)) & ((1 << width) - 1)
        position += width
        if code == 256:
            del table[258:]
            width = 9
            previous = None
            continue
        if code == 257:
            break
        if previous is None:
            entry = table[code]
        else:
            if code < len(table):
                entry = table[code]
            elif code == len(table):
                entry = previous + previous[:1]
            else:
                raise ValueError('LZW code out of range')
            table.append(previous + entry[:1])
        result += entry
        previous = entry
        if len(table) + 1 >= (1 << width) and width < 12:
            width += 1
    return bytes(result)


def make_values(dtype, shape, random):
    dtype = numpy.dtype(dtype)
    if dtype.kind in 'iu':
        info = numpy.iinfo(dtype)
        return random.integers(info.min, info.max, size=shape, dtype=dtype, endpoint=True)
    real = random.uniform(-1000, 1000, size=shape)
    if dtype.kind == 'c':
        real = real + 1j * random.uniform(-1000, 1000, size=shape)
    return real.astype(dtype)


def write(folder):
    random = numpy.random.default_rng(20230203)
    layouts = [('strips-1', {'rowsperstrip': 1}), ('strips-7', {'rowsperstrip': 7}), ('strips-all', {}),
               ('tiles-16', {'tile': (16, 16)}), ('tiles-32', {'tile': (32, 32)})]
    lines = []
    index = 0
    for name, code in TYPES.items():
        for layout_name, layout in layouts:
            for compression in (None, 'zlib'):
                index += 1
                byteorder = '>' if index % 2 == 0 else '<'
                bigtiff = index % 3 == 0
                pages = 3 if (index // 3) % 2 == 0 else 1
                # tifffile differences integers of up to 32 bits only.
                predictor = (compression == 'zlib' and numpy.dtype(code).kind in 'iu' and numpy.dtype(code).itemsize <= 4
                             and (index // 5) % 2 == 0)
                values = make_values(code, (pages, 37, 45), random)
                file = f'{name}-{layout_name}-{compression}-{index}.tif'
                with tifffile.TiffWriter(os.path.join(folder, file), bigtiff=bigtiff, byteorder=byteorder) as tiff:
                    for page in values:
                        tiff.write(page.astype(numpy.dtype(code).newbyteorder(byteorder)), photometric='minisblack',
                                   compression=compression, predictor=predictor, metadata=None, **layout)
                raw = file + '.raw'
                values.astype(numpy.dtype(code).newbyteorder('<')).tofile(os.path.join(folder, raw))
                extents = '37,45' if pages == 1 else f'{pages},37,45'
                lines.append(f'{file} {raw} {name} {extents}\n')
    with open(os.path.join(folder, 'manifest.txt'), 'w') as manifest:
        manifest.writelines(lines)


def check(folder):
    tifffile.TIFF.DECOMPRESSORS._codecs[5] = lzw_decode
    with open(os.path.join(folder, 'manifest.txt')) as manifest:
        entries = [line.split() for line in manifest if line.strip()]
    for file, raw, name, extents in entries:
        extents = tuple(int(e) for e in extents.split(','))
        dtype = numpy.dtype(TYPES[name])
        expected = numpy.fromfile(os.path.join(folder, raw), dtype=dtype.newbyteorder('<')).reshape(extents)
        with tifffile.TiffFile(os.path.join(folder, file)) as tiff:
            pages = len(tiff.pages)
            if pages != (extents[0] if len(extents) == 3 else 1):
                sys.exit(f'{file}: {pages} pages')
            for page in tiff.pages:
                tags = {tag.code for tag in page.tags.values()}
                if tags != PAGE_TAGS:
                    sys.exit(f'{file}: tags {sorted(tags)}')
                wanted = 1 if dtype.kind in 'fc' else 5
                if page.compression != wanted:
                    sys.exit(f'{file}: compression {page.compression}')
                if page.dtype != dtype or page.shape != extents[-2:]:
                    sys.exit(f'{file}: {page.dtype} {page.shape}')
            values = numpy.stack([page.asarray() for page in tiff.pages])
        if not numpy.array_equal(values.reshape(extents), expected):
            sys.exit(f'{file}: the values differ')
    print(f'{len(entries)} files checked')


if __name__ == '__main__':
    {'write': write, 'check': check}[sys.argv[1]](sys.argv[2])
