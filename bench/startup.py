#!/usr/bin/env python3
"""Start-up and memory against a minimal WebKitGTK program.

Start-up: the time from starting the process to the first page's "pluginShow", for bundles of 1
and of 10 extensions (each a small page in an archive of its own, and again with 20 MB of payload
in each archive, where the archives are unpacked side by side), beside the time the minimal
program (bench_minimal: one window, one web view) takes from its start to the page's load event
for the same page. Every run is timed from just before the process is started to the moment its
line is read from its standard error, the same way for all; the runs of the three take turns, and
the medians are compared.

Memory: the proportional set size (PSS, /proc/PID/smaps_rollup) of the shell and all its WebKit
processes once every page has had "pluginInit", for 1 and 10 extensions; the minimal program's
is shown beside them.

    python3 bench/startup.py [--repetitions N]      (bench/run builds and runs it)
"""

import argparse
import base64
import contextlib
import os
import random
import signal
import subprocess
import threading
import time
import zipfile

import benchlib
from benchlib import harness

# The same page for both programs: in the shell it hears its lifecycle events, in the minimal
# program (no `installer`) it reports its load event to the program.
PAGE = """<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>%(name)s</title>
<style>body { font-family: sans-serif; margin: 2em; } h1 { color: #234; }</style></head>
<body><h1>%(name)s</h1><p>A small page of an installer, one of several.</p>
<p><button id="next">Continue</button></p>
<script>
if (window.installer) {
  document.addEventListener("pluginInit", () => installer.log("bench init %(name)s"));
  document.addEventListener("pluginShow", () => installer.log("bench shown"));
} else {
  window.addEventListener("load", () => window.webkit.messageHandlers.bench.postMessage("shown"));
}
</script>
</body></html>
"""

SHOWN = b"bench shown"
RUN_TIME_LIMIT = 60
SETTLE_SECONDS = 2
MEMORY_REPETITIONS = 3


# The payload of each extension in the bundles of large archives: files of text that deflate
# shrinks by a quarter, as random as a real payload to the decoder.
PAYLOAD_FILES = 40
PAYLOAD_FILE_SIZE = 512 * 1024


def payload_files(name, pool):
    return {f"{name}/payload/part{index:02d}.dat": pool[index * 4099:index * 4099 + PAYLOAD_FILE_SIZE]
            for index in range(PAYLOAD_FILES)}


def make_bundle(directory, count, pool=None):
    """`count` extensions, each a page in an archive of its own; with `pool`, each archive also
    holds 20 MB of payload."""
    bundle = harness.Bundle(directory, name=f"Pages{count}{'-large' if pool else ''}.app")
    entries = []
    for index in range(count):
        name = f"Page{index}"
        bundle.add_archive(f"Extensions/{name}.zip", name, PAGE % {"name": name},
                           files=payload_files(name, pool) if pool else None)
        entries.append({"Name": name, "URL": f"Extensions/{name}.zip"})
    bundle.write_preferences({"Window": benchlib.WINDOW, "Extensions": entries})
    return bundle


def minimal_page(directory, bundle):
    """The first extension's page, unpacked from its archive, as a file URI for bench_minimal."""
    with zipfile.ZipFile(os.path.join(bundle.path, "Extensions", "Page0.zip")) as archive:
        archive.extractall(os.path.join(directory, "minimal"))
    return "file://" + os.path.join(directory, "minimal", "Page0", "index.html")


class Process:
    """One program in a process group of its own, its standard error read line by line, under a
    time limit; ended by SIGTERM, as a user's desktop ends it."""

    def __init__(self, command):
        self.lines = []
        self.started = time.perf_counter()
        self.process = subprocess.Popen(command, env=harness.shell_environment(), stdin=subprocess.DEVNULL,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, start_new_session=True)
        self.watchdog = threading.Timer(RUN_TIME_LIMIT, self.kill)
        self.watchdog.daemon = True
        self.watchdog.start()

    def wait_for(self, wanted):
        """Seconds from the start to the first line for which `wanted` holds."""
        for raw in self.process.stderr:
            line = raw.rstrip(b"\n")
            self.lines.append(line.decode("utf-8", "replace"))
            if wanted(line):
                return time.perf_counter() - self.started
        raise SystemExit("the program ended early; its log was:\n" + "\n".join(self.lines))

    def kill(self):
        for member in harness.process_group_members(self.process.pid) or [self.process.pid]:
            with contextlib.suppress(ProcessLookupError, PermissionError):
                os.kill(member, signal.SIGKILL)

    def end(self):
        with contextlib.suppress(ProcessLookupError):
            os.kill(self.process.pid, signal.SIGTERM)
        for _ in self.process.stderr:
            pass
        self.process.wait()
        deadline = time.monotonic() + 15
        while harness.process_group_members(self.process.pid) and time.monotonic() < deadline:
            time.sleep(0.05)
        self.kill()
        self.watchdog.cancel()


def time_to_shown(command):
    process = Process(command)
    try:
        return process.wait_for(lambda line: line == SHOWN)
    finally:
        process.end()


def memory_once_loaded(command, pages):
    """PSS by kind of process once every page has loaded (and a moment more), and the number of
    web processes."""
    process = Process(command)
    try:
        if pages:
            waiting = {f"bench init Page{index}".encode() for index in range(pages)}
            process.wait_for(lambda line: waiting.discard(line) or not waiting)
        else:
            process.wait_for(lambda line: line == SHOWN)
        time.sleep(SETTLE_SECONDS)
        return benchlib.memory_by_kind(process.process.pid)
    finally:
        process.end()


def describe_memory(totals, web_processes):
    names = {"shell": "UI process", "web": "web", "network": "network", "gpu": "GPU"}
    parts = ", ".join(f"{names[kind]} {benchlib.megabytes(values['Pss'])}" for kind, values in sorted(totals.items()))
    return (f"{benchlib.megabytes(benchlib.total(totals))} ({parts}; {web_processes} web "
            f"process{'es' * (web_processes != 1)}); Pss_Anon {benchlib.megabytes(benchlib.total(totals, 'Pss_Anon'))}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repetitions", type=int, default=9)
    options = parser.parse_args()
    benchlib.require_shell()
    minimal = benchlib.program("bench_minimal")
    figures = benchlib.Figures("start-up and memory: 1 and 10 extensions against a minimal WebKitGTK program")
    directory = benchlib.scratch("startup")
    bundles = {count: make_bundle(directory, count) for count in (1, 10)}
    pool = base64.b64encode(random.Random("startup").randbytes(PAYLOAD_FILES * 4099 + PAYLOAD_FILE_SIZE))
    large = {count: make_bundle(directory, count, pool) for count in (1, 10)}
    megabytes = PAYLOAD_FILES * PAYLOAD_FILE_SIZE // (1024 * 1024)
    commands = {
        "minimal": [minimal, minimal_page(directory, bundles[1])],
        "1 extension": [harness.FOYER_BINARY, bundles[1].path],
        "10 extensions": [harness.FOYER_BINARY, bundles[10].path],
        f"1 extension of {megabytes} MB": [harness.FOYER_BINARY, large[1].path],
        f"10 extensions of {megabytes} MB": [harness.FOYER_BINARY, large[10].path],
    }

    times = {label: [] for label in commands}
    memory = {}
    harness.display.start()
    try:
        # One run of each first, untimed: the first start of anything reads its libraries from disk.
        for command in commands.values():
            time_to_shown(command)
        for _ in range(options.repetitions):
            for label, command in commands.items():
                times[label].append(time_to_shown(command))
        memory_commands = {
            "minimal": ([minimal, commands["minimal"][1], "--stay"], 0),
            "1 extension": (commands["1 extension"], 1),
            "10 extensions": (commands["10 extensions"], 10),
        }
        samples = {label: [] for label in memory_commands}
        for _ in range(MEMORY_REPETITIONS):
            for label, (command, pages) in memory_commands.items():
                samples[label].append(memory_once_loaded(command, pages))
        # The run whose total is the median of its kind.
        for label, runs in samples.items():
            runs.sort(key=lambda run: benchlib.total(run[0]))
            memory[label] = runs[len(runs) // 2]
    finally:
        harness.display.stop()

    medians = {label: benchlib.median(values) for label, values in times.items()}
    for label, values in times.items():
        figures.line(f"start to first page shown, {label}",
                     f"{medians[label] * 1000:.0f} ms (median; every run: "
                     + " ".join(f"{value * 1000:.0f}" for value in values) + ")")
    for label, (totals, web_processes) in memory.items():
        figures.line(f"PSS, {label}", describe_memory(totals, web_processes))
    figures.goal("start-up with 1 extension / minimal program", medians["1 extension"] / medians["minimal"], 1.2)
    figures.goal("start-up with 10 extensions / minimal program", medians["10 extensions"] / medians["minimal"], 1.5)
    figures.goal(f"start-up with 10 extensions of {megabytes} MB / with 1",
                 medians[f"10 extensions of {megabytes} MB"] / medians[f"1 extension of {megabytes} MB"], 1.3)
    one, ten = memory["1 extension"][0], memory["10 extensions"][0]
    figures.line("Pss_Anon with 10 extensions / with 1",
                 f"{benchlib.total(ten, 'Pss_Anon') / benchlib.total(one, 'Pss_Anon'):.2f}")
    figures.goal("PSS with 10 extensions / with 1", benchlib.total(ten) / benchlib.total(one), 1.5)
    figures.done()


if __name__ == "__main__":
    main()
