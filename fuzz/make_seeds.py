#!/usr/bin/env python3
"""Writes the seed corpora of the property-list, archive and event-script fuzzers into
fuzz/corpus/. The bridge fuzzers' seeds come from foyer_bridge_seeds (BridgeSeeds.cpp).
Standard library only; bsdtar (libarchive-tools) adds a cpio and a 7-Zip seed where it is present."""

import datetime
import io
import os
import plistlib
import shutil
import subprocess
import tarfile
import tempfile
import zipfile

CORPUS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")


def write(target, name, data):
    os.makedirs(os.path.join(CORPUS, target), exist_ok=True)
    with open(os.path.join(CORPUS, target, name), "wb") as file:
        file.write(data)


def property_lists():
    preferences = {
        "Environment": {"PATH": "/usr/bin", "TMPDIR": "/elsewhere"},
        "Window": {"Width": "800", "Height": 600.7},
        "Extensions": [{"Name": "Welcome", "URL": "Extensions/Welcome.zip", "SHA256": "ab" * 32},
                       {"Name": "Finish", "URL": "https://127.0.0.1/Finish.zip"}],
    }
    tool_output = {
        "system-entities": [{"dev-entry": "/dev/loop0", "mount-point": "/media/Disk", "content-hint": "Apple_HFS"}],
        "Size": 1 << 40, "Negative": -(1 << 62), "Checksum": b"\x00\x01\xff", "Created": datetime.datetime(2001, 1, 1),
        "Writable": False, "Ratio": 0.25,
    }
    write("fuzz_property_list", "preferences.xml", plistlib.dumps(preferences, fmt=plistlib.FMT_XML))
    write("fuzz_property_list", "preferences.binary", plistlib.dumps(preferences, fmt=plistlib.FMT_BINARY))
    write("fuzz_property_list", "tool-output.xml", plistlib.dumps(tool_output, fmt=plistlib.FMT_XML))
    write("fuzz_property_list", "tool-output.binary", plistlib.dumps(tool_output, fmt=plistlib.FMT_BINARY))
    # Shared children: small on disk, large once every reference is copied.
    shared = ["x"]
    for _ in range(6):
        shared = [shared, shared]
    write("fuzz_property_list", "shared.binary", plistlib.dumps({"tree": shared}, fmt=plistlib.FMT_BINARY))
    write("fuzz_property_list", "nested.xml", b"<?xml version=\"1.0\"?><plist version=\"1.0\">"
          + b"<array>" * 40 + b"<string>deep</string>" + b"</array>" * 40 + b"</plist>")
    write("fuzz_property_list", "comment.xml", b"<plist><!-- <dict> --><dict><key>a</key><![CDATA[<dict>]]></dict></plist>")


def tar_bytes(members, format=tarfile.GNU_FORMAT):
    """members: (TarInfo settings, data or None). Trailing padding cut to the two end blocks."""
    buffer = io.BytesIO()
    with tarfile.open(fileobj=buffer, mode="w", format=format) as archive:
        for settings, data in members:
            info = tarfile.TarInfo(settings.pop("name"))
            for key, value in settings.items():
                setattr(info, key, value)
            if data is not None:
                info.size = len(data)
                archive.addfile(info, io.BytesIO(data))
            else:
                archive.addfile(info)
    data = buffer.getvalue().rstrip(b"\0")
    return data + b"\0" * (512 - len(data) % 512) + b"\0" * 1024


def zip_bytes(members, method=zipfile.ZIP_DEFLATED):
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w", method) as archive:
        for name, data in members:
            archive.writestr(name, data)
    return buffer.getvalue()


def archives():
    write("fuzz_archive", "extension.zip", zip_bytes([("Welcome/", b""), ("Welcome/index.html", b"<html>hi</html>" * 4)]))
    write("fuzz_archive", "stored.zip", zip_bytes([("a/b/c.txt", b"stored")], zipfile.ZIP_STORED))
    write("fuzz_archive", "dot-dot.zip", zip_bytes([("ok.txt", b"1"), ("../escaped.txt", b"2")]))
    # A name that is not UTF-8, with the zip's UTF-8 flag off.
    raw = io.BytesIO()
    with zipfile.ZipFile(raw, "w") as archive:
        info = zipfile.ZipInfo("caf\xe9.txt")
        archive.writestr(info, b"latin-1 name")
    write("fuzz_archive", "latin1-name.zip", raw.getvalue())
    # A small zip bomb: a megabyte of zeros in a kilobyte.
    write("fuzz_archive", "ratio.zip", zip_bytes([("zeros.bin", b"\0" * (1 << 20))]))

    regular = tarfile.REGTYPE
    write("fuzz_archive", "symlink-out.tar", tar_bytes([
        ({"name": "link", "type": tarfile.SYMTYPE, "linkname": "../"}, None),
        ({"name": "link/outside.txt", "type": regular}, b"through the link")]))
    write("fuzz_archive", "hardlink-out.tar", tar_bytes([
        ({"name": "hard", "type": tarfile.LNKTYPE, "linkname": "../../outside.txt"}, None),
        ({"name": "hard", "type": regular}, b"overwrite")]))
    write("fuzz_archive", "absolute.tar", tar_bytes([({"name": "/tmp/foyer-fuzz-absolute", "type": regular}, b"x")]))
    write("fuzz_archive", "special-files.tar", tar_bytes([
        ({"name": "null", "type": tarfile.CHRTYPE, "devmajor": 1, "devminor": 3}, None),
        ({"name": "disk", "type": tarfile.BLKTYPE, "devmajor": 7, "devminor": 0}, None),
        ({"name": "pipe", "type": tarfile.FIFOTYPE}, None)]))
    write("fuzz_archive", "set-id.tar", tar_bytes([({"name": "tool", "type": regular, "mode": 0o6755}, b"#!/bin/sh\n")]))
    write("fuzz_archive", "duplicates.tar", tar_bytes([
        ({"name": "same", "type": regular}, b"first"),
        ({"name": "same", "type": tarfile.SYMTYPE, "linkname": "../../outside.txt"}, None),
        ({"name": "same", "type": regular}, b"third"),
        ({"name": "dir", "type": tarfile.DIRTYPE, "mode": 0}, None),
        ({"name": "dir", "type": regular}, b"file over a directory")]))
    write("fuzz_archive", "pax.tar", tar_bytes([
        ({"name": "long/" + "n" * 150 + "/\u00e9\u2028.txt", "type": regular, "mtime": 2 ** 34}, b"pax")], tarfile.PAX_FORMAT))

    bsdtar = shutil.which("bsdtar")
    if bsdtar:
        with tempfile.TemporaryDirectory() as directory:
            os.makedirs(os.path.join(directory, "tree", "sub"))
            with open(os.path.join(directory, "tree", "sub", "file.txt"), "w") as file:
                file.write("cpio and 7-zip")
            os.symlink("sub/file.txt", os.path.join(directory, "tree", "link"))
            for name, format in (("tree.cpio", "newc"), ("tree.7z", "7zip")):
                output = os.path.join(directory, name)
                subprocess.run([bsdtar, "-cf", output, "--format", format, "-C", directory, "tree"], check=True)
                with open(output, "rb") as file:
                    write("fuzz_archive", name, file.read())


def event_scripts():
    # The fuzzer splits its input into the job's source and destination.
    cases = {
        "quotes": b"\x0bit's \"quoted\"/dir\\with\\backslashes",
        "line-ends": b"\x06a\nb\rc\xe2\x80\xa8d\xe2\x80\xa9e",
        "script-tag": b"\x11</script><script>/tmp/x</SCRIPT>",
        "nul-and-controls": b"\x04\x00\x01\x1f\x7f\t\x0b\x0c",
        "not-utf8": b"\x03\xff\xfe\xc0\xafend",
        "injection": b"\x0c'}); alert(1); ({'x': '",
    }
    for name, data in cases.items():
        write("fuzz_event_script", name, data)


if __name__ == "__main__":
    property_lists()
    archives()
    event_scripts()
