#!/usr/bin/env python3
"""Extraction jobs against bsdtar. Two zips, made once and kept in the build tree's bench-data:
2,000 files and 300 MB, and 20,000 small files. Each is unpacked by a page's extraction job
(timed in the page from "start" to its completion callback) and by `bsdtar -xf` (timed around
the process), into the same empty directory on the same file system, taking turns, a few times
each; the medians are compared. The same files as tars: the 2,000 as .tar.zst and as .tar.xz (made
in blocks by `xz -T0`), the 20,000 as .tar.gz, each unpacked by the shell's extraction engine on its
own (`bench_extract`, which decodes them as a bundle with FoyerCompressedArchives has it decode
them; timed around its process) against bsdtar, on every processor and on two. Beside them, bsdtar restoring no times, owners or permissions (the
job restores none) shows what the job itself costs. Dirty pages are written back before every
run, so no run pays for the one before it. The job writes a zip with a thread per processor (up to
8); the large archive is also unpacked by both on two processors only (taskset), where the job must
still keep up with bsdtar.

    python3 bench/extraction.py [--repetitions N]      (bench/run builds and runs it)
"""

import argparse
import base64
import io
import json
import os
import random
import re
import shutil
import subprocess
import tarfile
import time
import zipfile

import benchlib
from benchlib import harness

ARCHIVES = {
    # name: (files, size of each: (smallest, largest) in bytes, directories)
    "large": (2000, (150000, 150000), 20),
    "small": (20000, (200, 4000), 100),
}

PAGE = """
document.addEventListener("pluginShow", () => {
  const job = installer.extract(%s, %s);
  let succeeded = false, start = 0;
  job.onSuccess = () => { succeeded = true; };
  job.onComplete = () => {
    const milliseconds = performance.now() - start;
    installer.log("bench extraction " + succeeded + " " + milliseconds.toFixed(0));
    installer.quit();
  };
  start = performance.now();
  job.start();
});
"""


def make_archive(name, kind="zip"):
    """The archive for `name` as a zip or a tar ("tar.zst", "tar.xz", "tar.gz": the same files, the xz
    made in blocks by `xz -T0`), made on first use; gives (path, file count, total bytes)."""
    count, (smallest, largest), directories = ARCHIVES[name]
    path = os.path.join(benchlib.data_directory(), f"extraction-{name}-v1.{kind}")
    generator = random.Random(name)
    sizes = [generator.randint(smallest, largest) for _ in range(count)]
    if not os.path.exists(path):
        started = time.monotonic()
        # Text that deflate shrinks by a quarter, as random as a real payload to the decoder.
        pool = base64.b64encode(generator.randbytes(6 * 1024 * 1024))
        partial = path + ".partial"
        members = []
        for index, size in enumerate(sizes):
            offset = generator.randrange(0, len(pool) - size)
            members.append((f"{name}/dir{index % directories:03d}/file{index:05d}.dat", pool[offset:offset + size]))
        if kind == "zip":
            with zipfile.ZipFile(partial, "w", zipfile.ZIP_DEFLATED) as archive:
                for member, data in members:
                    archive.writestr(member, data)
        else:
            tar = partial + ".tar"
            with tarfile.open(tar, "w", format=tarfile.PAX_FORMAT) as archive:
                for member, data in members:
                    info = tarfile.TarInfo(member)
                    info.size, info.mode, info.mtime = len(data), 0o644, 1767225600
                    archive.addfile(info, io.BytesIO(data))
            compressor = {"tar.zst": ["zstd", "-q", "-3"], "tar.xz": ["xz", "-T0", "-6"], "tar.gz": ["gzip", "-6"]}[kind]
            with open(tar, "rb") as source, open(partial, "wb") as target:
                subprocess.run([*compressor, "-c"], stdin=source, stdout=target, check=True)
            os.unlink(tar)
        os.rename(partial, path)
        print(f"(made {path} in {time.monotonic() - started:.0f} s)", flush=True)
    return path, count, sum(sizes)


def unpacked(directory):
    """(regular files, their total size) beneath a directory."""
    files = size = 0
    for root, _, names in os.walk(directory):
        for name in names:
            files += 1
            size += os.path.getsize(os.path.join(root, name))
    return files, size


def fresh_destination(path):
    shutil.rmtree(path, ignore_errors=True)
    os.makedirs(path)
    os.sync()


def run_job(archive, destination, directory, processors=None):
    bundle = benchlib.single_page_bundle(directory, "Extract", PAGE % (json.dumps(archive), json.dumps(destination)),
                                         bundle_name=f"Extract{time.monotonic_ns()}.app")
    shell = benchlib.shell_run(bundle.path, processors=processors)
    try:
        index = shell.wait_for_match(re.compile(r"^bench extraction "), timeout=600)
        _, _, succeeded, milliseconds = shell.lines[index].split()
        shell.wait_exit()
    finally:
        shell.cleanup()
    if succeeded != "true":
        raise SystemExit("the extraction job failed")
    return float(milliseconds) / 1000


BSDTAR = {
    # The baseline.
    "bsdtar": ["-xf"],
    # Beside it, bsdtar doing no more than the job: no modification times, owners or permissions
    # restored (by default, and as root, bsdtar sets all three on every entry).
    "bsdtar -m": ["-x", "-m", "--no-same-owner", "--no-same-permissions", "-f"],
}


def run_bsdtar(tool, archive, destination, processors=None):
    started = time.perf_counter()
    prefix = ["taskset", "-c", processors] if processors else []
    subprocess.run([*prefix, "bsdtar", *BSDTAR[tool], archive, "-C", destination], check=True)
    return time.perf_counter() - started


def run_engine(archive, destination, processors=None):
    """The engine on its own (bench_extract), timed around the process as bsdtar is."""
    started = time.perf_counter()
    prefix = ["taskset", "-c", processors] if processors else []
    subprocess.run([*prefix, benchlib.program("bench_extract"), archive, destination], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return time.perf_counter() - started


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repetitions", type=int, default=5)
    options = parser.parse_args()
    benchlib.require_shell()
    for tool in ("bsdtar", "xz", "zstd"):
        if not shutil.which(tool):
            raise SystemExit(f"{tool} is not installed")
    figures = benchlib.Figures("extraction: an extraction job, and the engine on tars, against bsdtar -xf")
    directory = benchlib.scratch("extraction")
    destination = os.path.join(directory, "out")

    two = ",".join(map(str, sorted(os.sched_getaffinity(0))[:2]))
    # (label, archive, kind, processors); a zip through a page's job, a tar through the engine
    # alone, as the shell reads a compressed tar only for a bundle that turns decoding on.
    runs = [
        ("large", "large", "zip", None),
        ("small", "small", "zip", None),
        ("large, 2 processors", "large", "zip", two),
        ("large .tar.zst", "large", "tar.zst", None),
        ("large .tar.xz", "large", "tar.xz", None),
        ("small .tar.gz", "small", "tar.gz", None),
        ("large .tar.zst, 2 processors", "large", "tar.zst", two),
        ("large .tar.xz, 2 processors", "large", "tar.xz", two),
        ("small .tar.gz, 2 processors", "small", "tar.gz", two),
    ]
    archives = {(name, kind): make_archive(name, kind) for _, name, kind, _ in runs}
    tools = ("ours", *BSDTAR)
    times = {label: {tool: [] for tool in tools} for label, _, _, _ in runs}
    harness.display.start()
    try:
        for label, name, kind, processors in runs:
            archive, count, size = archives[(name, kind)]
            for repetition in range(options.repetitions):
                # Take turns at going first, so none always meets the coldest cache.
                order = tools[repetition % len(tools):] + tools[:repetition % len(tools)]
                for tool in order:
                    fresh_destination(destination)
                    if tool != "ours":
                        elapsed = run_bsdtar(tool, archive, destination, processors)
                    elif kind == "zip":
                        elapsed = run_job(archive, destination, directory, processors)
                    else:
                        elapsed = run_engine(archive, destination, processors)
                    if unpacked(destination) != (count, size):
                        raise SystemExit(f"{tool} did not unpack all of {archive}: {unpacked(destination)}")
                    times[label][tool].append(elapsed)
    finally:
        harness.display.stop()
        shutil.rmtree(directory, ignore_errors=True)

    for label, name, kind, _ in runs:
        archive, count, size = archives[(name, kind)]
        compressed = os.path.getsize(archive)
        figures.line(f"{label}", f"{count} files, {size / 1e6:.0f} MB ({compressed / 1e6:.0f} MB as .{kind})")
        ours = "extraction job" if kind == "zip" else "engine (bench_extract)"
        for tool in tools:
            elapsed = benchlib.median(times[label][tool])
            figures.line(f"{label}, {ours if tool == 'ours' else ' '.join(['bsdtar', *BSDTAR[tool]])}",
                         f"{elapsed:.2f} s ({size / 1e6 / elapsed:.0f} MB/s, {count / elapsed:.0f} files/s; every run: "
                         + " ".join(f"{value:.2f}" for value in times[label][tool]) + ")")
    many = len(os.sched_getaffinity(0)) >= 8
    goals = {
        # With 8 processors or more; with fewer, and on two, at least level.
        "large": 3 if many else 1,
        "small": 2 if many else 1,
        "large .tar.xz": 4 if many else 1,
        "large .tar.zst": 1.5 if many else 1,
        "small .tar.gz": 1.5 if many else 1,
    }
    for label, _, _, _ in runs:
        ours, bsdtar, like = (benchlib.median(times[label][tool]) for tool in tools)
        figures.line(f"{label}, our speed / that of bsdtar doing no more", f"{like / ours:.2f}")
        figures.goal(f"{label}, our speed / bsdtar's", bsdtar / ours, goals.get(label, 1), at_most=False)
    figures.done()


if __name__ == "__main__":
    main()
