#!/usr/bin/env python3
"""Writes a .tar.gz with Python's own tarfile, as the test describes it in JSON on stdin:

  {"out": "/path/x.tar.gz", "level": 6, "entries": [
     {"name": "a/b", "type": "file", "hex": "...", "mode": 420},
     {"name": "a/c", "type": "file", "file": "/path/of/contents", "mode": 493},
     {"name": "a/", "type": "dir"},
     {"name": "a/l", "type": "symlink", "link": "b"},
     {"name": "a/h", "type": "hardlink", "link": "a/b"},
     {"name": "a/d", "type": "chardev"}, {"name": "a/f", "type": "fifo"},
     {"name": "a/t", "type": "file", "declaredSize": 7516192768, "hex": "..."}]}

An entry with "declaredSize" gets a header claiming that size followed by only its own bytes and
nothing else: a damaged archive on purpose (it must come last). {"archives": [spec, ...]} writes
several in one run.
"""
import gzip
import io
import json
import sys
import tarfile

TYPES = {
    "file": tarfile.REGTYPE, "dir": tarfile.DIRTYPE, "symlink": tarfile.SYMTYPE,
    "hardlink": tarfile.LNKTYPE, "chardev": tarfile.CHRTYPE, "fifo": tarfile.FIFOTYPE,
}


def info_of(entry, size):
    info = tarfile.TarInfo(entry["name"])
    info.type = TYPES[entry.get("type", "file")]
    info.mode = entry.get("mode", 0o755 if info.type == tarfile.DIRTYPE else 0o644)
    info.linkname = entry.get("link", "")
    info.size = size if info.type == tarfile.REGTYPE else 0
    if info.type == tarfile.CHRTYPE:
        info.devmajor, info.devminor = 1, 3
    return info


def write(spec):
    # Streamed, so that a large archive is never held in memory.
    with gzip.open(spec["out"], "wb", compresslevel=spec.get("level", 6)) as out:
        archive = tarfile.open(fileobj=out, mode="w", format=tarfile.GNU_FORMAT)
        for entry in spec["entries"]:
            data = bytes.fromhex(entry.get("hex", ""))
            if "declaredSize" in entry:
                out.write(info_of(entry, entry["declaredSize"]).tobuf(tarfile.GNU_FORMAT) + data)
                return  # no end blocks after the damaged entry
            if "file" in entry:
                with open(entry["file"], "rb") as contents:
                    contents.seek(0, 2)
                    size = contents.tell()
                    contents.seek(0)
                    archive.addfile(info_of(entry, size), contents)
            else:
                archive.addfile(info_of(entry, len(data)), io.BytesIO(data))
        archive.close()


spec = json.load(sys.stdin)
for one in spec.get("archives", [spec]):
    write(one)
