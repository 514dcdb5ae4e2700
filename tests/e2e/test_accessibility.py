"""The demo as a screen reader meets it: with a session bus and at-spi2-core's accessibility bus
started here, the shown page's content is in the shell's accessible tree (its "Continue" button,
by name), the keyboard focus is in the page when it is shown and after "forward", and the shell's
alerts are alerts."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

import foyer_harness as harness
from test_demo import DemoTestCase

setUpModule = harness.setUpModule
tearDownModule = harness.tearDownModule

PROBE = os.path.join(harness.HERE, "atspi_probe.py")


def python_with_pyatspi():
    """This Python when it has pyatspi, else the system's, for which Debian packages it."""
    for python in (sys.executable, "/usr/bin/python3"):
        if python and subprocess.run([python, "-c", "import pyatspi"], capture_output=True).returncode == 0:
            return python
    return None


class SessionBus:
    """A dbus-daemon of the test's own; the accessibility bus is started on it on demand, with its
    socket in `runtime` (XDG_RUNTIME_DIR), so that tests running side by side keep to their own."""

    def __init__(self, runtime=None):
        # Short, in /tmp: a socket's path may not be long.
        self.runtime = runtime or tempfile.mkdtemp(prefix="foyer-a11y-")
        self.owns_runtime = runtime is None
        self.process = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                                        env={**os.environ, "XDG_RUNTIME_DIR": self.runtime},
                                        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                        stderr=subprocess.DEVNULL, text=True, start_new_session=True)
        self.address = self.process.stdout.readline().strip()

    def stop(self):
        # What the bus started (at-spi-bus-launcher, its bus, the registry) ends with it.
        for member in harness.process_group_members(self.process.pid):
            if member != self.process.pid:
                os.kill(member, 15)
        self.process.terminate()
        self.process.wait(10)
        self.process.stdout.close()
        if self.owns_runtime:
            shutil.rmtree(self.runtime, ignore_errors=True)


class Accessibility(DemoTestCase):
    def setUp(self):
        super().setUp()
        self.python = python_with_pyatspi()
        if not self.python or not shutil.which("dbus-daemon") or not os.path.exists("/usr/libexec/at-spi-bus-launcher"):
            self.skipTest("needs dbus-daemon, at-spi2-core and python3-pyatspi")
        self.bus = SessionBus()
        self.addCleanup(self.bus.stop)
        self.environment = {"DBUS_SESSION_BUS_ADDRESS": self.bus.address, "XDG_RUNTIME_DIR": self.bus.runtime,
                            "NO_AT_BRIDGE": None,
                            "GTK_A11Y": None, "HOME": self.home}

    def probe(self, shell, what, name):
        result = subprocess.run([self.python, PROBE, str(shell.shell_pid()), what, name],
                                env=harness.shell_environment(self.environment), capture_output=True, text=True,
                                timeout=harness.LINE_TIMEOUT + 30)
        sys.stderr.write(f"  [probe] {result.stdout}")
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        return result.stdout

    def test_the_shown_pages_content_and_focus_reach_a_screen_reader(self):
        shell = self.start_demo(self.environment)
        self.assertIn("push button:Continue", self.probe(shell, "button", "Continue"))
        self.assertIn("document web:Welcome", self.probe(shell, "focus", "Welcome"))
        self.step(shell, "alt+c", "Licence")
        self.assertIn("document web:Licence", self.probe(shell, "focus", "Licence"))
        # The shell's own alerts are alerts to a screen reader, which reads them out.
        self.press("ctrl+q")
        self.assertIn("alert:Quit?", self.probe(shell, "alert", "Quit?"))
        harness.answer_alert("Quit?", key="Return", shell=shell)
        self.assertEqual(shell.wait_exit(), 0)


if __name__ == "__main__":
    unittest.main()
