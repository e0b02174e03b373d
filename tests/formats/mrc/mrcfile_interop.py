"""Exchanges MRC files with mrcfile, an independent implementation.

    write FOLDER   writes files with mrcfile, each with the raw values it
                   holds (little endian, in the order nurvel presents them)
                   and a line in FOLDER/manifest.txt:
                   file raw type extents core_rank
    check FOLDER   validates the files listed in FOLDER/manifest.txt (written
                   by nurvel in the same form) and compares shape and values
                   with mrcfile's reading of them; prints one line per fault
                   and exits non-zero when there is one.
"""

import os
import sys

import mrcfile
import numpy as np

TYPES = {
    "int8": np.int8,
    "uint8": np.uint8,
    "int16": np.int16,
    "uint16": np.uint16,
    "float16": np.float16,
    "float32": np.float32,
    "complex_float32": np.complex64,
}


def make_values(shape, dtype, seed):
    generator = np.random.default_rng(seed)
    count = int(np.prod(shape))
    if np.issubdtype(dtype, np.complexfloating):
        values = generator.standard_normal(count) + 1j * generator.standard_normal(count)
    elif np.issubdtype(dtype, np.floating):
        values = generator.standard_normal(count) * 1000
    else:
        info = np.iinfo(dtype)
        values = generator.integers(info.min, info.max, size=count, endpoint=True)
    return values.astype(dtype).reshape(shape)


def little_endian_bytes(array):
    return np.ascontiguousarray(array).astype(array.dtype.newbyteorder("<")).tobytes()


def patch_word(path, offset, value, big_endian):
    with open(path, "r+b") as stream:
        stream.seek(offset)
        stream.write(int(value).to_bytes(4, "big" if big_endian else "little", signed=True))


def write_files(folder):
    lines = []
    seed = 0

    def add(name, data, presented, type_name, core_rank, big_endian=False, nsymbt=0, axes=None, stack=False,
            patches=()):
        nonlocal seed
        seed += 1
        path = os.path.join(folder, name)
        stored = data.astype(data.dtype.newbyteorder(">" if big_endian else "<"))
        with mrcfile.new(path, overwrite=True) as mrc:
            mrc.set_data(stored)
            if stack:
                mrc.set_image_stack()
            elif data.ndim == 3:
                mrc.set_volume()
            if nsymbt:
                mrc.set_extended_header(np.zeros(nsymbt, dtype="V1"))
                mrc.header.exttyp = b"MRCO"
            if axes is not None:
                mrc.header.mapc, mrc.header.mapr, mrc.header.maps = axes
        for offset, value in patches:
            patch_word(path, offset, value, big_endian)
        raw = path + ".raw"
        with open(raw, "wb") as stream:
            stream.write(little_endian_bytes(presented))
        extents = ",".join(str(extent) for extent in presented.shape)
        lines.append(f"{name} {name}.raw {type_name} {extents} {core_rank}")

    for type_name in ["int8", "int16", "uint16", "float16", "float32", "complex_float32"]:
        dtype = TYPES[type_name]
        # mrcfile takes the header's byte order from the data's, and one-byte
        # values have none: their files are always little endian.
        for big_endian in (False, True) if np.dtype(dtype).itemsize > 1 else (False,):
            order = "big" if big_endian else "little"
            image = make_values((6, 7), dtype, seed)
            add(f"{type_name}-{order}-image.mrc", image, image, type_name, 2, big_endian)
            stack = make_values((3, 6, 7), dtype, seed + 100)
            add(f"{type_name}-{order}-stack.mrcs", stack, stack, type_name, 2, big_endian, stack=True)
            volume = make_values((4, 6, 7), dtype, seed + 200)
            add(f"{type_name}-{order}-volume.mrc", volume, volume, type_name, 3, big_endian)
            volumes = make_values((2, 3, 6, 7), dtype, seed + 300)
            add(f"{type_name}-{order}-volumes.mrc", volumes, volumes, type_name, 3, big_endian)

    # One image named as a stack is a stack of one.
    single = make_values((1, 6, 7), np.float32, 7)
    add("single.mrcs", single, single, "float32", 2, stack=True)
    # Extended headers of 100 and 1024 bytes are skipped.
    for nsymbt in (100, 1024):
        volume = make_values((4, 6, 7), np.float32, nsymbt)
        add(f"extended-{nsymbt}.mrc", volume, volume, "float32", 3, nsymbt=nsymbt)
    # Axes of space: the file's columns, rows and sections run along them.
    file_order = make_values((4, 6, 7), np.float32, 11)
    add("axes-2-1-3.mrc", file_order, np.transpose(file_order, (0, 2, 1)), "float32", 3, axes=(2, 1, 3))
    add("axes-3-2-1.mrc", file_order, np.transpose(file_order, (2, 1, 0)), "float32", 3, axes=(3, 2, 1))
    add("axes-1-2-3-big.mrc", file_order, file_order, "float32", 3, big_endian=True, axes=(1, 2, 3))
    # IMOD's stamp (1146047817) with the signed flag clear makes mode 0 uint8.
    signed = make_values((6, 7), np.int8, 13)
    add("imod-unsigned.mrc", signed, signed.view(np.uint8), "uint8", 2, patches=((152, 1146047817), (156, 0)))
    add("imod-signed.mrc", signed, signed, "int8", 2, patches=((152, 1146047817), (156, 1)))

    with open(os.path.join(folder, "manifest.txt"), "w") as stream:
        stream.write("\n".join(lines) + "\n")


def check_files(folder):
    faults = []
    with open(os.path.join(folder, "manifest.txt")) as stream:
        entries = [line.split() for line in stream if line.strip()]
    for name, raw, type_name, extents, core_rank in entries:
        path = os.path.join(folder, name)
        shape = tuple(int(extent) for extent in extents.split(","))
        messages = []

        class collect:
            @staticmethod
            def write(text):
                if text.strip():
                    messages.append(text.strip())

            @staticmethod
            def flush():
                pass

        if not mrcfile.validate(path, print_file=collect):
            faults.append(f"{name}: not valid: {'; '.join(messages)}")
        with mrcfile.open(path, permissive=False) as mrc:
            data = mrc.data
            # mrcfile presents a single section as an image.
            expected_shapes = [shape]
            if len(shape) == 3 and shape[0] == 1:
                expected_shapes.append(shape[1:])
            if data.shape not in expected_shapes:
                faults.append(f"{name}: shape {data.shape}, not {shape}")
            # Mode 0 is int8 to mrcfile; uint8 to nurvel with the stamp.
            expected_type = np.dtype(TYPES[type_name])
            if type_name == "uint8":
                expected_type = np.dtype(np.int8)
            if data.dtype.newbyteorder("=") != expected_type.newbyteorder("="):
                faults.append(f"{name}: type {data.dtype}, not {expected_type}")
            with open(os.path.join(folder, raw), "rb") as stream:
                if little_endian_bytes(data) != stream.read():
                    faults.append(f"{name}: the values differ")
            is_volume = mrc.is_volume() or mrc.is_volume_stack()
            if is_volume != (core_rank == "3"):
                faults.append(f"{name}: core rank {core_rank}, but mrcfile says volume {is_volume}")
    for fault in faults:
        print(fault)
    return 1 if faults else 0


def main(arguments):
    if len(arguments) != 3 or arguments[1] not in ("write", "check"):
        print(__doc__)
        return 2
    if arguments[1] == "write":
        write_files(arguments[2])
        return 0
    return check_files(arguments[2])


if __name__ == "__main__":
    sys.exit(main(sys.argv))
