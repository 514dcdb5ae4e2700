#!/usr/bin/env python3
"""The synchronous bridge against its floor. A page makes many synchronous `installer` calls of a
cheap kind (getenv) and of a kind that returns a shell object (fileAttributes, a dictionary) in
batches of 1000 and reports each phase's time per call (its batches' time over its calls: the
page's clock ticks in milliseconds) and the median of the phases. Beside it, in the same run:

* a bare UNIX-socket ping-pong between two processes (bench_pingpong), the floor of any
  cross-process call, and the same ping-pong answered from a GTK main loop, as the shell answers;
* the ping-pong whose two sides poll before they block, as the bridge's do, on the two processors
  the page's web process and the shell ran on during the phase: on a virtual machine a round trip
  between two processors may take half as long as between two others, and a short run left to the
  scheduler often starts with both sides on one processor, which doubles it;
* the ping-pong through shared memory on those processors: the floor of the shared rings the
  bridge's messages go through, with no system call in a round trip;
* WebKit's own asynchronous evaluation round trip from the UI process (bench_evaluate);
* the same count of plain JavaScript calls, direct and through a proxy like the `installer`
  object's.

Each kind runs in a shell of its own. Its calls follow a fifth as many unmeasured ones (the JIT settles, the heaps reach their
working size) and come in ten phases; after each the page waits (back in its event loop, as pages
are between their calls) while this script samples memory and runs its share of the baselines, so
a machine whose load drifts still compares figures measured side by side. The ratio to the
ping-pong is the median of the ten phases' ratios.

Memory: the proportional set size of the shell and of its web process after every phase and after
a few idle seconds at the end. Pss_Anon (the process's own heap) is what must not grow: Pss_File
moves whenever another program anywhere maps the same libraries. Judged: its growth per call from
the early phases to the last ones.

    python3 bench/bridge.py [--calls N] [--kinds getenv,fileAttributes]      (bench/run runs it)
"""

import argparse
import collections
import json
import os
import re
import subprocess
import tempfile
import threading
import time

import benchlib
from benchlib import harness

KINDS = ("getenv", "fileAttributes")
PHASES = 10
BATCH = 1000

PAGE = """
const CALLS = %(calls)d, PHASES = %(phases)d, BATCH = %(batch)d, KINDS = %(kinds)s, SIGNALS = %(signals)s;
const calls = {
  getenv: () => installer.getenv("PATH"),
  fileAttributes: () => installer.fileAttributes("/"),
};
const pause = milliseconds => new Promise(resolve => setTimeout(resolve, milliseconds));
const median = values => values.slice().sort((a, b) => a - b)[values.length >> 1];

// Waits, in the event loop, until the benchmark says go on.
async function waitForSignal(name) {
  while (!installer.itemExists(SIGNALS + "/" + name))
    await pause(5);
}

async function measureBridge(kind) {
  const call = calls[kind], all = [];
  // Unmeasured: the JIT settles, and the heaps reach their working size.
  for (let done = 0; done < CALLS / 5; done += BATCH) {
    for (let i = 0; i < BATCH; ++i)
      call();
    await pause(0);
  }
  // The page's clock ticks in milliseconds, a batch takes a few: a batch's own time is whole
  // microseconds a call, give or take one. A phase's time a call is the sum of its batches' over
  // all its calls, whose errors cancel out.
  for (let phase = 1; phase <= PHASES; ++phase) {
    let busy = 0;
    for (let done = 0; done < CALLS / PHASES; done += BATCH) {
      const start = performance.now();
      for (let i = 0; i < BATCH; ++i)
        call();
      busy += performance.now() - start;
      // Back to the event loop between batches, as a page is between its own calls.
      await pause(0);
    }
    all.push(busy * 1000 * PHASES / CALLS);
    installer.log("bench phase " + kind + " " + phase + " " + all[all.length - 1].toFixed(2));
    await waitForSignal(kind + "-" + phase);
  }
  const busy = all.reduce((sum, value) => sum + value, 0) * CALLS / PHASES;
  installer.log("bench bridge " + kind + " " + median(all).toFixed(2) + " " + (CALLS * 1e6 / busy).toFixed(0));
}

// Plain calls take nanoseconds and the page's clock ticks in milliseconds: the same count of
// calls, repeated until a quarter of a second has gone, gives the time of one.
function measurePlain(label, call) {
  let sink = 0, rounds = 0;
  const start = performance.now();
  do {
    for (let i = 0; i < CALLS; ++i)
      sink += call().length;
    ++rounds;
  } while (performance.now() - start < 250);
  const microseconds = (performance.now() - start) * 1000 / (rounds * CALLS);
  installer.log("bench plain " + label + " " + microseconds.toFixed(5) + " " + (sink > 0));
}

document.addEventListener("pluginShow", async () => {
  await pause(500);
  for (const kind of KINDS)
    await measureBridge(kind);

  const environment = { PATH: "/usr/bin:/bin" };
  const plain = { getenv: name => environment[name] };
  const functions = Object.create(null);
  const proxy = new Proxy({}, {
    get(target, name) {
      return functions[name] || (functions[name] = (...args) => plain[name](...args));
    },
  });
  measurePlain("direct", () => plain.getenv("PATH"));
  measurePlain("proxy", () => proxy.getenv("PATH"));

  await pause(3000);
  installer.log("bench settled");
  // Measured while idle: the shell must not be quitting yet.
  await waitForSignal("quit");
  installer.quit();
});
"""


def run_program(arguments):
    result = subprocess.run(arguments, capture_output=True, text=True, env=harness.shell_environment())
    if result.returncode:
        raise SystemExit(f"{arguments[0]} failed: {result.stderr.strip()}")
    return float(result.stdout.strip())


def running_on(pid):
    """The processor a process's main thread runs on, while it runs (none while it sleeps)."""
    try:
        with open(f"/proc/{pid}/stat") as stat:
            fields = stat.read().rpartition(")")[2].split()
    except OSError:
        return None
    return int(fields[36]) if fields[0] == "R" else None


class ProcessorSampler:
    """Which two processors the web process and the shell run on while both run, sampled every
    millisecond on a thread of its own; `pair()` gives the commonest pair since the last call."""

    def __init__(self, web, shell):
        self.pids, self.pairs, self.lock = (web, shell), collections.Counter(), threading.Lock()
        self.stopped = threading.Event()
        self.thread = threading.Thread(target=self.sample, daemon=True)
        self.thread.start()

    def sample(self):
        while not self.stopped.wait(0.001):
            web, shell = (running_on(pid) for pid in self.pids)
            if web is not None and shell is not None and web != shell:
                with self.lock:
                    self.pairs[(web, shell)] += 1

    def pair(self):
        with self.lock:
            common = self.pairs.most_common(1)
            self.pairs.clear()
        return common[0][0] if common else None

    def stop(self):
        self.stopped.set()
        self.thread.join()


def web_process(shell):
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        for pid in harness.process_group_members(shell.group):
            if benchlib.kind_of_process(benchlib.process_name(pid)) == "web":
                return pid
        time.sleep(0.05)
    raise SystemExit("the shell has no web process")


class Baselines:
    """The baselines, run a share at a time beside the page's phases."""

    def __init__(self, round_trips):
        self.round_trips = max(BATCH, round_trips)
        self.pingpong, self.pingpong_gtk, self.pingpong_poll, self.evaluation = [], [], [], []
        self.pingpong_poll_placed, self.pingpong_shared_placed, self.placements = [], [], []

    def run_share(self, processors=None):
        """`processors`: the (asking, answering) pair the bridge's two sides ran on."""
        pingpong = benchlib.program("bench_pingpong")
        self.pingpong.append(run_program([pingpong, str(self.round_trips)]))
        self.pingpong_gtk.append(run_program([pingpong, str(self.round_trips), "--gtk"]))
        self.pingpong_poll.append(run_program([pingpong, str(self.round_trips), "--poll"]))
        placement = ["--cpus", f"{processors[0]},{processors[1]}"] if processors else []
        self.placements.append(f"{processors[0]}+{processors[1]}" if processors else "any")
        self.pingpong_poll_placed.append(run_program([pingpong, str(self.round_trips), "--poll", *placement]))
        self.pingpong_shared_placed.append(run_program([pingpong, str(self.round_trips), "--shared", *placement]))
        self.evaluation.append(run_program([benchlib.program("bench_evaluate"), str(self.round_trips)]))
        return self.pingpong[-1]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--calls", type=int, default=100000, help="calls of each kind (a multiple of 10000)")
    parser.add_argument("--kinds", default=",".join(KINDS), help="which calls, comma-separated: " + ", ".join(KINDS))
    options = parser.parse_args()
    kinds = [kind for kind in options.kinds.split(",") if kind in KINDS] or list(KINDS)
    calls = max(PHASES * BATCH, options.calls // (PHASES * BATCH) * (PHASES * BATCH))
    benchlib.require_shell()
    figures = benchlib.Figures(f"bridge: {calls} synchronous calls of each kind")

    baselines = Baselines(calls // PHASES)
    phase_times = {kind: [] for kind in kinds}
    phase_ratios = {kind: [] for kind in kinds}
    polling_ratios = {kind: [] for kind in kinds}
    shared_ratios = {kind: [] for kind in kinds}
    memory = {kind: [] for kind in kinds}
    results, plain, settled = {}, {}, {}
    harness.display.start()
    try:
        with tempfile.TemporaryDirectory(dir=harness.scratch_base()) as directory:
            # A shell of its own for each kind, so each starts from the same state.
            for kind in kinds:
                signals = os.path.join(directory, f"signals-{kind}")
                os.mkdir(signals)
                page = PAGE % {"calls": calls, "phases": PHASES, "batch": BATCH, "kinds": json.dumps([kind]),
                               "signals": json.dumps(signals)}
                bundle = benchlib.single_page_bundle(directory, "Bench", page, bundle_name=f"Bench-{kind}.app")
                shell = benchlib.shell_run(bundle.path, time_limit=1800)
                sampler = None
                try:
                    sampler = ProcessorSampler(web_process(shell), shell.shell_pid())
                    position = 0
                    for phase in range(1, PHASES + 1):
                        position = shell.wait_for_match(re.compile(rf"^bench phase {kind} {phase} "), timeout=600,
                                                        start=position)
                        memory[kind].append(benchlib.memory_by_kind(shell.group)[0])
                        phase_time = float(shell.lines[position].split()[4])
                        floor = baselines.run_share(sampler.pair())
                        phase_times[kind].append(phase_time)
                        phase_ratios[kind].append(phase_time / floor)
                        polling_ratios[kind].append(phase_time / baselines.pingpong_poll_placed[-1])
                        shared_ratios[kind].append(phase_time / baselines.pingpong_shared_placed[-1])
                        open(os.path.join(signals, f"{kind}-{phase}"), "w").close()
                    position = shell.wait_for_match(re.compile(rf"^bench bridge {kind} "), timeout=600, start=position)
                    fields = shell.lines[position].split()
                    results[kind] = (float(fields[3]), float(fields[4]))
                    for label in ("direct", "proxy"):
                        position = shell.wait_for_match(re.compile(rf"^bench plain {label} "), timeout=600,
                                                        start=position)
                        plain.setdefault(label, float(shell.lines[position].split()[3]))
                    shell.wait_for_line("bench settled", timeout=600, start=position)
                    settled[kind] = benchlib.memory_by_kind(shell.group)[0]
                    open(os.path.join(signals, "quit"), "w").close()
                    shell.wait_exit()
                finally:
                    if sampler:
                        sampler.stop()
                    shell.cleanup()
    finally:
        harness.display.stop()

    floor = benchlib.median(baselines.pingpong)
    floor_gtk = benchlib.median(baselines.pingpong_gtk)
    floor_poll = benchlib.median(baselines.pingpong_poll)
    floor_poll_placed = benchlib.median(baselines.pingpong_poll_placed)
    floor_shared_placed = benchlib.median(baselines.pingpong_shared_placed)
    evaluation = benchlib.median(baselines.evaluation)

    def spread(values, digits=2):
        return " ".join(f"{value:.{digits}f}" for value in values)

    figures.line("bare UNIX-socket ping-pong, median", f"{floor:.2f} us (each phase: {spread(baselines.pingpong)})")
    figures.line("the same, answered from a GTK main loop", f"{floor_gtk:.2f} us (each phase: {spread(baselines.pingpong_gtk)})")
    figures.line("the same, both sides polling for up to 50 us before blocking, processors left to the scheduler",
                 f"{floor_poll:.2f} us (each phase: {spread(baselines.pingpong_poll)})")
    figures.line("the same on the processors the web process and the shell ran on (the bridge's floor)",
                 f"{floor_poll_placed:.2f} us (each phase: {spread(baselines.pingpong_poll_placed)}; "
                 f"processors: {' '.join(baselines.placements)})")
    figures.line("the same through shared memory, both sides spinning, on those processors (the floor of the "
                 "bridge's shared rings)",
                 f"{floor_shared_placed:.2f} us (each phase: {spread(baselines.pingpong_shared_placed)})")
    figures.line("WebKit's asynchronous evaluation round trip, median", f"{evaluation:.2f} us")
    figures.line("plain JavaScript call", f"{plain['direct'] * 1000:.1f} ns")
    figures.line("plain JavaScript call through a proxy", f"{plain['proxy'] * 1000:.1f} ns")
    for kind in kinds:
        median_call, per_second = results[kind]
        figures.line(f"installer.{kind}, median of the phases", f"{median_call:.2f} us ({1e6 / median_call:.0f} calls/s at "
                                                  f"the median; {per_second:.0f} calls/s over all its calls)")
        figures.line(f"installer.{kind}, each phase", f"{spread(phase_times[kind])} us")
        figures.line(f"installer.{kind} / ping-pong, each phase", spread(phase_ratios[kind]))
        figures.line(f"installer.{kind} / ping-pong answered from GTK", f"{median_call / floor_gtk:.2f}")
        figures.line(f"installer.{kind} / polling ping-pong, each phase",
                     spread(polling_ratios[kind]))
        figures.line(f"installer.{kind} / shared-memory ping-pong, each phase", spread(shared_ratios[kind]))
        figures.line(f"installer.{kind} / asynchronous evaluation", f"{median_call / evaluation:.2f}")

    def field(sample, process, name):
        return sample.get(process, {}).get(name, 0)

    for kind in kinds:
        for process in ("shell", "web"):
            for name in ("Pss", "Pss_Anon"):
                figures.line(f"{name} of the {process} process after each phase of {kind}",
                             spread([field(sample, process, name) / 1024 for sample in memory[kind]], 1) + " MB")
    for kind in kinds:
        for process in ("shell", "web"):
            figures.line(f"Pss (Pss_Anon) of the {process} process 3 s after the last {kind} call",
                         f"{benchlib.megabytes(field(settled[kind], process, 'Pss'))} "
                         f"({benchlib.megabytes(field(settled[kind], process, 'Pss_Anon'))})")

    for kind in kinds:
        figures.goal(f"installer.{kind} median / ping-pong (median of the phases)",
                     benchlib.median(phase_ratios[kind]), 1.5)
    # Against the floor of a bridge that polls: getenv does next to nothing in the shell,
    # fileAttributes makes a dictionary and its wrapper.
    polling_limits = {"getenv": 1.5, "fileAttributes": 2}
    for kind in kinds:
        figures.goal(f"installer.{kind} median / polling ping-pong (median of the phases)",
                     benchlib.median(polling_ratios[kind]), polling_limits.get(kind, 2))
    # A leak grows alike with every call. What else moves: the shell's heap keeps its highest mark
    # (how many dropped wrappers, and so shell objects, wait for the page's collector at once
    # varies, and a new, higher mark comes ever more rarely), and the web process's heap rises and
    # falls with each collection by a few megabytes. So compared: the lowest of phases 2 to 4
    # against the lowest of the last three, per call between them (six phases). A leaked
    # dictionary costs the shell about a kilobyte, a leaked wrapper the web process a few hundred
    # bytes.
    for kind in kinds:
        for process in ("shell", "web"):
            values = [field(sample, process, "Pss_Anon") for sample in memory[kind]]
            early, late = min(values[1:4]), min(values[-3:])
            growth = (late - early) * 1024 / (calls * (PHASES - 4) / PHASES)
            figures.goal(f"{process} Pss_Anon growth over {kind}, per call ({(late - early) / 1024:+.1f} MB)",
                         growth, 64, unit=" bytes")
    figures.done()


if __name__ == "__main__":
    main()
