#!/usr/bin/env python3
"""Downloads against curl. A 1 GiB file, made once and kept in the build tree's bench-data, is
served from 127.0.0.1 by bench_http (sendfile, 64 KiB at a time) to a page's download, whose
onData callback counts the chunks and their bytes, and to `curl -o`, into the same file system,
taking turns, a few times each; the medians are compared. The page's time runs from its
"download" call (the HEAD probe included) to its completion callback; curl's around its process.
Dirty pages are written back before every run, so no run pays for the one before it.

    python3 bench/downloads.py [--repetitions N] [--megabytes N]      (bench/run runs it)
"""

import argparse
import json
import os
import re
import shutil
import subprocess
import time

import benchlib
from benchlib import harness

PAGE = """
document.addEventListener("pluginShow", () => {
  const start = performance.now();
  const download = installer.download(%s, %s);
  if (!download) {
    installer.log("bench download failed no-probe");
    installer.quit();
    return;
  }
  let chunks = 0, bytes = 0, outcome = "failed";
  download.onData = (object, length) => { ++chunks; bytes += length; };
  download.onSuccess = () => { outcome = "succeeded"; };
  download.onFailure = (object, error) => { outcome = "failed " + JSON.stringify(error); };
  download.onComplete = () => {
    const milliseconds = performance.now() - start;
    installer.log("bench download " + outcome + " " + chunks + " " + bytes + " " + milliseconds.toFixed(0));
    installer.quit();
  };
  download.start();
});
"""


def make_file(megabytes):
    path = os.path.join(benchlib.data_directory(), f"download-{megabytes}MiB.bin")
    if not os.path.exists(path) or os.path.getsize(path) != megabytes << 20:
        block = os.urandom(1 << 20)
        with open(path + ".partial", "wb") as file:
            for index in range(megabytes):
                # Each mebibyte differs from the others, so nothing on the way can fold them.
                file.write(index.to_bytes(8, "little") + block[8:])
        os.rename(path + ".partial", path)
    return path


class Server:
    def __init__(self, path):
        self.process = subprocess.Popen([benchlib.program("bench_http"), path], stdout=subprocess.PIPE, text=True)
        self.url = f"http://127.0.0.1:{int(self.process.stdout.readline())}/payload.bin"

    def stop(self):
        self.process.kill()
        self.process.wait()


def fresh_destination(path):
    with_parent = os.path.dirname(path)
    shutil.rmtree(with_parent, ignore_errors=True)
    os.makedirs(with_parent)
    os.sync()


def run_page(url, destination, directory):
    bundle = benchlib.single_page_bundle(directory, "Download", PAGE % (json.dumps(url), json.dumps(destination)),
                                         bundle_name=f"Download{time.monotonic_ns()}.app")
    shell = benchlib.shell_run(bundle.path)
    try:
        index = shell.wait_for_match(re.compile(r"^bench download "), timeout=600)
        fields = shell.lines[index].split()
        shell.wait_exit()
    finally:
        shell.cleanup()
    if fields[2] != "succeeded":
        raise SystemExit("the download failed: " + shell.lines[index])
    return int(fields[3]), int(fields[4]), float(fields[5]) / 1000


def run_curl(url, destination):
    started = time.perf_counter()
    subprocess.run(["curl", "--silent", "--show-error", "--fail", "-o", destination, url], check=True)
    return time.perf_counter() - started


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repetitions", type=int, default=3)
    parser.add_argument("--megabytes", type=int, default=1024, help="size of the file in MiB")
    options = parser.parse_args()
    benchlib.require_shell()
    if not shutil.which("curl"):
        raise SystemExit("curl is not installed")
    figures = benchlib.Figures(f"downloads: {options.megabytes} MiB from 127.0.0.1, a page's download against curl -o")
    source = make_file(options.megabytes)
    size = os.path.getsize(source)
    directory = benchlib.scratch("downloads")
    destination = os.path.join(directory, "out", "payload.bin")

    times = {"page": [], "curl": []}
    chunk_counts = []
    server = Server(source)
    harness.display.start()
    try:
        for repetition in range(options.repetitions):
            order = ("page", "curl") if repetition % 2 == 0 else ("curl", "page")
            for tool in order:
                fresh_destination(destination)
                if tool == "page":
                    chunks, received, elapsed = run_page(server.url, destination, directory)
                    if received != size:
                        raise SystemExit(f"the page counted {received} bytes of {size}")
                    chunk_counts.append(chunks)
                else:
                    elapsed = run_curl(server.url, destination)
                if os.path.getsize(destination) != size:
                    raise SystemExit(f"{tool} wrote {os.path.getsize(destination)} bytes of {size}")
                times[tool].append(elapsed)
    finally:
        harness.display.stop()
        server.stop()
        shutil.rmtree(directory, ignore_errors=True)

    page, curl = benchlib.median(times["page"]), benchlib.median(times["curl"])
    chunks = benchlib.median(chunk_counts)
    for tool, label in (("page", "page's download with onData"), ("curl", "curl -o")):
        elapsed = benchlib.median(times[tool])
        figures.line(label, f"{elapsed:.2f} s ({size / 1e6 / elapsed:.0f} MB/s; every run: "
                     + " ".join(f"{value:.2f}" for value in times[tool]) + ")")
    figures.line("chunks delivered to the page", f"{chunks:.0f} ({size / chunks / 1024:.0f} KiB each on average), "
                 f"{chunks / page:.0f} chunks/s")
    figures.goal("page's download throughput / curl's", curl / page, 0.9, at_most=False)
    figures.done()


if __name__ == "__main__":
    main()
