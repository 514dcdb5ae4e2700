#!/usr/bin/env python3
"""The synchronous bridge against its floor: a page makes many cheap `installer` calls (getenv) and
reports the median time per call over batches, beside a bare UNIX-socket ping-pong between two
processes measured in the same run.

    python3 bench/bridge.py [--calls N]      (after `cmake --build build --target benchmarks`)
"""

import argparse
import os
import re
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
import foyer_harness as harness  # noqa: E402

PAGE = """
document.addEventListener("pluginShow", () => {
  const calls = %d, batch = 1000, perCall = [];
  for (let done = 0; done < calls; done += batch) {
    const start = performance.now();
    for (let i = 0; i < batch; ++i)
      installer.getenv("PATH");
    perCall.push((performance.now() - start) * 1000 / batch);
  }
  perCall.sort((a, b) => a - b);
  const plainStart = performance.now();
  let sink = 0;
  const plain = () => ++sink;
  for (let i = 0; i < calls; ++i)
    plain();
  const plainMicroseconds = (performance.now() - plainStart) * 1000 / calls;
  installer.log("bench bridge " + perCall[perCall.length >> 1].toFixed(2) + " plain " + plainMicroseconds.toFixed(4));
  installer.quit();
});
"""


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--calls", type=int, default=100000)
    options = parser.parse_args()

    pingpong = subprocess.run([os.path.join(harness.BUILD_DIRECTORY, "bench", "bench_pingpong"), str(options.calls)],
                              capture_output=True, text=True, check=True)
    floor = float(pingpong.stdout.strip())

    harness.display.start()
    try:
        with tempfile.TemporaryDirectory(dir=harness.scratch_base()) as directory:
            bundle = harness.Bundle(directory, name="Bench.app")
            bundle.add_archive("Extensions/Bench.zip", "Bench", harness.page("Bench", PAGE % options.calls))
            bundle.write_preferences({"Extensions": [{"Name": "Bench", "URL": "Extensions/Bench.zip"}]})
            shell = harness.Shell([bundle.path], time_limit=600)
            index = shell.wait_for_match(re.compile(r"^bench bridge "), timeout=600)
            fields = shell.lines[index].split()
            shell.wait_exit()
    finally:
        harness.display.stop()

    bridge, plain = float(fields[2]), float(fields[4])
    print(f"calls: {options.calls}")
    print(f"synchronous installer call (median): {bridge:.2f} us")
    print(f"bare UNIX-socket ping-pong (median): {floor:.2f} us")
    print(f"plain JavaScript call: {plain:.4f} us")
    print(f"ratio to ping-pong: {bridge / floor:.2f} (goal: at most 1.5)")


if __name__ == "__main__":
    main()
