#!/usr/bin/env python3
"""Usage: kit_has_no_build_time.py KIT_FOLDER [RUNTIME_DLL...]

The programs of the setup kit carry no time of their build: the PE header's
TimeDateStamp, which the linker and strip fill with the time they run unless
told otherwise, is 0 in each, and so is the export table's of each DLL built
here. The runtime DLLs come as Debian built them, with the time of that
build in their export tables, the same in every build of ours. Two builds
of one tree then make the same single-file setup."""
import pathlib
import struct
import sys

kit = pathlib.Path(sys.argv[1])
runtime = {name.lower() for name in sys.argv[2:]}
failures = []
for program in sorted(kit.iterdir()):
    if program.suffix.lower() not in (".exe", ".dll"):
        continue
    data = program.read_bytes()
    header = struct.unpack_from("<I", data, 0x3C)[0]
    stamp = struct.unpack_from("<I", data, header + 8)[0]
    if stamp != 0:
        failures.append(f"{program.name}: the header's time is {stamp:#x}")
    # The export directory (data directory 0) holds a time of its own.
    optional = header + 24
    magic = struct.unpack_from("<H", data, optional)[0]
    directories = optional + (96 if magic == 0x10B else 112)
    export_rva, export_size = struct.unpack_from("<II", data, directories)
    if export_size == 0 or program.name.lower() in runtime:
        continue
    sections = optional + struct.unpack_from("<H", data, header + 20)[0]
    for index in range(struct.unpack_from("<H", data, header + 6)[0]):
        _, virtual_size, virtual_address, _, raw_pointer = struct.unpack_from("<8sIIII", data, sections + 40 * index)
        if virtual_address <= export_rva < virtual_address + max(virtual_size, 1):
            export_stamp = struct.unpack_from("<I", data, raw_pointer + export_rva - virtual_address + 4)[0]
            if export_stamp not in (0, 0xFFFFFFFF):
                failures.append(f"{program.name}: the export table's time is {export_stamp:#x}")
if failures:
    print("\n".join(failures))
    sys.exit(1)
print(f"setup kit {kit}: no build time in any program")
