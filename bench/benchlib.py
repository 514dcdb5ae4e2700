"""What the benchmarks share: the end-to-end harness (bundles, Xvfb, running the shell), the bench
programs, medians, proportional set sizes, and one way of printing figures and goals.

Every benchmark compares with a baseline measured in the same run on the same data; a goal line
reads "goal <what>: <value> (<at most|at least> <limit>) met|MISSED", and bench/run gathers those
lines into its summary.
"""

import os
import shutil
import statistics
import sys
import time

# The shell of the build tree named, unless another is named too.
if os.environ.get("FOYER_BUILD_DIR") and not os.environ.get("FOYER_BINARY"):
    os.environ["FOYER_BINARY"] = os.path.join(os.environ["FOYER_BUILD_DIR"], "foyer")
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
import foyer_harness as harness  # noqa: E402

BENCH_PROGRAMS = os.path.join(harness.BUILD_DIRECTORY, "bench")
WINDOW = {"Width": 800, "Height": 600}


def program(name):
    path = os.path.join(BENCH_PROGRAMS, name)
    if not os.access(path, os.X_OK):
        sys.exit(f"no {path}: build the benchmarks target first (bench/run does)")
    return path


def require_shell():
    if not os.access(harness.FOYER_BINARY, os.X_OK):
        sys.exit(f"no shell at {harness.FOYER_BINARY}: build it first (bench/run does)")


def scratch(name):
    """A directory for one benchmark's files, on the build tree's file system, emptied first."""
    path = os.path.join(harness.BUILD_DIRECTORY, "bench-scratch", name)
    shutil.rmtree(path, ignore_errors=True)
    os.makedirs(path)
    return path


def data_directory():
    """Generated inputs kept between runs (they take a while to make)."""
    path = os.path.join(harness.BUILD_DIRECTORY, "bench-data")
    os.makedirs(path, exist_ok=True)
    return path


def median(values):
    return statistics.median(values)


# ---------------------------------------------------------------------------------------------
# Memory


MEMORY_FIELDS = ("Pss", "Pss_Anon", "Pss_File")


def memory_of(pid):
    """{"Pss": kB, "Pss_Anon": kB, "Pss_File": kB} of a process, from /proc/PID/smaps_rollup; None
    once it is gone. Pss_File is the part that depends on who else maps the same files (another
    WebKit program anywhere on the machine lowers it); Pss_Anon is the process's own heap."""
    values = {}
    try:
        with open(f"/proc/{pid}/smaps_rollup") as rollup:
            for line in rollup:
                key, _, rest = line.partition(":")
                if key in MEMORY_FIELDS:
                    values[key] = int(rest.split()[0])
    except OSError:
        return None
    return values if len(values) == len(MEMORY_FIELDS) else None


def process_name(pid):
    try:
        with open(f"/proc/{pid}/comm") as comm:
            return comm.read().strip()
    except OSError:
        return "?"


def group_memory(group):
    """{pid: (name, memory_of(pid))} for every live process of a process group."""
    result = {}
    for pid in harness.process_group_members(group):
        values = memory_of(pid)
        if values is not None:
            result[pid] = (process_name(pid), values)
    return result


def kind_of_process(name):
    if name.startswith("WebKitWebProces"):
        return "web"
    if name.startswith("WebKitNetworkPr"):
        return "network"
    if name.startswith("WebKitGPUProces"):
        return "gpu"
    return "shell"


def memory_by_kind(group):
    """The memory of a process group's processes summed by kind (shell, web, network, gpu):
    {kind: {field: kB}}, and how many web processes there are."""
    totals = {}
    web_processes = 0
    for name, values in group_memory(group).values():
        kind = kind_of_process(name)
        sums = totals.setdefault(kind, dict.fromkeys(MEMORY_FIELDS, 0))
        for field in MEMORY_FIELDS:
            sums[field] += values[field]
        web_processes += kind == "web"
    return totals, web_processes


def total(totals, field="Pss"):
    return sum(values[field] for values in totals.values())


def megabytes(kilobytes):
    return f"{kilobytes / 1024:.1f} MB"


# ---------------------------------------------------------------------------------------------
# Figures


class Figures:
    """Prints one benchmark's figures and goals as they come."""

    def __init__(self, title):
        self.started = time.monotonic()
        print(f"== {title}", flush=True)

    def line(self, label, text):
        print(f"{label}: {text}", flush=True)

    def goal(self, label, value, limit, at_most=True, unit=""):
        is_met = value <= limit if at_most else value >= limit
        print(f"goal {label}: {value:.2f}{unit} ({'at most' if at_most else 'at least'} {limit}{unit}) "
              f"{'met' if is_met else 'MISSED'}", flush=True)
        return is_met

    def done(self):
        print(f"(took {time.monotonic() - self.started:.0f} s)\n", flush=True)


def shell_run(bundle_path, time_limit=600, processors=None):
    """A shell on a bundle, with the harness's environment and its time limit; with `processors`
    (a taskset list such as "0,1"), on those processors only."""
    if processors:
        return harness.Shell(["-c", processors, harness.FOYER_BINARY, bundle_path], executable="taskset",
                             time_limit=time_limit)
    return harness.Shell([bundle_path], time_limit=time_limit)


def single_page_bundle(directory, name, script, bundle_name="Bench.app"):
    bundle = harness.Bundle(directory, name=bundle_name)
    bundle.add_archive(f"Extensions/{name}.zip", name, harness.page(name, script))
    bundle.write_preferences({"Window": WINDOW, "Extensions": [{"Name": name, "URL": f"Extensions/{name}.zip"}]})
    return bundle
