"""Commands in process groups of their own: a cancel, a quit and an unattended run's time-out end
what a command started, not only the command, and a command object says which signal ended it.
A command's output is an unattended run's progress, the report lists every command with its last
lines, and with --log a failed command object's last lines are in the log under its page."""

import contextlib
import json
import os
import re
import signal
import time

import foyer_harness as harness

setUpModule = harness.setUpModule
tearDownModule = harness.tearDownModule
said = harness.said


def group_commands(group):
    """The command names of the live members of a process group."""
    names = []
    for member in harness.process_group_members(group):
        with contextlib.suppress(OSError):
            with open(f"/proc/{member}/stat") as stat:
                names.append(stat.read().split("(", 1)[1].rsplit(")", 1)[0])
    return names


def wait_for_sleep_in(group):
    """Waits until the group's `sleep` runs, so that ending the group has something to end."""
    if not harness.wait_until(lambda: "sleep" in group_commands(group)):
        raise AssertionError(f"no sleep in the group {group}: {group_commands(group)}")


def read_number(path):
    """A number that another process writes to a file whole (it renames it into place)."""
    if not harness.wait_until(lambda: os.path.exists(path)):
        raise AssertionError(f"{path} was never written")
    with open(path) as file:
        return int(file.read())


class CommandGroupTestCase(harness.ShellTestCase):
    def bundle_with(self, script, automation=None):
        """A bundle of one page, Setup, running `script`; `automation` is its automation script."""
        bundle = self.make_bundle()
        bundle.add_archive("Extensions/Setup.zip", "Setup", harness.page("Setup", script))
        bundle.write_preferences({"Extensions": [{"Name": "Setup", "URL": "Extensions/Setup.zip"}]})
        if automation is not None:
            folder = os.path.join(bundle.path, "Contents", "Resources", "Unattended")
            os.makedirs(folder)
            with open(os.path.join(folder, "Setup.js"), "w") as file:
                file.write(automation)
        return bundle

    def run_unattended(self, bundle, *options):
        """Runs to the end; gives the shell, its exit status and its report."""
        report = os.path.join(self.scratch, "report.json")
        shell = self.launch(["--unattended", "--report", report, *options, bundle.path])
        status = shell.wait_exit()
        with open(report) as file:
            return shell, status, json.load(file)


# Each case: its name, the command's script, whether the page cancels it once its sleep runs, and
# what the command object then gives: its exitStatus and its signal.
SIGNAL_CASES = [
    ("inside sleep 30", "echo $$; sleep 30", True, 15, 15),
    # The shell goes at once; its child, deaf to SIGTERM, is killed five seconds on.
    ("a child that ignores SIGTERM", "echo $$; (trap '' TERM; exec sleep 30) & wait", True, 15, 15),
    ("exit 15", "exit 15", False, 15, None),
    ("kill -TERM $$", "kill -TERM $$", False, 15, 15),
    ("kill -KILL $$", "kill -KILL $$", False, 9, 9),
]

CANCELLING_PAGE = """
const S = %s;
const say = (label, value) => installer.log(label + " = " + JSON.stringify(value));
let index = 0;
const next = () => {
  if (index === S.cases.length) { installer.log("script done"); installer.quit(); return; }
  const [name, script, cancels] = S.cases[index++];
  const command = installer.command("/bin/sh", ["-c", script]);
  command.onOutput = (self, line) => {
    say("group", [name, Number(line)]);
    if (!cancels) return;
    // The test says when: once it has seen the group's sleep running.
    const watch = setInterval(() => {
      if (installer.itemExists(S.scratch + "/cancel " + name)) { clearInterval(watch); self.cancel(); }
    }, 50);
  };
  command.onComplete = (self, status) => {
    say("ended", [name, status, self.exitStatus, self.signal]);
    next();
  };
  command.start();
};
document.addEventListener("pluginShow", next);
"""

# A command object and a runCommand, each with a sleep in its group; the page waits in runCommand.
QUITTING_PAGE = """
const S = %s;
document.addEventListener("pluginShow", () => {
  const command = installer.command("/bin/sh", ["-c", "echo $$; sleep 30"]);
  command.onOutput = (self, line) => {
    installer.log("command group " + line);
    setTimeout(() => installer.runCommand("/bin/sh",
      ["-c", 'echo $$ > "$0.new" && mv "$0.new" "$0"; sleep 30', S.groupFile], false), 0);
  };
  command.start();
});
"""


class Ending(CommandGroupTestCase):
    def test_a_cancel_ends_the_whole_group_and_the_signal_is_told_apart_from_an_exit(self):
        cases = [list(case[:3]) for case in SIGNAL_CASES]
        bundle = self.bundle_with(CANCELLING_PAGE % json.dumps({"cases": cases, "scratch": self.scratch}))
        shell = self.launch(bundle)
        position = 0
        for name, script, cancels, exit_status, signal_number in SIGNAL_CASES:
            with self.subTest(name):
                group = None
                if cancels:
                    index = shell.wait_for_match(re.compile(r"^group = " + re.escape(json.dumps([name])[:-1])),
                                                 start=position)
                    group = json.loads(shell.lines[index].split(" = ", 1)[1])[1]
                    wait_for_sleep_in(group)
                    open(os.path.join(self.scratch, "cancel " + name), "w").close()
                position = shell.wait_for_line(said("ended", [name, exit_status, exit_status, signal_number]),
                                               start=position) + 1
                # The page hears of the end only once nothing of the group is left.
                if group is not None:
                    self.assertEqual(harness.process_group_members(group), [])
        shell.wait_for_line("script done")
        self.assertEqual(shell.wait_exit(), 0)

    def test_quitting_and_the_time_out_end_the_groups_of_commands_and_of_runCommand(self):
        group_file = os.path.join(self.scratch, "runCommand group")
        bundle = self.bundle_with(QUITTING_PAGE % json.dumps({"groupFile": group_file}))
        cases = [
            ("SIGTERM", [], lambda shell: shell.send_signal(signal.SIGTERM), None),
            ("the time-out", ["--unattended", "--timeout", "5"], lambda shell: None, 124),
        ]
        for name, options, end, expected_status in cases:
            with self.subTest(name):
                with contextlib.suppress(FileNotFoundError):
                    os.remove(group_file)
                shell = self.launch([*options, bundle.path])
                index = shell.wait_for_match(re.compile(r"^command group \d+$"))
                groups = [int(shell.lines[index].rsplit(" ", 1)[1]), read_number(group_file)]
                for group in groups:
                    wait_for_sleep_in(group)
                end(shell)
                status = shell.wait_exit()
                if expected_status is not None:
                    self.assertEqual(status, expected_status, shell.log_text())
                self.assertEqual([harness.process_group_members(group) for group in groups], [[], []])


# Four lines, one every second and a half: longer in all than the time-out, never silent that long.
STEPS = "for i in 1 2 3 4; do echo step $i; sleep 1.5; done"


class Reporting(CommandGroupTestCase):
    def test_output_is_progress_and_the_report_holds_each_command_with_its_last_lines(self):
        cases = [
            ("command", """
const command = installer.command("/bin/sh", ["-c", %s]);
command.onComplete = () => installer.quit();
command.start();
""" % json.dumps(STEPS)),
            ("runCommand", """
installer.runCommand("/bin/sh", ["-c", %s], false);
installer.quit();
""" % json.dumps(STEPS)),
        ]
        for call, automation in cases:
            with self.subTest(call):
                started = time.monotonic()
                shell, status, report = self.run_unattended(self.bundle_with("", automation), "--timeout", "3")
                self.assertEqual(status, 0, shell.log_text())
                self.assertGreater(time.monotonic() - started, 3, "the command ran for longer than the time-out")
                [command] = report["commands"]
                self.assertEqual({key: command[key] for key in ("page", "call", "command", "status", "signal", "output")},
                                 {"page": "Setup", "call": call, "command": ["/bin/sh", "-c", STEPS], "status": 0,
                                  "signal": None, "output": ["step 1", "step 2", "step 3", "step 4"]})
                self.assertLessEqual(command["started"], command["ended"])

    def test_a_failed_command_objects_last_lines_go_to_the_log_under_its_page(self):
        # Its standard error only: the two streams are not ordered against each other.
        failing = 'i=1; while [ $i -le 150 ]; do echo "error $i" >&2; i=$((i+1)); done; exit 3'
        automation = """
installer.runCommand("/bin/sh", ["-c", "echo out; echo err >&2; exit 4"], false);
const fine = installer.command("/bin/echo", ["fine"]);
fine.onComplete = () => {
  const failing = installer.command("/bin/sh", ["-c", %s]);
  failing.onComplete = () => installer.quit();
  failing.start();
};
fine.start();
""" % json.dumps(failing)
        log = os.path.join(self.scratch, "install.log")
        shell, status, report = self.run_unattended(self.bundle_with("", automation), "--log", log)
        self.assertEqual(status, 0, shell.log_text())
        last_lines = [f"error {number}" for number in range(51, 151)]
        self.assertEqual([(command["call"], command["command"][0], command["status"], command["signal"], command["output"])
                          for command in report["commands"]],
                         [("runCommand", "/bin/sh", 4, None, ["out"]),
                          ("command", "/bin/echo", 0, None, ["fine"]),
                          ("command", "/bin/sh", 3, None, last_lines)])
        with open(log) as file:
            page_lines = [line.split(" [Setup] ", 1)[1] for line in file.read().splitlines() if " [Setup] " in line]
        header = "command:/bin/sh ended with status 3; its last 100 lines of output:"
        # Only the failed command object's: runCommand's output is never logged, a success's neither.
        self.assertEqual([line for line in page_lines if line.startswith(("command:", "runCommand:"))], [header])
        start = page_lines.index(header) + 1
        self.assertEqual(page_lines[start:start + 100], ["  " + line for line in last_lines])
        self.assertNotIn("  out", page_lines)
