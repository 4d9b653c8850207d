#!/usr/bin/env python3
"""Seeds the fuzz targets from the shared fixtures: OUT/zdl and OUT/zd2 get the modules as
they are, OUT/elf the inner objects of all of them; OUT/native_cache gets a native cache entry
and a pair of index and pack for fuzz_native_cache.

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


def native_entry(key, code, relocs):
    """A native cache entry: relocs are (offset, kind code, addend, tag, code offset or name)."""
    import hashlib
    b = b"ZDLNATV\x01" + struct.pack("<I", 2) + key + struct.pack("<II", 16, len(code)) + code
    b += struct.pack("<I", len(relocs))
    for off, kind, addend, tag, value in relocs:
        b += struct.pack("<IBqB", off, kind + 1, addend, tag)
        b += struct.pack("<I", value) if tag == 0 else struct.pack("<I", len(value)) + value
    b += bytes([7] * 32) + struct.pack("<10I", *range(10))
    return b + hashlib.sha256(b).digest()


def native_cache_seeds(out):
    out.mkdir(parents=True, exist_ok=True)
    key = bytes(range(32))
    e = native_entry(key, bytes(range(24)), [(0, 1, -4, 0, 3), (8, 3, 0, 1, b"helper")])
    (out / "entry").write_bytes(b"\x00" + key + e)
    pack = b"ZDLPACK\x02" + struct.pack("<I", 2) + e + native_entry(bytes(32), b"", [])
    idx = b"ZDLPIDX\x02" + struct.pack("<I", 2) + key + struct.pack("<QI", 12, len(e))
    idx += bytes(32) + struct.pack("<QI", 12 + len(e), 160)
    (out / "pair").write_bytes(b"\x01" + struct.pack("<H", len(idx)) + idx + pack)
    # Field by field: alignment 16, 24 code bytes, a 64-bit own-code site and a call to an import.
    code = bytes(range(24))
    (out / "fields").write_bytes(b"\x02" + bytes([4]) + struct.pack("<H", len(code)) + code +
                                 bytes([0, 0, 1, 0xFC, 0, 3, 8, 0, 3, 0, 1, 2]))


def main():
    out = pathlib.Path(sys.argv[1])
    repo = pathlib.Path(__file__).resolve().parents[2]
    fixtures = pathlib.Path(sys.argv[2]) if len(sys.argv) > 2 else repo.parent / "shared" / "fixtures"
    native_cache_seeds(out / "native_cache")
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
