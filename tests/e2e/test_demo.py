"""The demo installer, examples/Demo.app, as its user meets it: the README's first command brings
it up, and walks from its welcome to its quit by pressing its buttons' keys with xdotool, as
someone without a pointer would. Screenshots of the pages go to the build tree's test logs
(Testing/Temporary/screenshots).

The walks run on a copy of the built bundle, with the demo's own download server started here on
127.0.0.1. The server holds its first answer part way, so the download is surely running when the
walk pauses or cancels it."""

import contextlib
import os
import plistlib
import re
import shutil
import subprocess
import sys
import threading
import time
import zipfile

import foyer_harness as harness

setUpModule = harness.setUpModule
tearDownModule = harness.tearDownModule

DEMO_BUNDLE = os.path.join(harness.BUILD_DIRECTORY, "examples", "Demo.app")
PAYLOAD = os.path.join(harness.BUILD_DIRECTORY, "examples", "payload", "Payload.zip")
SERVER = os.path.join(harness.REPOSITORY, "examples", "demo-server.py")
RUN_DEMO = os.path.join(harness.REPOSITORY, "scripts", "run-demo")
SCREENSHOTS = os.path.join(harness.BUILD_DIRECTORY, "Testing", "Temporary", "screenshots")
TITLE = "Foyer Demo"
HELD_AFTER = 1_000_000


def screenshot(name):
    """The whole virtual screen, into the test logs, once the page is on it: a view that has not
    drawn yet is a box of one colour, and the loading state before it has a spinner that turns,
    so the picture is taken when two in a row are alike and show more than a plain box."""
    os.makedirs(SCREENSHOTS, exist_ok=True)
    path = os.path.join(SCREENSHOTS, name + ".png")
    deadline = time.monotonic() + harness.LINE_TIMEOUT
    previous = None
    while True:
        subprocess.run(["import", "-window", "root", path], env=harness.shell_environment(), check=True,
                       stdin=subprocess.DEVNULL, capture_output=True, timeout=harness.LINE_TIMEOUT)
        with open(path, "rb") as file:
            shot = file.read()
        if shot == previous or time.monotonic() > deadline:
            colours = subprocess.run(["identify", "-format", "%k", path], capture_output=True, text=True).stdout
            if int(colours or 0) > 16 or time.monotonic() > deadline:
                break
        previous = shot
        time.sleep(0.2)
    sys.stderr.write(f"  [screenshot] {path}\n")
    return path


def preferences_environment(bundle):
    with open(os.path.join(bundle, "Contents", "Resources", "InstallerPreferences.plist"), "rb") as file:
        return plistlib.load(file).get("Environment", {})


class DemoServer:
    """demo-server.py on a bundle, with its request log read as it comes."""

    def __init__(self, bundle, hold_after=None):
        command = [sys.executable, SERVER, "--directory", os.path.dirname(PAYLOAD), "--bundle", bundle]
        if hold_after is not None:
            command += ["--hold-after", str(hold_after)]
        self.lines = []
        self._condition = threading.Condition()
        self.process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, text=True, start_new_session=True)
        ready = self.process.stdout.readline()
        if not ready.startswith("serving "):
            self.process.kill()
            self.process.wait()
            raise AssertionError(f"the demo's server did not start: {ready!r} {self.process.stderr.read()}")
        self.url = ready.split(" ", 1)[1].strip()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for line in self.process.stderr:
            sys.stderr.write("  [server] " + line)
            with self._condition:
                self.lines.append(line.rstrip("\n"))
                self._condition.notify_all()

    def wait_for(self, pattern):
        deadline = time.monotonic() + harness.LINE_TIMEOUT
        with self._condition:
            while True:
                for line in self.lines:
                    if re.search(pattern, line):
                        return line
                remaining = deadline - time.monotonic()
                if remaining <= 0:
                    raise AssertionError(f"the server logged nothing matching {pattern!r}: {self.lines}")
                self._condition.wait(remaining)

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self._reader.join(10)
        for stream in (self.process.stdout, self.process.stderr):
            with contextlib.suppress(OSError):
                stream.close()


class DemoTestCase(harness.ShellTestCase):
    def setUp(self):
        super().setUp()
        for needed in (DEMO_BUNDLE, PAYLOAD):
            if not os.path.exists(needed):
                self.skipTest(f"{needed} is not built")
        self.bundle = os.path.join(self.scratch, "Demo.app")
        shutil.copytree(DEMO_BUNDLE, self.bundle, symlinks=True)
        self.home = os.path.join(self.scratch, "home")
        os.mkdir(self.home)
        # The install adds menu entries: into the test's home, never the real user's (or, for
        # root, the machine's) menu.
        self.data_home = os.path.join(self.home, ".local", "share")

    def start_server(self, **arguments):
        server = DemoServer(self.bundle, **arguments)
        self.addCleanup(server.stop)
        return server

    def start_demo(self, environment=None):
        shell = self.launch([self.bundle], environment={"HOME": self.home, "XDG_DATA_HOME": self.data_home,
                                                        **(environment or {})})
        self.window = harness.find_window(TITLE, shell)
        shell.wait_for_line("Demo: showing Welcome")
        return shell

    def press(self, key):
        harness.press_key(self.window, key)

    def type_text(self, text):
        harness.xdotool("windowfocus", "--sync", self.window)
        status, _ = harness.xdotool("type", "--delay", "5", "--clearmodifiers", text)
        self.assertEqual(status, 0, "xdotool could not type")

    def step(self, shell, key, page):
        """Presses a key and waits for the page it leads to."""
        start = len(shell.lines)
        self.press(key)
        return shell.wait_for_line(f"Demo: showing {page}", start=start)

    def walk_to_download(self, shell, folder=None):
        self.step(shell, "alt+c", "Licence")
        self.press("alt+a")  # accept
        self.step(shell, "alt+c", "Destination")
        if folder is not None:
            self.press("ctrl+a")
            self.type_text(folder)
        start = len(shell.lines)
        self.press("Return")  # the folder field moves on with Return
        shell.wait_for_line(f"Demo: installing into {folder or self.home}/foyer-demo", start=start)
        shell.wait_for_line("Demo: showing Download", start=start)
        line = shell.lines[shell.wait_for_match(re.compile(r"^Demo: downloading .* into (.*)$"), start=start)]
        return line.rsplit(" into ", 1)[1]


class Walk(DemoTestCase):
    def test_welcome_to_quit_with_a_paused_download(self):
        server = self.start_server(hold_after=HELD_AFTER)
        shell = self.start_demo()
        screenshot("demo-1-welcome")
        folder = os.path.join(self.scratch, "Applications")
        downloaded = self.walk_to_download(shell, folder)

        server.wait_for(r"held /Payload\.zip after")
        screenshot("demo-4-download-held")
        start = len(shell.lines)
        self.press("alt+p")
        paused = shell.lines[shell.wait_for_match(re.compile(r"^Demo: download paused at \d+ of \d+ bytes$"), start=start)]
        received, total = map(int, re.findall(r"\d+", paused))
        self.assertEqual(total, os.path.getsize(PAYLOAD))
        self.assertTrue(0 < received <= HELD_AFTER, paused)
        screenshot("demo-4-download-paused")

        start = len(shell.lines)
        self.press("alt+r")
        shell.wait_for_line(f"Demo: download resumed at {received} bytes", start=start)
        shell.wait_for_line(f"Demo: downloaded {downloaded} ({total} bytes)", start=start)
        # The rest came as a continuation of the same file, not as a fresh copy.
        server.wait_for(r'"GET /Payload\.zip HTTP/1\.1" 206')

        # The hidden buttons' keys do nothing to a finished download: Continue stays on.
        finished = len(shell.lines)
        for key in ("alt+p", "alt+r", "alt+n"):
            self.press(key)
        self.step(shell, "alt+c", "Install")
        self.assertFalse([line for line in shell.lines[finished:] if re.match(r"^Demo: download (paused|resumed|"
                                                                              r"cancelled)", line)])
        shell.wait_for_line("Demo: set-up command ended with status 0")
        screenshot("demo-5-installed")
        installed = os.path.join(folder, "foyer-demo")
        with zipfile.ZipFile(PAYLOAD) as payload:
            for name in ("foyer-demo/share/sample-data.bin", "foyer-demo/bin/foyer-demo", "foyer-demo/Info.plist"):
                with open(os.path.join(folder, name), "rb") as file:
                    self.assertEqual(file.read(), payload.read(name), name)
        with open(os.path.join(installed, "install-receipt.txt")) as receipt:
            self.assertIn(f"installed-into={installed}\n", receipt.read())
        self.assertTrue(os.access(os.path.join(installed, "bin", "foyer-demo"), os.X_OK))
        # Its menu entry, with its icon in the theme, and the entry that uninstalls it.
        applications = os.path.join(self.data_home, "applications")
        shell.wait_for_line(f"Demo: menu entries {applications}/org.foyer.Demo.desktop and "
                            f"{applications}/org.foyer.Demo.Uninstall.desktop")
        with open(os.path.join(applications, "org.foyer.Demo.desktop")) as entry:
            self.assertIn(f"Exec={installed}/bin/foyer-demo\n", entry.read())
        with open(os.path.join(applications, "org.foyer.Demo.Uninstall.desktop")) as entry:
            self.assertIn(" --uninstall org.foyer.Demo\n", entry.read())
        self.assertTrue(os.path.isfile(os.path.join(self.data_home, "icons", "hicolor", "scalable", "apps",
                                                    "org.foyer.Demo.svg")))

        self.step(shell, "alt+c", "Finish")
        screenshot("demo-6-summary")
        self.press("alt+q")
        self.assertEqual(shell.wait_exit(), 0)
        # The download lived in the shell's temporary directory, which quitting removes.
        self.assertFalse(os.path.exists(downloaded))

    def test_cancelled_download_starts_again_and_ctrl_q_asks_first(self):
        # At 200 % text scale and with a dark theme: the same keys reach the same buttons.
        server = self.start_server(hold_after=HELD_AFTER)
        shell = self.start_demo({"GDK_DPI_SCALE": "2", "GTK_THEME": "Adwaita:dark"})
        screenshot("demo-zoomed-dark-1-welcome")
        downloaded = self.walk_to_download(shell)
        server.wait_for(r"held /Payload\.zip after")

        start = len(shell.lines)
        self.press("alt+n")  # cancel
        shell.wait_for_line("Demo: download cancelled", start=start)
        self.assertFalse(os.path.exists(downloaded), "cancelling leaves no partial file")
        screenshot("demo-zoomed-dark-4-cancelled")

        start = len(shell.lines)
        self.press("alt+d")  # download again: the server holds only its first answer
        shell.wait_for_line(f"Demo: downloaded {downloaded} ({os.path.getsize(PAYLOAD)} bytes)", start=start)
        with open(downloaded, "rb") as file, open(PAYLOAD, "rb") as payload:
            self.assertEqual(file.read(), payload.read())

        self.press("ctrl+q")
        harness.answer_alert("Quit?", key="Return", shell=shell)  # "Yes" is the default button
        self.assertEqual(shell.wait_exit(), 0)


class Destination(DemoTestCase):
    def test_a_folder_that_cannot_hold_the_demo_is_refused(self):
        self.start_server()
        shell = self.start_demo()
        self.step(shell, "alt+c", "Licence")
        self.press("alt+a")
        self.step(shell, "alt+c", "Destination")
        good = os.path.join(self.scratch, "Applications")
        # Each refused path, then Return: the page stays; only the good path moves on.
        for refused in ("/proc/1/nope", "relative/path", "/dev/null"):
            self.press("ctrl+a")
            self.type_text(refused)
            self.press("Return")
        self.press("ctrl+a")
        self.type_text(good)
        start = len(shell.lines)
        self.press("Return")
        shell.wait_for_line("Demo: showing Download", start=start)
        installing = [line for line in shell.lines if line.startswith("Demo: installing into ")]
        self.assertEqual(installing, [f"Demo: installing into {good}/foyer-demo"])


    def test_browse_puts_the_chosen_folder_in_the_field(self):
        self.start_server()
        shell = self.start_demo(environment={"GTK_USE_PORTAL": "0"})
        self.step(shell, "alt+c", "Licence")
        self.press("alt+a")
        self.step(shell, "alt+c", "Destination")
        # An empty folder: GTK's location entry completes a folder with one child to that child.
        chosen = os.path.join(self.scratch, "Chosen")
        os.mkdir(chosen)
        screenshot("demo-3-destination")
        self.press("alt+r")
        chooser = harness.find_window("Choose the install folder", shell)
        screenshot("demo-3-destination-browse")
        harness.press_key(chooser, "ctrl+l")
        harness.type_text(chooser, chosen)
        harness.press_key(chooser, "Return")
        start = len(shell.lines)
        # The field has the focus again, and Return in it moves on.
        harness.wait_until(lambda: not harness.xdotool("search", "--onlyvisible", "--name", "^Choose the install folder$")[1])
        self.press("Return")
        shell.wait_for_line("Demo: showing Download", start=start)
        installing = [line for line in shell.lines if line.startswith("Demo: installing into ")]
        self.assertEqual(installing, [f"Demo: installing into {chosen}/foyer-demo"])


class Server(DemoTestCase):
    def test_a_server_that_stops_leaves_a_later_ones_url(self):
        # Two demos of one bundle: the first to quit must not take the other's server away.
        first = self.start_server()
        second = self.start_server()
        self.assertEqual(preferences_environment(self.bundle)["DEMO_PAYLOAD_URL"], second.url + "Payload.zip")
        first.stop()
        self.assertEqual(preferences_environment(self.bundle)["DEMO_PAYLOAD_URL"], second.url + "Payload.zip")
        second.stop()
        self.assertNotIn("DEMO_PAYLOAD_URL", preferences_environment(self.bundle))


class Languages(DemoTestCase):
    def test_german_texts_come_from_the_pages_json_file(self):
        self.start_server()
        shell = self.start_demo(environment={"LANGUAGE": "de", "LANG": "de_DE.UTF-8"})
        shell.wait_for_line("Demo: texts from texts-de.json")
        # "_Weiter": the German button's access key is W, not the English C.
        self.step(shell, "alt+w", "Licence")


class ReadmeCommand(harness.ShellTestCase):
    """`./scripts/run-demo` from the repository: installs what is missing, builds, starts the
    server, runs the demo, and stops the server when the demo ends."""

    def test_run_demo_brings_up_the_demo_and_stops_its_server(self):
        if os.geteuid() != 0 and subprocess.run(["sudo", "-n", "true"], capture_output=True).returncode != 0:
            self.skipTest("install-deps needs root, and sudo asks for a password here")
        shell = self.launch([], executable=RUN_DEMO, environment={"FOYER_BUILD_DIR": harness.BUILD_DIRECTORY})
        shell.wait_for_match(re.compile(r"^run-demo: download server http://127\.0\.0\.1:\d+/$"))
        window = harness.find_window(TITLE, shell)
        shell.wait_for_line("Demo: showing Welcome")
        self.assertIn("DEMO_PAYLOAD_URL", preferences_environment(DEMO_BUNDLE))
        screenshot("run-demo")
        harness.close_window(window)
        # The process group empties: the shell, its web processes and the server are gone.
        self.assertEqual(shell.wait_exit(), 0)
        self.assertNotIn("DEMO_PAYLOAD_URL", preferences_environment(DEMO_BUNDLE))
