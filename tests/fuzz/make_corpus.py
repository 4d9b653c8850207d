#!/usr/bin/env python3
"""Seeds the fuzz targets from the shared fixtures: OUT/zdl and OUT/zd2 get the modules as
they are, OUT/elf the inner objects of all of them.

usage: make_corpus.py OUT [FIXTURES]   (FIXTURES defaults to ../shared/fixtures of the repo)
"""
import os
import pathlib
import struct
import sys


def inner_object(data):
    if data[:4] == b"ZDLF":
        pos, end = 0x80, len(data) - 16
        while pos + 8 <= end:
            tag, length = data[pos:pos + 4], struct.unpack_from("<I", data, pos + 4)[0]
            if tag == b"DATA":
                return data[pos + 8:pos + 8 + length]
            pos += 8 + length
        return None
    at = data.find(b"\x7fELF", 0, 512)
    return data[at:] if at >= 0 else None


def main():
    out = pathlib.Path(sys.argv[1])
    repo = pathlib.Path(__file__).resolve().parents[2]
    fixtures = pathlib.Path(sys.argv[2]) if len(sys.argv) > 2 else repo.parent / "shared" / "fixtures"
    for sub in ("zdl", "zd2", "elf"):
        (out / sub).mkdir(parents=True, exist_ok=True)
    for path in sorted(fixtures.rglob("*")):
        if path.suffix.upper() not in (".ZDL", ".ZD2"):
            continue
        data = path.read_bytes()
        name = "_".join(path.relative_to(fixtures).parts)
        (out / path.suffix[1:].lower() / name).write_bytes(data)
        obj = inner_object(data)
        if obj:
            (out / "elf" / (name + ".o")).write_bytes(obj)


if __name__ == "__main__":
    main()
