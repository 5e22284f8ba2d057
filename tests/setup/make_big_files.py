"""Writes COUNT files of SIZE pseudo-random bytes (the same every time) into FOLDER."""
import pathlib
import random
import sys

folder, count, size = pathlib.Path(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
folder.mkdir(parents=True, exist_ok=True)
generator = random.Random(20261226)
for index in range(count):
    (folder / f"part-{index:03}.bin").write_bytes(generator.randbytes(size))
