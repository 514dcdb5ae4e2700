"""A run ended from outside: a quit signal to the shell or to its whole process group (a Ctrl+C in
its terminal), or the loss of its display. It ends in order all the same: the pages hear
"pluginUninit" where their web process is still there to hear it, the temporary, bridge and
display directories go, the report is written, and the status is 128 + the signal's number, so
that nobody reads an interrupted installation as done. The report's reason names what was under
way."""

import contextlib
import io
import json
import os
import re
import signal
import threading
import time
import unittest
import zipfile

import foyer_harness as harness

setUpModule = harness.setUpModule
tearDownModule = harness.tearDownModule

# What the shell sees of a machine without a desktop: it starts an X server of its own.
NO_DESKTOP = {"DISPLAY": None, "WAYLAND_DISPLAY": None, "XAUTHORITY": None}
PRIVATE_DISPLAY = re.compile(r"^Unattended: running on the private display (:\d+)$")
# The directories a run makes in /tmp: the temporary directory, the bridge's, the display's.
OWN_DIRECTORIES = ("Installer.", "foyer-bridge.", "foyer-display.")

# Once shown, the page starts what WORK names and logs "under way" once it is, attended or not.
WORK = """
document.addEventListener("pluginShow", () => {
  if (installer.getenv("EXIT_STATUS"))
    installer.setExitStatus(Number(installer.getenv("EXIT_STATUS")), "the page's own outcome");
  const work = installer.getenv("WORK");
  if (work === "unpack") {
    const job = installer.extract(installer.getenv("ARCHIVE"), installer.getenv("TARGET"));
    job.onStart = () => installer.log("under way");
    job.onComplete = () => installer.log("unpacking ended");
    job.start();
  } else if (work === "download") {
    const download = installer.download(installer.getenv("URL"), installer.getenv("TMPDIR"));
    let told = false;
    download.onData = () => { if (!told) { told = true; installer.log("under way"); } };
    download.onComplete = () => installer.log("download ended");
    download.start();
  } else if (work === "command") {
    const command = installer.command("/bin/sh", ["-c", "echo started; exec sleep 120"]);
    command.onOutput = () => installer.log("under way");
    command.start();
  } else {
    installer.log("under way");
  }
});
"""

# Pieces of the archive fed to the shell, and the pause after each: slow enough that an
# unpacking is still going on long after the test sends its signal.
PIECE = 64 * 1024
PACE = 0.05


def children(pid):
    """The live processes whose parent is `pid`."""
    found = []
    for entry in os.listdir("/proc"):
        with contextlib.suppress(OSError):
            with open(f"/proc/{entry}/stat") as stat:
                fields = stat.read().rsplit(")", 1)[1].split()
            if int(fields[1]) == pid and fields[0] not in ("Z", "X"):
                found.append(int(entry))
    return found


def session(pid):
    with contextlib.suppress(OSError):
        return os.getsid(pid)
    return None


class SlowArchive:
    """A zip read through a named pipe that the test fills a piece at a time, like an archive on a
    slow disk: an unpacking of it is under way for as long as the test likes. The archive library
    reads a pipe to its end before it closes it, so a stopped job ends once the feed is closed."""

    def __init__(self, path, entries=400):
        self.path = path
        self.data = self._zip(entries)
        os.mkfifo(path)
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._feed, daemon=True)
        self._thread.start()

    @staticmethod
    def _zip(entries):
        block = os.urandom(PIECE)
        with io.BytesIO() as buffer:
            with zipfile.ZipFile(buffer, "w", zipfile.ZIP_STORED) as archive:
                for index in range(entries):
                    archive.writestr(f"Payload/file{index:04}.bin", block)
            return buffer.getvalue()

    def _feed(self):
        # Blocks until the shell opens the pipe; ends when the shell closes it (a stopped job).
        with contextlib.suppress(OSError):
            with open(self.path, "wb", buffering=0) as pipe:
                for start in range(0, len(self.data), PIECE):
                    if self._stop.is_set():
                        return
                    pipe.write(self.data[start:start + PIECE])
                    time.sleep(PACE)

    def close(self):
        self._stop.set()
        # A writer still waiting for a reader is let go.
        with contextlib.suppress(OSError):
            os.close(os.open(self.path, os.O_RDONLY | os.O_NONBLOCK))
        self._thread.join(10)


class SignalTestCase(harness.ShellTestCase):
    def bundle(self, work):
        bundle = self.make_bundle()
        bundle.add_archive("Extensions/Install.zip", "Install", harness.page("Install", WORK))
        bundle.write_preferences({"Environment": work,
                                  "Extensions": [{"Name": "Install", "URL": "Extensions/Install.zip"}]})
        return bundle

    def start(self, work, arguments=("--unattended",), environment=None):
        """The shell on the Install page with `work` (the page's environment) under way, with a /tmp of its
        own and in a session of its own (setsid beneath bubblewrap), so that its process group holds
        the shell and its web processes and nothing of the test's. Gives the shell, its pid and its
        report's path."""
        self._runs = getattr(self, "_runs", 0) + 1
        report = os.path.join(self.scratch, f"report-{self._runs}.json")
        shell = self.launch([harness.FOYER_BINARY, *arguments, "--report", report, self.bundle(work).path],
                            private_tmp=True, executable="setsid", environment=environment)
        pid = self.shell_process(shell)
        self.addCleanup(self.end_group, pid)
        shell.wait_for_line("under way")
        return shell, pid, report

    def shell_process(self, shell):
        """The shell beneath bubblewrap: its child, a session leader once setsid has run."""
        found = []

        def leader():
            found[:] = [child for child in children(shell.process.pid) if session(child) == child]
            return found

        if not harness.wait_until(leader):
            raise AssertionError(f"the shell did not start; the log was:\n{shell.log_text()}")
        return found[0]

    @staticmethod
    def end_group(pid):
        """A shell left running by a failed test is not left behind."""
        for member in harness.process_group_members(pid):
            with contextlib.suppress(ProcessLookupError):
                os.kill(member, signal.SIGKILL)

    @staticmethod
    def display_server(pid):
        """The private X server the shell started, a child of its own."""
        for child in children(pid):
            with contextlib.suppress(OSError):
                with open(f"/proc/{child}/cmdline", "rb") as command:
                    if command.read().split(b"\0")[0] == b"Xvfb":
                        return child
        return None

    def expect_orderly_end(self, shell, pid, report_path, status, reason, server=None, page_told=True):
        """The status, the report with it, the reason logged, the page told "pluginUninit" (unless
        its web process had the signal too), and nothing left behind: no directory in /tmp, no
        process of the shell's group, no display server. Gives the report."""
        self.assertEqual(shell.wait_exit(), status, shell.log_text())
        if page_told:
            shell.wait_for_line("Install pluginUninit")
        shell.wait_for_line(reason)
        with open(report_path) as file:
            report = json.load(file)
        self.assertEqual((report["status"], report["reason"]), (status, reason))
        self.assertEqual([entry for entry in os.listdir(shell.private_tmp) if entry.startswith(OWN_DIRECTORIES)], [])
        self.assertTrue(harness.wait_until(lambda: not harness.process_group_members(pid), timeout=15),
                        harness.process_group_members(pid))
        if server:
            # It leads a process group of its own.
            self.assertTrue(harness.wait_until(lambda: not harness.process_group_members(server), timeout=15))
        return report


class QuitSignals(SignalTestCase):
    def test_a_signal_ends_the_run_in_order_with_its_status_and_what_was_under_way(self):
        # (signal, to the whole process group, what is under way)
        cases = [
            (signal.SIGTERM, False, "unpack"),
            (signal.SIGTERM, True, "unpack"),
            (signal.SIGTERM, False, "command"),
            (signal.SIGINT, False, "download"),
            (signal.SIGINT, True, "download"),
            (signal.SIGHUP, False, "page"),
            (signal.SIGHUP, True, "unpack"),
        ]
        resources = {"/Payload.bin": harness.Resource(size=256 * 1024 * 1024, pace=PACE)}
        with harness.download_server(resources) as (base, _):
            url = base + "/Payload.bin"
            for index, (number, to_group, under_way) in enumerate(cases):
                with self.subTest(signal=signal.Signals(number).name, group=to_group, work=under_way):
                    target = os.path.join(self.scratch, f"Target{index}")
                    os.mkdir(target)
                    archive = None
                    if under_way == "unpack":
                        archive = SlowArchive(os.path.join(self.scratch, f"Payload{index}.zip"))
                        self.addCleanup(archive.close)
                    shell, pid, report_path = self.start(
                        {"WORK": under_way, "ARCHIVE": archive.path if archive else "", "TARGET": target, "URL": url},
                        environment=NO_DESKTOP)
                    server = self.display_server(pid)
                    self.assertIsNotNone(server, "the run has a display of its own")
                    if to_group:
                        os.killpg(pid, number)
                    else:
                        os.kill(pid, number)
                    what = {"download": f"while {url} was being downloaded", "command": "while /bin/sh was running",
                            "page": "on the page Install"}.get(under_way)
                    if archive:
                        what = f"while {os.path.basename(archive.path)} was being unpacked into {target}"
                    reason = f"Ended by {signal.Signals(number).name} {what}"
                    shell.wait_for_line(reason)
                    if archive:
                        archive.close()
                    # The web processes take a SIGINT for their shell's to answer, not the others.
                    report = self.expect_orderly_end(shell, pid, report_path, 128 + number, reason, server,
                                                     page_told=not to_group or number == signal.SIGINT)
                    # Unfinished work stays in the report as it stood.
                    if archive:
                        self.assertEqual([(job["source"], job["outcome"], job["ended"]) for job in report["jobs"]],
                                         [(archive.path, "running", None)])
                    if under_way == "download":
                        self.assertEqual([(download["url"], download["outcome"], download["ended"])
                                          for download in report["downloads"]], [(url, "running", None)])
                    if under_way == "command":
                        self.assertEqual([command["command"][0] for command in report["commands"]], ["/bin/sh"])
                    self.assertEqual([page["name"] for page in report["pages"]], ["Install"])
                    self.assertIsNone(report["pages"][0]["hidden"])
                    self.assertNotIn("unpacking ended", shell.lines)
                    self.assertNotIn("download ended", shell.lines)

    def test_an_attended_run_ends_with_the_signals_status_over_the_pages(self):
        shell, pid, report_path = self.start({"WORK": "page", "EXIT_STATUS": "7"}, arguments=())
        os.kill(pid, signal.SIGTERM)
        report = self.expect_orderly_end(shell, pid, report_path, 143, "Ended by SIGTERM on the page Install")
        self.assertFalse(report["unattended"])


class LostDisplay(SignalTestCase):
    def test_a_run_whose_display_goes_away_ends_in_order(self):
        # The display's loss reads as a hang-up: the session the installer was shown in is gone.
        # The pages' web process ends with the display by itself: no page hears "pluginUninit".
        shell, pid, report_path = self.start({"WORK": "page"}, environment=NO_DESKTOP)
        name = PRIVATE_DISPLAY.match(shell.lines[shell.wait_for_match(PRIVATE_DISPLAY)]).group(1)
        server = self.display_server(pid)
        os.kill(server, signal.SIGKILL)
        self.expect_orderly_end(shell, pid, report_path, 129,
                                f"Ended by the loss of the display {name} on the page Install", server,
                                page_told=False)


if __name__ == "__main__":
    unittest.main()
