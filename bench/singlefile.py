#!/usr/bin/env python3
"""The single-file installer: its size, and its start-up against the same bundle unpacked.

Size: the .run that scripts/make-bundle --single-file makes of a bundle of one small page (the
page of startup.py) with the built shell, beside the size of that bundle unpacked.

Start-up: the time from starting the process to the page's "pluginShow", for the .run (which
checks its libraries and its checksum, unpacks itself into a temporary folder and runs the shell
there) and for the same bundle made without --single-file, its Contents/Linux/foyer started with
no argument. Every run is timed from just before the process is started to the moment its line
is read from its output, the same way for both; the runs of the two take turns, and the medians
are compared. The .run is given --verbose, without which it prints none of the shell's lines.

    python3 bench/singlefile.py [--repetitions N]      (bench/run builds and runs it)
"""

import argparse
import contextlib
import os
import plistlib
import shutil
import struct
import subprocess
import sys
import tempfile
import time

import benchlib
from benchlib import harness
from startup import PAGE, SHOWN, Process

MAKE_BUNDLE = os.path.join(harness.REPOSITORY, "scripts", "make-bundle")
PAGE_NAME = "Welcome"
SIZE_GOAL = 2 * 1024 * 1024


class Run(Process):
    """One program started as startup.py starts its own; ended by SIGTERM, which a .run passes
    on to its shell."""

    def time_to_shown(self):
        return self.wait_for(lambda line: line == SHOWN)

    def shell_executable(self):
        """The path of the running foyer of the group (for a .run, the one it unpacked)."""
        for pid in harness.process_group_members(self.process.pid):
            with contextlib.suppress(OSError):
                path = os.readlink(f"/proc/{pid}/exe")
                if os.path.basename(path) == "foyer":
                    return path
        return None


def make_sources(directory):
    pages = os.path.join(directory, "pages")
    os.makedirs(os.path.join(pages, PAGE_NAME))
    with open(os.path.join(pages, PAGE_NAME, "index.html"), "w") as file:
        file.write(PAGE % {"name": PAGE_NAME})
    preferences = os.path.join(directory, "InstallerPreferences.plist")
    with open(preferences, "wb") as file:
        plistlib.dump({"Window": benchlib.WINDOW, "Extensions": [{"Name": PAGE_NAME}]}, file)
    return pages, preferences


def make_bundle(pages, preferences, *output):
    started = time.monotonic()
    result = subprocess.run([sys.executable, MAKE_BUNDLE, "--name", "Bench", "--shell", harness.FOYER_BINARY,
                             pages, preferences, *output], capture_output=True, text=True)
    if result.returncode != 0:
        sys.exit(f"make-bundle {' '.join(output)} failed:\n{result.stderr}{result.stdout}")
    return time.monotonic() - started


def tree_size(path):
    size = 0
    for root, _, files in os.walk(path):
        size += sum(os.lstat(os.path.join(root, name)).st_size for name in files)
    return size


def has_symbol_table(path):
    """Whether an ELF file still holds a symbol table (SHT_SYMTAB), that is, was not stripped."""
    with open(path, "rb") as file:
        header = file.read(64)
        if header[:4] != b"\x7fELF":
            return False
        wide, order = header[4] == 2, "<" if header[5] == 1 else ">"
        offset, = struct.unpack_from(order + ("Q" if wide else "I"), header, 0x28 if wide else 0x20)
        entry_size, count = struct.unpack_from(order + "HH", header, 0x3A if wide else 0x2E)
        file.seek(offset)
        table = file.read(entry_size * count)
    return any(struct.unpack_from(order + "I", table, index * entry_size + 4)[0] == 2 for index in range(count))


def unpacked_folder(executable):
    """The temporary folder a .run unpacked itself into, from its shell's path inside it:
    <folder>/<Name>.app/Contents/Linux/foyer."""
    folder = executable
    for _ in range(4):
        folder = os.path.dirname(folder)
    return folder


def clear_unpacked(executable, directory):
    """Removes what a .run ended by a signal left of its unpacked folder, so that the runs do not
    fill the temporary folder; whether there was anything."""
    if not executable or os.path.realpath(executable).startswith(os.path.realpath(directory) + os.sep):
        return False
    folder = unpacked_folder(executable)
    if not os.path.isdir(folder) or os.path.dirname(folder) != os.path.realpath(tempfile.gettempdir()):
        return False
    shutil.rmtree(folder, ignore_errors=True)
    return True


def megabytes(size):
    return f"{size / (1024 * 1024):.1f} MB"


def describe_times(values):
    return (f"{benchlib.median(values) * 1000:.0f} ms (median; every run: "
            + " ".join(f"{value * 1000:.0f}" for value in values) + ")")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repetitions", type=int, default=15, help="timed runs of each (default 15)")
    options = parser.parse_args()
    benchlib.require_shell()
    if not shutil.which("makeself"):
        sys.exit("make-bundle --single-file needs makeself (Debian: apt install makeself)")
    figures = benchlib.Figures("single-file installer: its size, and its start-up against the bundle unpacked")
    directory = benchlib.scratch("singlefile")
    pages, preferences = make_sources(directory)
    single_file = os.path.join(directory, "Bench.run")
    bundle = os.path.join(directory, "Bench.app")
    packing = make_bundle(pages, preferences, "--single-file", single_file)
    make_bundle(pages, preferences, bundle)
    shell = os.path.join(bundle, "Contents", "Linux", "foyer")

    run_size = os.path.getsize(single_file)
    bundle_size = tree_size(bundle)
    shell_size = os.path.getsize(shell)
    support_size = tree_size(os.path.join(bundle, "Contents", "Linux", "lib"))
    figures.line("the .run", f"{run_size:,} bytes ({megabytes(run_size)}; made in {packing:.1f} s)")
    figures.line("the same bundle unpacked",
                 f"{bundle_size:,} bytes ({megabytes(bundle_size)}: the shell {megabytes(shell_size)}, "
                 f"{'not stripped' if has_symbol_table(shell) else 'stripped'}; its support files "
                 f"{megabytes(support_size)}; the rest {(bundle_size - shell_size - support_size) / 1024:.0f} kB)")
    figures.line("the .run / the bundle unpacked", f"{run_size / bundle_size:.2f}")

    commands = {"the .run": [single_file, "--verbose"], "the bundle unpacked": [shell]}
    times = {label: [] for label in commands}
    left_behind = 0
    harness.display.start()
    try:
        # One run of each first, untimed: the first start of anything reads its libraries from
        # disk. The .run's also shows which shell it unpacks.
        first = Run(commands["the .run"])
        first.time_to_shown()
        inside = first.shell_executable()
        inside_size = os.path.getsize(inside) if inside and os.path.isfile(inside) else None
        first.end()
        left_behind += clear_unpacked(inside, directory)
        if inside_size != shell_size:
            figures.line("note", f"the shell the .run unpacks ({inside_size} bytes) is not the unpacked bundle's "
                         f"({shell_size} bytes): the two runs do not start the same files")
        run = Run(commands["the bundle unpacked"])
        run.time_to_shown()
        run.end()

        for _ in range(options.repetitions):
            for label, command in commands.items():
                run = Run(command)
                elapsed = run.time_to_shown()
                executable = run.shell_executable()
                run.end()
                times[label].append(elapsed)
                left_behind += clear_unpacked(executable, directory)
    finally:
        harness.display.stop()

    medians = {label: benchlib.median(values) for label, values in times.items()}
    for label, values in times.items():
        figures.line(f"start to the page shown, {label}", describe_times(values))
    figures.line("the .run's median less the unpacked bundle's (checking and unpacking itself)",
                 f"{(medians['the .run'] - medians['the bundle unpacked']) * 1000:.0f} ms")
    if left_behind:
        figures.line("note", f"{left_behind} of {options.repetitions + 1} runs of the .run left their unpacked "
                     "folder behind when ended by SIGTERM (removed here)")
    figures.goal("size of the .run", run_size / (1024 * 1024), SIZE_GOAL // (1024 * 1024), unit=" MB")
    figures.goal("start-up of the .run / of the bundle unpacked", medians["the .run"] / medians["the bundle unpacked"],
                 1.2)
    figures.done()


if __name__ == "__main__":
    main()
