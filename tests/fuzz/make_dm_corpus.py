#!/usr/bin/env python3
"""Makes the seed corpus of the DM fuzzer in corpus/dm: a few small DM 3 and
DM 4 files written byte by byte, as the DM tests write theirs: a thumbnail
and an image (or a stack), in both value byte orders, with values at odd and
at aligned offsets, and structs, strings and nested arrays among the tags."""

import os
import struct

here = os.path.dirname(os.path.abspath(__file__))
out = os.path.join(here, "corpus", "dm")
os.makedirs(out, exist_ok=True)


class Writer:
    def __init__(self, version, little):
        self.version = version
        self.little = little
        self.word = 4 if version == 3 else 8

    def put(self, value, count):
        return value.to_bytes(count, "big")

    def words(self, values):
        return b"".join(self.put(v, self.word) for v in values)

    def group(self, name, children):
        body = b"\x00\x00" + self.put(len(children), self.word) + b"".join(children)
        return self.entry(20, name) + body

    def entry(self, kind, name):
        padding = b"" if self.version == 3 else bytes(8)
        return bytes([kind]) + self.put(len(name), 2) + name.encode() + padding

    def datum(self, name, encoding, value):
        return (self.entry(21, name) + b"%%%%" + self.put(len(encoding), self.word) + self.words(encoding) + value)

    def integer(self, name, value, code=5, fmt="I"):
        return self.datum(name, [code], struct.pack(("<" if self.little else ">") + fmt, value))

    def image(self, data_type, dimensions, element, fmt, values, filler):
        order = "<" if self.little else ">"
        stored = b"".join(struct.pack(order + fmt, v) for v in values)
        return self.group("", [
            self.group("ImageData", [
                self.integer("DataType", data_type, 3, "i"),
                self.group("Dimensions", [self.integer("", d) for d in dimensions]),
                self.datum("Filler", [18, filler], b"f" * filler),
                self.datum("Data", [20] + element + [len(values)], stored),
            ]),
            self.group("ImageTags", [
                self.datum("Name", [20, 4, 3], "abc".encode("utf-16-le" if self.little else "utf-16-be")),
                self.datum("Pixel", [15, 0, 2, 0, 6, 0, 7], bytes(12)),
                self.datum("Nested", [20, 20, 2, 2, 2], bytes(8)),
            ]),
        ])

    def file(self, root):
        header = self.put(self.version, 4) + self.put(0, self.word) + self.put(1 if self.little else 0, 4)
        return header + b"\x01\x00" + self.put(len(root), self.word) + b"".join(root)


def write(name, version, little, images, thumbnails):
    w = Writer(version, little)
    thumb = w.image(23, [2, 2], [5], "I", [0x7F7F7F7F] * 4, 0)
    made = [w.image(*image) for image in images]
    root = [w.group("ImageList", ([thumb] if thumbnails else []) + made)]
    if thumbnails:
        root.append(w.group("Thumbnails", [w.group("", [w.integer("ImageIndex", 0)])]))
    with open(os.path.join(out, name), "wb") as stream:
        stream.write(w.file(root))


write("int16-image-v3-little.dm3", 3, True, [(1, [3, 2], [2], "h", list(range(-3, 3)), 1)], True)
write("float32-stack-v4-big.dm4", 4, False, [(2, [2, 2, 3], [6], "f", [i * 0.5 for i in range(12)], 0)], True)
write("complex64-image-v4-little.dm4", 4, True, [(3, [2, 2], [6], "f", [i * 1.25 for i in range(8)], 3)], False)
write("uint16-images-v3-big.dm3", 3, False,
      [(10, [4, 2], [4], "H", list(range(8)), 0), (6, [2, 2], [10], "B", [1, 2, 3, 4], 0)], True)
write("float64-image-v4-big.dm4", 4, False, [(12, [2, 3], [7], "d", [i / 3 for i in range(6)], 5)], True)
