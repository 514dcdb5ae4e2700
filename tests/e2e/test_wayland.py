"""The demo on Wayland: under a headless Weston started here (GDK_BACKEND=wayland, no X display),
its first page is shown and a walk through its pages reaches the summary. Headless Weston has no
seat, so nothing can type into it: the walk there presses the pages' controls through the
accessibility bus, as a screen reader user does. The keyboard walk runs under a Weston whose
output is a window on the test's Xvfb: xdotool's keys in that window reach the shell through
Weston's seat, and the shell still has no X display."""

import os
import re
import shutil
import subprocess
import tempfile
import time

import foyer_harness as harness
from test_accessibility import PROBE, SessionBus, python_with_pyatspi
from test_demo import PAYLOAD, DemoTestCase

setUpModule = harness.setUpModule
tearDownModule = harness.tearDownModule

SOCKET = "wayland-foyer-test"
ACCEPT = "I accept the terms of the licence agreement"


class HeadlessWeston:
    """Weston on a socket of its own: headless, or (x11=True) in a window on the test's Xvfb, where
    the keys xdotool presses in its window reach its Wayland clients."""

    def __init__(self, x11=False):
        # Short, in /tmp: a socket's path may not be long.
        self.runtime = tempfile.mkdtemp(prefix="foyer-wl-")
        self.log = open(os.path.join(self.runtime, "weston.log"), "w")
        backend = ["--backend=x11-backend.so", "--width=1000", "--height=800"] if x11 else \
            ["--backend=headless-backend.so", "--use-pixman", "--width=1280", "--height=1024"]
        environment = {**os.environ, "XDG_RUNTIME_DIR": self.runtime}
        if x11:
            environment["DISPLAY"] = harness.display.name
        self.process = subprocess.Popen(
            ["weston", *backend, f"--socket={SOCKET}", "--no-config", "--idle-time=0"],
            env=environment, stdin=subprocess.DEVNULL, stdout=self.log, stderr=subprocess.STDOUT,
            start_new_session=True)
        deadline = time.monotonic() + harness.LINE_TIMEOUT
        while not os.path.exists(os.path.join(self.runtime, SOCKET)):
            if self.process.poll() is not None or time.monotonic() > deadline:
                self.stop()
                raise AssertionError("weston did not start")
            time.sleep(0.05)

    def x11_window(self):
        """The id of its window on the Xvfb (xdotool's search does not list it)."""
        deadline = time.monotonic() + harness.LINE_TIMEOUT
        while True:
            tree = subprocess.run(["xwininfo", "-root", "-tree"], env=harness.shell_environment(),
                                  capture_output=True, text=True).stdout
            found = re.search(r"^\s*(0x[0-9a-f]+) \"Weston Compositor", tree, re.MULTILINE)
            if found:
                return found.group(1)
            if time.monotonic() > deadline:
                raise AssertionError("weston's window did not appear")
            time.sleep(0.05)

    def stop(self):
        # Weston's own clients (its panel, its keyboard) are in its process group.
        for member in harness.process_group_members(self.process.pid):
            os.kill(member, 15)
        self.process.wait(10)
        self.log.close()
        shutil.rmtree(self.runtime, ignore_errors=True)


class Wayland(DemoTestCase):
    def setUp(self):
        super().setUp()
        self.python = python_with_pyatspi()
        if not shutil.which("weston") or not self.python or not shutil.which("dbus-daemon"):
            self.skipTest("needs weston, dbus-daemon, at-spi2-core and python3-pyatspi")
        self.weston = HeadlessWeston()
        self.addCleanup(self.weston.stop)
        self.bus = SessionBus(self.weston.runtime)
        self.addCleanup(self.bus.stop)
        self.environment = {"GDK_BACKEND": "wayland", "WAYLAND_DISPLAY": SOCKET,
                            "XDG_RUNTIME_DIR": self.weston.runtime, "DISPLAY": None,
                            "DBUS_SESSION_BUS_ADDRESS": self.bus.address, "NO_AT_BRIDGE": None, "HOME": self.home,
                            # As a user has it: the renderer the shell turns off only when it fails.
                            "WEBKIT_DISABLE_DMABUF_RENDERER": None}

    def press_control(self, shell, page, role, name):
        result = subprocess.run([self.python, PROBE, str(shell.shell_pid()), "press", page, role, name],
                                env=harness.shell_environment(self.environment), capture_output=True, text=True,
                                timeout=harness.LINE_TIMEOUT + 30)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)

    def step(self, shell, page, following):
        start = len(shell.lines)
        self.press_control(shell, page, "push button", "Continue")
        return shell.wait_for_line(f"Demo: showing {following}", start=start)

    def test_the_demo_runs_natively_and_its_walk_reaches_the_summary(self):
        self.start_server()
        shell = self.launch([self.bundle], environment=self.environment)
        shell.wait_for_line("Demo: showing Welcome")
        self.step(shell, "Welcome", "Licence")
        self.press_control(shell, "Licence", "check box", ACCEPT)
        self.step(shell, "Licence", "Destination")
        start = self.step(shell, "Install folder", "Download")
        shell.wait_for_match(re.compile(r"^Demo: downloaded .* \(\d+ bytes\)$"), start=start)
        start = self.step(shell, "Download", "Install")
        shell.wait_for_line("Demo: set-up command ended with status 0", start=start)
        self.step(shell, "Install", "Finish")
        self.assertTrue(os.path.isfile(os.path.join(self.home, "foyer-demo", "install-receipt.txt")))
        self.press_control(shell, "Summary", "push button", "Quit")
        self.assertEqual(shell.wait_exit(), 0)
        self.assertFalse([line for line in shell.lines if "cannot open the display" in line])


class WaylandKeyboard(DemoTestCase):
    def press(self, key):
        # Into the window under the pointer, Weston's, with the X focus left alone: when its window
        # gains the X focus, Weston 10 takes the keyboard from the window it had given it and gives
        # it back only if X's focus-in and the keymap after it come in one read. Under load they
        # come in two (the shell hears wl_keyboard.leave and no enter after it) and no key ever
        # reaches the shell again.
        status, _ = harness.xdotool("key", "--clearmodifiers", key)
        self.assertEqual(status, 0, f"xdotool could not press {key}")

    def test_the_keyboard_walk_reaches_the_summary(self):
        # The same walk as on X11, by the buttons' keys, into a Wayland window.
        if not shutil.which("weston"):
            self.skipTest("needs weston")
        weston = HeadlessWeston(x11=True)
        self.addCleanup(weston.stop)
        status, _ = harness.xdotool("mousemove", "--window", weston.x11_window(), "--sync", "500", "400")
        self.assertEqual(status, 0, "xdotool could not move the pointer into Weston's window")
        self.start_server()
        shell = self.launch([self.bundle], environment={
            "GDK_BACKEND": "wayland", "WAYLAND_DISPLAY": SOCKET, "XDG_RUNTIME_DIR": weston.runtime, "DISPLAY": None,
            "HOME": self.home, "WEBKIT_DISABLE_DMABUF_RENDERER": None})
        shell.wait_for_line("Demo: showing Welcome")
        # Weston gives the new window the keyboard at a time the shell does not tell: the first
        # key is pressed until it lands. A second one on the licence page does nothing, as its
        # Continue waits for the licence to be accepted.
        deadline = time.monotonic() + harness.LINE_TIMEOUT
        while "Demo: showing Licence" not in shell.lines:
            self.assertLess(time.monotonic(), deadline, "no key reached the shell")
            self.press("alt+c")
            time.sleep(0.5)
        self.press("alt+a")  # accept
        self.step(shell, "alt+c", "Destination")
        start = len(shell.lines)
        self.press("Return")  # the folder field moves on with Return
        shell.wait_for_line(f"Demo: installing into {self.home}/foyer-demo", start=start)
        shell.wait_for_line("Demo: showing Download", start=start)
        shell.wait_for_match(re.compile(rf"^Demo: downloaded .* \({os.path.getsize(PAYLOAD)} bytes\)$"), start=start)
        start = self.step(shell, "alt+c", "Install")
        shell.wait_for_line("Demo: set-up command ended with status 0", start=start)
        self.step(shell, "alt+c", "Finish")
        self.assertTrue(os.path.isfile(os.path.join(self.home, "foyer-demo", "install-receipt.txt")))
        self.press("alt+q")
        self.assertEqual(shell.wait_exit(), 0)


class WaylandWindow(harness.ShellTestCase):
    def test_the_page_gets_the_size_the_preferences_give(self):
        # Weston gives no frame extents and GTK draws the title bar itself, above the page.
        if not shutil.which("weston"):
            self.skipTest("needs weston")
        weston = HeadlessWeston()
        self.addCleanup(weston.stop)
        bundle = self.make_bundle()
        bundle.write_preferences({"Window": {"Width": 500, "Height": 380}, "Extensions": bundle.add_pages(
            ["One"], script=lambda name: """
const report = () => installer.log("size " + window.innerWidth + " " + window.innerHeight);
window.addEventListener("resize", report);
document.addEventListener("pluginShow", report);
""")})
        shell = self.launch(bundle, environment={"GDK_BACKEND": "wayland", "WAYLAND_DISPLAY": SOCKET,
                                                 "XDG_RUNTIME_DIR": weston.runtime, "DISPLAY": None})
        settled = shell.wait_for_line("size 500 380")
        # Nothing resizes it after that: the shell took no size of its own making for the user's.
        shell.send_signal(15)
        self.assertEqual(shell.wait_exit(), 143)
        self.assertFalse([line for line in shell.lines[settled + 1:] if line.startswith("size ")])
