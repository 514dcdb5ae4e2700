"""When the pages' web process dies, the shell goes on: every page loads again, the page that was
shown stays shown, and quitting still tells every page."""

import os
import signal
import time
import unittest

import foyer_harness as harness

setUpModule = harness.setUpModule
tearDownModule = harness.tearDownModule

NAMES = ["A", "B", "C"]
RECOVERY_LINE = "The pages' web process ended unexpectedly; loading the pages again"
web_processes = harness.web_processes


class Recovery(harness.ShellTestCase):
    def test_a_killed_web_process_reloads_every_page_and_keeps_the_shown_one(self):
        bundle = self.make_bundle()
        script = lambda name: """
document.addEventListener("pluginInit", () => installer.setenv("LOADS_" + PAGE_NAME, String(Number(installer.getenv("LOADS_" + PAGE_NAME) || "0") + 1)));
if (PAGE_NAME === "A")
  document.addEventListener("pluginShow", () => {
    const timer = setInterval(() => {
      if (installer.getenv("LOADS_B") === null || installer.getenv("MOVED") !== null) return;
      clearInterval(timer);
      installer.setenv("MOVED", "1");
      installer.goTo("B");
    }, 20);
  });
if (PAGE_NAME === "B")
  document.addEventListener("pluginShow", () => installer.log("B shown, loads " + installer.getenv("LOADS_B")));
"""
        bundle.write_preferences({"Extensions": bundle.add_pages(NAMES, script=script)})
        shell = self.launch(bundle)
        shell.wait_for_line("B shown, loads 1")
        # Let every page have loaded once.
        for name in NAMES:
            shell.wait_for_line(f"{name} pluginInit")
        processes = web_processes(shell)
        self.assertEqual(len(processes), 1, "one web process serves every page")
        crash = len(shell.lines)
        os.kill(processes[0], signal.SIGKILL)
        shell.wait_for_line(RECOVERY_LINE, start=crash)
        shell.wait_for_line("B shown, loads 2", start=crash)
        for name in NAMES:
            shell.wait_for_line(f"{name} pluginInit", start=crash)
        time.sleep(1)
        self.assertTrue(shell.is_running)
        start = len(shell.lines)
        after = shell.lines[crash:start]
        self.assertEqual(after.count(RECOVERY_LINE), 1)
        self.assertNotIn("A pluginShow", after, "the first page does not take the shown page's place")
        shell.send_signal(signal.SIGTERM)
        self.assertLinesInOrder(shell, [f"{name} pluginUninit" for name in NAMES], start=start)
        self.assertEqual(shell.wait_exit(), 143)


if __name__ == "__main__":
    unittest.main()
