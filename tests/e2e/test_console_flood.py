"""A page that floods its console loses lines, not the shell's attention: the lines beyond a
bound are dropped and counted, its calls keep their pace and its web process keeps its size."""

import re
import time
import unittest

import foyer_harness as harness

setUpModule = harness.setUpModule
tearDownModule = harness.tearDownModule

FLOOD_LINES = 3_000_000


def resident_kib(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError(f"no VmRSS for {pid}")


class ConsoleFlood(harness.ShellTestCase):
    def test_a_flood_is_dropped_counted_and_holds_no_call_back(self):
        bundle = self.make_bundle()
        # The page waits a moment after "ready" so that the test reads the process's size first.
        bundle.add_archive("Extensions/Flood.zip", "Flood", harness.page("Flood", f"""
console.log("before the flood");
installer.log("Flood ready");
setTimeout(() => {{
    for (let i = 0; i < {FLOOD_LINES}; ++i)
        console.log("line " + i);
    const start = performance.now();
    installer.log("after");
    installer.log("Flood waited " + Math.round(performance.now() - start) + " ms");
}}, 1000);
"""))
        bundle.write_preferences({"Extensions": [{"Name": "Flood", "URL": "Extensions/Flood.zip"}]})
        shell = self.launch(bundle)
        shell.wait_for_line("Flood ready")
        processes = harness.web_processes(shell)
        before = {pid: resident_kib(pid) for pid in processes}
        waited = re.compile(r"^Flood waited (\d+) ms$")
        milliseconds = int(waited.match(shell.lines[shell.wait_for_match(waited, timeout=120)]).group(1))
        self.assertLess(milliseconds, 1000, "installer.log waited behind the flood")
        # Every line of the loop is either logged, ahead of the count, or counted.
        notice = re.compile(r"^Flood: (\d{1,3}(?:,\d{3})*) console lines dropped$")
        shell.wait_for_match(notice)
        lines = list(shell.lines)
        dropped = sum(int(found.group(1).replace(",", "")) for found in map(notice.match, lines) if found)
        logged = sum(1 for line in lines if re.match(r"^Flood console\.log: line \d+$", line))
        self.assertGreater(dropped, 0)
        self.assertEqual(dropped + logged, FLOOD_LINES)
        # The engine hands the loop's garbage back within a moment of the page going idle; what a
        # backlog would hold stays held.
        deadline = time.monotonic() + 10
        while (growth := max(resident_kib(pid) - before[pid] for pid in processes)) >= 100 * 1024:
            if time.monotonic() > deadline:
                self.fail(f"the web process grew by {growth} KiB and kept it")
            time.sleep(0.2)
        shell.wait_for_line("Flood console.log: before the flood", timeout=0)
        shell.send_signal(15)
        self.assertEqual(shell.wait_exit(), 143)


if __name__ == "__main__":
    unittest.main()
