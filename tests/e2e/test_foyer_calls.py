"""Foyer's own calls: the choosers answered here through GTK's own dialog (no portal runs under
this display), with a job's notifications reaching the page while one is open; command objects
streaming a child's output line by line, its status, a cancel, and a flood of output; extraction
progress; and elevation through the real pkexec against a polkitd of the test's own."""

import json
import os
import shutil
import subprocess
import tempfile
import unittest
import zipfile

import foyer_harness as harness

setUpModule = harness.setUpModule
tearDownModule = harness.tearDownModule

# No file chooser portal: GtkFileChooserNative falls back to GTK's dialog, which the test drives.
CHOOSER_ENVIRONMENT = {"GTK_USE_PORTAL": "0"}


class Choosers(harness.ShellTestCase):
    def run_page(self, body, environment=None):
        bundle = self.make_bundle()
        bundle.add_archive("Extensions/Calls.zip", "Calls",
                           harness.page("Calls", harness.reporting_script({}, body)))
        bundle.write_preferences({"Extensions": [{"Name": "Calls", "URL": "Extensions/Calls.zip"}]})
        return self.launch(bundle, environment={**CHOOSER_ENVIRONMENT, **(environment or {})})

    def answer_chooser(self, shell, title, path=None):
        """Types `path` into the chooser's location entry and accepts it, or cancels with Escape. A
        folder path must name an empty folder, or GTK's entry completes it to the only child."""
        window = harness.find_window(title, shell)
        if path is None:
            harness.press_key(window, "Escape")
            return
        # Ctrl+L opens the location entry whatever has the focus; a typed path is taken as it is.
        harness.press_key(window, "ctrl+l")
        harness.type_text(window, path)
        harness.press_key(window, "Return")

    def test_choose_folder_gives_the_typed_folder_then_null_when_cancelled(self):
        chosen = os.path.join(self.scratch, "Programs", "Mine")
        os.makedirs(chosen)
        shell = self.run_page("""
say("folder", installer.chooseFolder("Pick a folder", %s));
say("cancelled", installer.chooseFolder("Pick again", null));
""" % json.dumps(self.scratch))
        self.answer_chooser(shell, "Pick a folder", chosen)
        shell.wait_for_line(harness.said("folder", chosen))
        self.answer_chooser(shell, "Pick again")
        shell.wait_for_line(harness.said("cancelled", None))
        self.assertEqual(shell.wait_exit(), 0)

    def test_choose_file_gives_the_typed_file_then_null_when_cancelled(self):
        licence = os.path.join(self.scratch, "licence key.lic")
        with open(licence, "w") as file:
            file.write("key\n")
        shell = self.run_page("""
say("file", installer.chooseFile("Pick a file", %s, ["*.lic", "*.txt"]));
say("cancelled", installer.chooseFile("Pick another", %s, null));
""" % (json.dumps(self.scratch), json.dumps(licence)))
        self.answer_chooser(shell, "Pick a file", licence)
        shell.wait_for_line(harness.said("file", licence))
        self.answer_chooser(shell, "Pick another")
        shell.wait_for_line(harness.said("cancelled", None))
        self.assertEqual(shell.wait_exit(), 0)

    def test_extraction_notifications_reach_the_page_while_a_chooser_is_open(self):
        archive = harness.make_archive(os.path.join(self.scratch, "payload.zip"), "payload",
                                       files={f"payload/file{i}.txt": "x" * 1000 for i in range(20)})
        target = os.path.join(self.scratch, "unpacked")
        os.mkdir(target)
        shell = self.run_page("""
for (const type of ["extractionStarted", "extractionSucceeded", "extractionCompleted"])
  document.addEventListener(type, () => installer.log("event " + type));
installer.extract(%s, %s).start();
say("folder", installer.chooseFolder("While unpacking", %s));
""" % (json.dumps(archive), json.dumps(target), json.dumps(self.scratch)))
        harness.find_window("While unpacking", shell)
        self.assertLinesInOrder(shell, ["event extractionStarted", "event extractionSucceeded",
                                        "event extractionCompleted"])
        self.assertFalse(any(line.startswith("folder = ") for line in shell.lines),
                         "the page's call waits while its chooser is open")
        # An empty folder: the location entry completes a folder with one child to that child.
        chosen = os.path.join(self.scratch, "empty")
        os.mkdir(chosen)
        self.answer_chooser(shell, "While unpacking", chosen)
        shell.wait_for_line(harness.said("folder", chosen))
        self.assertEqual(shell.wait_exit(), 0)


class Commands(harness.ShellTestCase):
    def run_page(self, body, info=None):
        """A page running `body` when shown; it quits itself (the body calls finish())."""
        bundle = self.make_bundle(info=info)
        script = """
const S = {};
const say = (label, value) => installer.log(label + " = " + JSON.stringify(value === undefined ? "undefined" : value));
const finish = () => { installer.log("script done"); installer.quit(); };
document.addEventListener("pluginShow", () => {
%s
});
""" % body
        bundle.add_archive("Extensions/Calls.zip", "Calls", harness.page("Calls", script))
        bundle.write_preferences({"Extensions": [{"Name": "Calls", "URL": "Extensions/Calls.zip"}]})
        return self.launch(bundle)

    def test_lines_of_each_stream_arrive_in_order_then_the_status(self):
        # The command waits for the test to create its $0 once the page has read the status it has
        # before it ends: a loaded machine may otherwise run it to its end in between.
        gate = os.path.join(self.scratch, "gate")
        program = ("while [ ! -e \"$0\" ]; do sleep 0.01; done; "
                   "echo one; echo two >&2; echo three; echo four >&2; printf 'no end'; exit 3")
        shell = self.run_page(r"""
const command = installer.command("/bin/sh", ["-c", %s, %s]);
say("before", [command.path, command.arguments, command.exitStatus, command.elevated]);
const lines = { stdout: [], stderr: [] };
command.onOutput = (self, line, stream) => lines[stream].push(line);
command.onComplete = (self, status) => {
  say("lines", lines);
  say("status", [status, self.exitStatus]);
  finish();
};
command.start();
say("started", command.exitStatus);
""" % (json.dumps(program), json.dumps(gate)))
        shell.wait_for_line(harness.said("before", ["/bin/sh", ["-c", program, gate], None, False]))
        shell.wait_for_line(harness.said("started", None))
        open(gate, "w").close()
        shell.wait_for_line(harness.said("lines", {"stdout": ["one", "three", "no end"], "stderr": ["two", "four"]}))
        shell.wait_for_line(harness.said("status", [3, 3]))
        self.assertEqual(shell.wait_exit(), 0)

    def test_without_callbacks_the_page_hears_events_with_the_details(self):
        shell = self.run_page(r"""
document.addEventListener("commandOutput", (event) => say("output", event.detail));
document.addEventListener("commandCompleted", (event) => { say("completed", event.detail); finish(); });
installer.command("/bin/echo", ["it's \"quoted\" <\/script>"]).start();
""")
        self.assertLinesInOrder(shell, [
            harness.said("output", {"path": "/bin/echo", "line": "it's \"quoted\" </script>", "stream": "stdout"}),
            harness.said("completed", {"path": "/bin/echo", "status": 0})])
        self.assertEqual(shell.wait_exit(), 0)

    def test_cancel_ends_the_child_and_one_that_ignores_sigterm_is_killed(self):
        shell = self.run_page(r"""
const statuses = [];
const run = (script, next) => {
  const command = installer.command("/bin/sh", ["-c", script]);
  command.onOutput = (self, line) => { if (line === "ready") self.cancel(); };
  command.onComplete = (self, status) => { statuses.push(status); next(); };
  command.start();
};
run("echo ready; exec sleep 60", () =>
  run("trap '' TERM; echo ready; exec sleep 60", () => { say("statuses", statuses); finish(); }));
""")
        shell.wait_for_line(harness.said("statuses", [15, 9]))
        self.assertEqual(shell.wait_exit(), 0)

    def test_long_lines_come_in_pieces_and_odd_bytes_do_not_stop_the_stream(self):
        # 64 KiB + 10 bytes, exactly 64 KiB, then a line holding bytes that are not UTF-8.
        shell = self.run_page(r"""
const pieces = [];
const command = installer.command("/usr/bin/python3", ["-c",
  "import sys\nout = sys.stdout.buffer\nout.write(b'a' * 65546 + b'\\n' + b'b' * 65536 + b'\\n' + b'x\\xff\\xfey\\n')"]);
command.onOutput = (self, line) => pieces.push(line.length > 100 ? line[0] + line.length : line);
command.onComplete = (self, status) => { say("pieces", [status, pieces]); finish(); };
command.start();
""")
        shell.wait_for_line(harness.said("pieces", [0, ["a65536", "aaaaaaaaaa", "b65536", "x\ufffd\ufffdy"]]))
        self.assertEqual(shell.wait_exit(), 0)

    def test_quitting_ends_running_commands_even_one_that_ignores_sigterm(self):
        shell = self.run_page(r"""
let started = 0;
for (const script of ["exec sleep 60", "trap '' TERM; exec sleep 60"]) {
  const command = installer.command("/bin/sh", ["-c", "echo started; " + script]);
  command.onOutput = () => { if (++started === 2) finish(); };
  command.onComplete = () => installer.log("a page heard of a command ending while quitting");
  command.start();
}
""")
        shell.wait_for_line("script done")
        # wait_exit fails when anything of the shell's process group is left running.
        self.assertEqual(shell.wait_exit(), 0)
        self.assertNotIn("a page heard of a command ending while quitting", shell.lines)

    def test_a_missing_program_completes_with_minus_one_and_logs(self):
        shell = self.run_page(r"""
const command = installer.command("/nonexistent/tool", []);
command.onComplete = (self, status) => { say("status", [status, self.exitStatus]); finish(); };
command.start();
""")
        shell.wait_for_line("command:/nonexistent/tool has failed: No such file or directory")
        shell.wait_for_line(harness.said("status", [-1, -1]))
        self.assertEqual(shell.wait_exit(), 0)

    def test_a_hundred_megabytes_of_output_stream_while_the_page_stays_live(self):
        # 6400 lines of 16383 bytes and their line feeds: 100 MiB.
        shell = self.run_page(r"""
let bytes = 0, lines = 0, ticks = 0, ticksDuringOutput = 0;
const timer = setInterval(() => { ticks++; if (lines > 0) ticksDuringOutput++; }, 20);
const command = installer.command("/usr/bin/python3", ["-c",
  "import sys\nline = 'x' * 16383 + '\\n'\nfor _ in range(6400): sys.stdout.write(line)"]);
command.onOutput = (self, line) => { bytes += line.length + 1; lines++; };
command.onComplete = (self, status) => {
  clearInterval(timer);
  say("output", [status, lines, bytes]);
  say("page stayed live", ticksDuringOutput >= 5);
  finish();
};
command.start();
""")
        shell.wait_for_line(harness.said("output", [0, 6400, 100 * 1024 * 1024]), timeout=170)
        shell.wait_for_line(harness.said("page stayed live", True))
        self.assertEqual(shell.wait_exit(), 0)


class ExtractionProgress(harness.ShellTestCase):
    def test_progress_rises_to_the_totals_at_most_ten_a_second_and_once_at_the_end(self):
        files = {f"payload/part{i:03}.bin": os.urandom(40000 + i) for i in range(150)}
        archive = harness.make_archive(os.path.join(self.scratch, "payload.zip"), "payload", files=files)
        target = os.path.join(self.scratch, "unpacked")
        os.mkdir(target)
        bundle = self.make_bundle()
        body = """
const seen = [];
let started = 0;
const job = installer.extract(%s, %s);
job.onStart = () => { started = Date.now(); };
job.onProgress = (self, entriesDone, entriesTotal, bytesDone, bytesTotal) =>
  seen.push([entriesDone, entriesTotal, bytesDone, bytesTotal]);
document.addEventListener("extractionProgress", () => installer.log("event while a callback is set"));
job.onSuccess = () => {
  const rising = seen.every((counts, i) => i === 0 || (counts[0] >= seen[i - 1][0] && counts[2] >= seen[i - 1][2]));
  say("rising", rising);
  say("last", seen[seen.length - 1]);
  say("at most ten a second", seen.length <= (Date.now() - started) / 100 + 2);
  say("totals fixed", seen.every((counts) => counts[1] === seen[0][1] && counts[3] === seen[0][3]));
};
job.onComplete = () => { installer.log("script done"); installer.quit(); };
job.start();
""" % (json.dumps(archive), json.dumps(target))
        bundle.add_archive("Extensions/Calls.zip", "Calls", harness.page("Calls", harness.reporting_script({}, body, quits=False)))
        bundle.write_preferences({"Extensions": [{"Name": "Calls", "URL": "Extensions/Calls.zip"}]})
        shell = self.launch(bundle)
        shell.wait_for_line(harness.said("rising", True))
        size = sum(len(content) for content in files.values())
        with zipfile.ZipFile(archive) as opened:
            entries = len(opened.namelist())
        shell.wait_for_line(harness.said("last", [entries, entries, size, size]))
        shell.wait_for_line(harness.said("at most ten a second", True))
        shell.wait_for_line(harness.said("totals fixed", True))
        self.assertEqual(shell.wait_exit(), 0)
        self.assertNotIn("event while a callback is set", shell.lines)

    def test_without_a_callback_the_page_hears_the_event(self):
        archive = harness.make_archive(os.path.join(self.scratch, "payload.zip"), "payload",
                                       files={"payload/a.txt": "abc", "payload/b.txt": "defg"})
        target = os.path.join(self.scratch, "unpacked")
        os.mkdir(target)
        bundle = self.make_bundle()
        body = """
let last = null;
document.addEventListener("extractionProgress", (event) => { last = event.detail; });
document.addEventListener("extractionCompleted", () => { say("last", last); installer.log("script done"); installer.quit(); });
installer.extract(%s, %s).start();
""" % (json.dumps(archive), json.dumps(target))
        bundle.add_archive("Extensions/Calls.zip", "Calls", harness.page("Calls", harness.reporting_script({}, body, quits=False)))
        bundle.write_preferences({"Extensions": [{"Name": "Calls", "URL": "Extensions/Calls.zip"}]})
        shell = self.launch(bundle)
        with zipfile.ZipFile(archive) as opened:
            entries = len(opened.namelist())
        shell.wait_for_line(harness.said("last", {"source": archive, "destination": target, "entriesDone": entries,
                                                  "entriesTotal": entries, "bytesDone": 7, "bytesTotal": 7}))
        self.assertEqual(shell.wait_exit(), 0)


POLKITD = "/usr/lib/polkit-1/polkitd"
PKEXEC = "/usr/bin/pkexec"

BUS_CONFIGURATION = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=%s</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_type="method_call"/>
    <allow send_type="signal"/>
    <allow send_type="method_return"/>
    <allow send_type="error"/>
    <allow receive_type="method_call"/>
    <allow receive_type="signal"/>
    <allow receive_type="method_return"/>
    <allow receive_type="error"/>
  </policy>
</busconfig>
"""


class Elevation(harness.ShellTestCase):
    """pkexec, the real one, against a system bus and a polkitd of the test's own. pkexec clears
    its environment and finds the bus only at /run/dbus/system_bus_socket, so the shell runs with
    a folder of the test's bound there (bubblewrap). polkitd authorises root for everything; the
    refusal the test can make is a bus without polkitd, which pkexec answers as any refusal."""

    def setUp(self):
        super().setUp()
        for needed in (POLKITD, PKEXEC, "/usr/bin/dbus-daemon", "/usr/bin/bwrap"):
            if not os.access(needed, os.X_OK):
                self.skipTest(f"no {needed}")
        self.run_directory = tempfile.mkdtemp(prefix="bus", dir=harness.scratch_base())
        self.addCleanup(shutil.rmtree, self.run_directory, ignore_errors=True)
        # polkitd drops to a user of its own, which must reach the socket.
        os.chmod(self.run_directory, 0o755)
        self.socket = os.path.join(self.run_directory, "system_bus_socket")
        configuration = os.path.join(self.scratch, "bus.conf")
        with open(configuration, "w") as file:
            file.write(BUS_CONFIGURATION % self.socket)
        self.start_service(["dbus-daemon", "--config-file", configuration, "--nofork"])
        if not harness.wait_until(lambda: os.path.exists(self.socket), timeout=20):
            self.fail("the private system bus did not start")

    def start_service(self, command, bus_path=None):
        log = open(os.path.join(self.scratch, os.path.basename(command[-2 if command[-1].startswith("--") else -1]) + ".log"), "w")
        self.addCleanup(log.close)
        process = subprocess.Popen(command, env={**os.environ, "DBUS_SYSTEM_BUS_ADDRESS": "unix:path=" + (bus_path or self.socket)},
                                   stdin=subprocess.DEVNULL, stdout=log, stderr=log, start_new_session=True)
        self.service_logs = getattr(self, "service_logs", []) + [log.name]

        def stop():
            process.terminate()
            try:
                process.wait(10)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
        self.addCleanup(stop)
        return process

    def start_polkitd(self):
        # polkitd too finds the system bus where pkexec does.
        # polkitd drops to its own user, who must be able to pass through "/": on a root of its
        # own (bubblewrap's, open to all), with the machine's folders bound into it, it can even
        # where the machine's "/" is closed to other users (a chroot in a private folder).
        root = []
        for name in sorted(os.listdir("/")):
            path = "/" + name
            if os.path.islink(path):
                root += ["--symlink", os.readlink(path), path]
            elif name == "proc":
                root += ["--proc", "/proc"]
            elif os.path.isdir(path):
                root += ["--dev-bind", path, path]
        # It connects once it is that user: by the bound path, not through the test's folders.
        self.start_service(["bwrap", *root, "--bind", self.run_directory, "/run/dbus", "--", POLKITD, "--no-debug"],
                           bus_path="/run/dbus/system_bus_socket")
        probe = ["dbus-send", "--bus=unix:path=" + self.socket, "--print-reply", "--dest=org.freedesktop.PolicyKit1",
                 "/org/freedesktop/PolicyKit1/Authority", "org.freedesktop.DBus.Properties.Get",
                 "string:org.freedesktop.PolicyKit1.Authority", "string:BackendName"]
        if not harness.wait_until(lambda: subprocess.run(probe, capture_output=True).returncode == 0, timeout=20):
            self.fail("polkitd did not come up on the private bus: " + "".join(open(name).read() for name in self.service_logs))

    def run_page(self, body, allows):
        info = {"FoyerAllowsElevation": True} if allows else {}
        bundle = self.make_bundle(info=info)
        bundle.add_archive("Extensions/Calls.zip", "Calls", harness.page("Calls", harness.reporting_script({}, body, quits=False)))
        bundle.write_preferences({"Extensions": [{"Name": "Calls", "URL": "Extensions/Calls.zip"}]})
        return self.launch(["--dev-bind", "/", "/", "--bind", self.run_directory, "/run/dbus", "--",
                            harness.FOYER_BINARY, bundle.path], executable="bwrap")

    BODY = r"""
const marker = %s;
say("runCommand", installer.runCommand("/bin/sh", ["-c", "id -u > " + marker + "; exit 4"], true));
const command = installer.command("/bin/sh", ["-c", "id -u; echo to stderr >&2; exit 5"]);
command.elevated = true;
const lines = [];
command.onOutput = (self, line, stream) => lines.push(stream + " " + line);
command.onComplete = (self, status) => {
  say("command", [status, lines.filter((line) => line.startsWith("stdout "))]);
  say("stderr", lines.filter((line) => line.startsWith("stderr ")));
  installer.quit();
};
command.start();
"""

    def test_with_the_key_and_polkitd_commands_run_as_root_and_give_their_status(self):
        self.start_polkitd()
        marker = os.path.join(self.scratch, "ran")
        shell = self.run_page(self.BODY % json.dumps(marker), allows=True)
        shell.wait_for_line(harness.said("runCommand", 4))
        shell.wait_for_line(harness.said("command", [5, ["stdout 0"]]))
        shell.wait_for_line(harness.said("stderr", ["stderr to stderr"]))
        self.assertEqual(shell.wait_exit(), 0)
        with open(marker) as file:
            self.assertEqual(file.read().strip(), "0")

    def test_with_the_key_a_refused_authorisation_gives_minus_one_and_a_log_line(self):
        marker = os.path.join(self.scratch, "ran")
        shell = self.run_page(self.BODY % json.dumps(marker), allows=True)
        shell.wait_for_line(harness.said("runCommand", -1))
        shell.wait_for_line("runCommand:/bin/sh has failed: authorisation was refused")
        shell.wait_for_line(harness.said("command", [-1, []]))
        shell.wait_for_line("command:/bin/sh has failed: authorisation was refused")
        self.assertEqual(shell.wait_exit(), 0)
        self.assertFalse(os.path.exists(marker))

    def test_without_the_key_nothing_runs_and_nothing_is_logged(self):
        self.start_polkitd()
        marker = os.path.join(self.scratch, "ran")
        shell = self.run_page(self.BODY % json.dumps(marker), allows=False)
        shell.wait_for_line(harness.said("runCommand", -1))
        shell.wait_for_line(harness.said("command", [-1, []]))
        self.assertEqual(shell.wait_exit(), 0)
        self.assertFalse(os.path.exists(marker))
        self.assertFalse(any("has failed" in line for line in shell.lines), shell.log_text())


if __name__ == "__main__":
    unittest.main()
