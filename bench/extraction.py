#!/usr/bin/env python3
"""Extraction jobs against bsdtar. Two zips, made once and kept in the build tree's bench-data:
2,000 files and 300 MB, and 20,000 small files. Each is unpacked by a page's extraction job
(timed in the page from "start" to its completion callback) and by `bsdtar -xf` (timed around
the process), into the same empty directory on the same file system, taking turns, a few times
each; the medians are compared. Beside them, bsdtar restoring no times, owners or permissions (the
job restores none) shows what the job itself costs. Dirty pages are written back before every
run, so no run pays for the one before it. The job writes a zip with a thread per processor (up to
8); the large archive is also unpacked by both on two processors only (taskset), where the job must
still keep up with bsdtar.

    python3 bench/extraction.py [--repetitions N]      (bench/run builds and runs it)
"""

import argparse
import base64
import json
import os
import random
import re
import shutil
import subprocess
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


def make_archive(name):
    """The archive for `name`, made on first use; gives (path, file count, total bytes)."""
    count, (smallest, largest), directories = ARCHIVES[name]
    path = os.path.join(benchlib.data_directory(), f"extraction-{name}-v1.zip")
    generator = random.Random(name)
    sizes = [generator.randint(smallest, largest) for _ in range(count)]
    if not os.path.exists(path):
        started = time.monotonic()
        # Text that deflate shrinks by a quarter, as random as a real payload to the decoder.
        pool = base64.b64encode(generator.randbytes(6 * 1024 * 1024))
        partial = path + ".partial"
        with zipfile.ZipFile(partial, "w", zipfile.ZIP_DEFLATED) as archive:
            for index, size in enumerate(sizes):
                offset = generator.randrange(0, len(pool) - size)
                member = f"{name}/dir{index % directories:03d}/file{index:05d}.dat"
                archive.writestr(member, pool[offset:offset + size])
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


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repetitions", type=int, default=5)
    options = parser.parse_args()
    benchlib.require_shell()
    if not shutil.which("bsdtar"):
        raise SystemExit("bsdtar is not installed")
    figures = benchlib.Figures("extraction: an extraction job against bsdtar -xf")
    archives = {name: make_archive(name) for name in ARCHIVES}
    directory = benchlib.scratch("extraction")
    destination = os.path.join(directory, "out")

    tools = ("job", *BSDTAR)
    two = ",".join(map(str, sorted(os.sched_getaffinity(0))[:2]))
    runs = [(name, name, None) for name in ARCHIVES] + [("large, 2 processors", "large", two)]
    times = {label: {tool: [] for tool in tools} for label, _, _ in runs}
    harness.display.start()
    try:
        for label, name, processors in runs:
            archive, count, size = archives[name]
            for repetition in range(options.repetitions):
                # Take turns at going first, so none always meets the coldest cache.
                order = tools[repetition % len(tools):] + tools[:repetition % len(tools)]
                for tool in order:
                    fresh_destination(destination)
                    if tool == "job":
                        elapsed = run_job(archive, destination, directory, processors)
                    else:
                        elapsed = run_bsdtar(tool, archive, destination, processors)
                    if unpacked(destination) != (count, size):
                        raise SystemExit(f"{tool} did not unpack all of {archive}: {unpacked(destination)}")
                    times[label][tool].append(elapsed)
    finally:
        harness.display.stop()
        shutil.rmtree(directory, ignore_errors=True)

    for label, name, _ in runs:
        archive, count, size = archives[name]
        compressed = os.path.getsize(archive)
        figures.line(f"{label}", f"{count} files, {size / 1e6:.0f} MB ({compressed / 1e6:.0f} MB zipped)")
        for tool in tools:
            elapsed = benchlib.median(times[label][tool])
            figures.line(f"{label}, {'extraction job' if tool == 'job' else ' '.join(['bsdtar', *BSDTAR[tool]])}",
                         f"{elapsed:.2f} s ({size / 1e6 / elapsed:.0f} MB/s, {count / elapsed:.0f} files/s; every run: "
                         + " ".join(f"{value:.2f}" for value in times[label][tool]) + ")")
    processors = len(os.sched_getaffinity(0))
    goals = {
        # With 8 processors or more, 3 and 2 times; with fewer, at least level.
        "large": 3 if processors >= 8 else 1,
        "small": 2 if processors >= 8 else 1,
        "large, 2 processors": 1,
    }
    for label, _, _ in runs:
        job, bsdtar, like = (benchlib.median(times[label][tool]) for tool in tools)
        figures.line(f"{label}, job's speed / that of bsdtar doing no more", f"{like / job:.2f}")
        figures.goal(f"{label}, job's speed / bsdtar's", bsdtar / job, goals[label], at_most=False)
    figures.done()


if __name__ == "__main__":
    main()
