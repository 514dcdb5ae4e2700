#!/usr/bin/env python3
"""Packs the demo's download: the sample application under Payload/, zipped, with filler data.

    pack-payload.py SOURCES OUTPUT.zip [--filler-size BYTES]

Zip, because the archive engine reads formats that compress their own entries and no archive
compressed as a whole (no .tar.gz). The filler is incompressible and the same on every build,
so the download has a size worth a progress bar and the archive is reproducible.
"""

import argparse
import os
import random
import sys
import zipfile

FIXED_TIME = (1980, 1, 1, 0, 0, 0)
FILLER_NAME = "foyer-demo/share/sample-data.bin"


def entry(name, mode, is_directory=False):
    info = zipfile.ZipInfo(name + ("/" if is_directory else ""), FIXED_TIME)
    info.create_system = 3  # Unix, so the mode bits are read back
    info.external_attr = ((0o040000 if is_directory else 0o100000) | mode) << 16
    info.compress_type = zipfile.ZIP_STORED if is_directory else zipfile.ZIP_DEFLATED
    return info


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("sources")
    parser.add_argument("output")
    parser.add_argument("--filler-size", type=int, default=6 * 1000 * 1000)
    options = parser.parse_args()

    members = []
    for root, directories, files in os.walk(options.sources):
        directories.sort()
        relative_root = os.path.relpath(root, options.sources)
        if relative_root != ".":
            members.append((relative_root.replace(os.sep, "/"), root, True))
        for name in sorted(files):
            path = os.path.join(root, name)
            members.append((os.path.relpath(path, options.sources).replace(os.sep, "/"), path, False))

    temporary = options.output + ".part"
    with zipfile.ZipFile(temporary, "w") as archive:
        for name, path, is_directory in members:
            mode = os.stat(path).st_mode & 0o777
            if is_directory:
                archive.writestr(entry(name, 0o755, True), b"")
            else:
                with open(path, "rb") as source:
                    archive.writestr(entry(name, 0o755 if mode & 0o100 else 0o644), source.read())
        if options.filler_size > 0:
            filler = random.Random(8).randbytes(options.filler_size)
            info = entry(FILLER_NAME, 0o644)
            info.compress_type = zipfile.ZIP_STORED  # it would not shrink
            archive.writestr(info, filler)
    os.replace(temporary, options.output)
    return 0


if __name__ == "__main__":
    sys.exit(main())
