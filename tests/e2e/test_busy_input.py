"""Input while a page's synchronous call runs: it never reaches the page inside the call."""

import os
import re
import signal
import time
import unittest

import foyer_harness as harness

setUpModule = harness.setUpModule
tearDownModule = harness.tearDownModule

TITLE = "Busy Input"

# The whole page is an "Install" button that runs a two-second command: from its click handler,
# from a timer that handler sets (so that no input of the page's is still being handled when the
# call begins) or from its mousedown handler, as TRIGGER says. Every input event the page hears is
# logged before any handler runs, so the test sees where each one ran.
SCRIPT = """
const button = document.getElementById("install");
const trigger = installer.getenv("TRIGGER");
let clicks = 0;
const install = () => {
  installer.log("call start");
  installer.runCommand("/bin/sleep", ["2"]);
  installer.log("call end");
};
for (const type of ["mousedown", "mouseup", "keydown", "keyup", "wheel"])
  window.addEventListener(type, event => installer.log("input " + type + (event.key ? " " + event.key : "")), true);
button.addEventListener("mousedown", () => { if (trigger === "mousedown") install(); });
button.addEventListener("click", () => {
  installer.log("click " + ++clicks);
  if (trigger === "click") install();
  if (trigger === "timer") setTimeout(install, 0);
});
document.addEventListener("pluginShow", () => { button.focus(); installer.log("ready"); });
"""
BODY = ('<style>html, body { margin: 0; height: 100%; } button { position: fixed; inset: 0; width: 100%; '
        'height: 100%; }</style><button id="install">Install</button>')

INPUT = re.compile(r"^(click \d+|input .+)$")


def command_runs(shell_pid):
    """Whether a "/bin/sleep 2" started by the shell runs."""
    parents = {}
    sleeping = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as stat:
                parents[int(entry)] = int(stat.read().rsplit(")", 1)[1].split()[1])
            with open(f"/proc/{entry}/cmdline", "rb") as command:
                if command.read() == b"/bin/sleep\0" + b"2\0":
                    sleeping.append(int(entry))
        except (OSError, IndexError, ValueError):
            continue
    for process in sleeping:
        while process > 1 and process != shell_pid:
            process = parents.get(process, 0)
        if process == shell_pid:
            return True
    return False


class BusyInput(harness.ShellTestCase):
    def launch_page(self, trigger):
        bundle = self.make_bundle(title=TITLE)
        bundle.add_archive("Extensions/Busy.zip", "Busy", harness.page("Busy", SCRIPT, BODY))
        bundle.write_preferences({"Environment": {"TRIGGER": trigger},
                                  "Extensions": [{"Name": "Busy", "URL": "Extensions/Busy.zip"}]})
        shell = self.launch(bundle)
        shell.wait_for_line("ready")
        return shell, harness.find_window(TITLE, shell)

    def test_input_during_a_call_never_runs_inside_it(self):
        # What the user does while "Install" runs its command, and what the page hears of it once
        # the call has returned: the keys, and a button let go in the call; the clicks and wheel
        # turns are dropped, so "Install" runs once.
        keys = ["input keydown a", "input keyup a"]
        cases = [
            ("a second click, a key and a wheel turn", "click", self.act_inside_call, keys),
            ("the same, the call made from a timer", "timer", self.act_inside_call, keys),
            ("a button pressed before the call and let go in it", "mousedown", self.press_then_release,
             ["input mouseup", "click 1"]),
        ]
        for description, trigger, act, after_call in cases:
            with self.subTest(description):
                shell, window = self.launch_page(trigger)
                harness.xdotool("mousemove", "--window", window, "--sync", "200", "200")
                act(shell, window)
                start = shell.wait_for_line("call start")
                end = shell.wait_for_line("call end", start=start)
                self.assertLinesInOrder(shell, after_call, start=end)
                time.sleep(1)
                heard = [line for line in shell.lines[end + 1:] if INPUT.match(line)]
                self.assertEqual(heard, after_call, f"the log was:\n{shell.log_text()}")
                self.assertEqual(shell.lines.count("call start"), 1, "the command ran once")
                # The page takes input again once the call has returned.
                harness.xdotool("click", "1")
                again = shell.wait_for_line("call start", start=end)
                shell.wait_for_line("call end", start=again)
                shell.send_signal(signal.SIGTERM)
                shell.wait_exit()
                self.assertEqual(self.inside_calls(shell.lines), [],
                                 f"nothing the user did ran inside a call; the log was:\n{shell.log_text()}")

    @staticmethod
    def inside_calls(lines):
        """The input lines, and any call begun, between a call's start and its end."""
        inside, depth = [], 0
        for line in lines:
            if line == "call end":
                depth -= 1
            elif depth and (INPUT.match(line) or line == "call start"):
                inside.append(line)
            if line == "call start":
                depth += 1
        return inside

    # The pointer is on the button already. Each waits for the command itself, not the page's
    # "call start": that line reaches the log a moment before the call reaches the shell.
    def act_inside_call(self, shell, window):
        harness.xdotool("click", "1")
        self.wait_for_command(shell)
        harness.xdotool("click", "1")
        harness.xdotool("windowfocus", "--sync", window)
        harness.xdotool("key", "--clearmodifiers", "a")
        harness.xdotool("click", "5")

    def press_then_release(self, shell, window):
        harness.xdotool("mousedown", "1")
        self.wait_for_command(shell)
        harness.xdotool("mouseup", "1")

    def wait_for_command(self, shell):
        self.assertTrue(harness.wait_until(lambda: command_runs(shell.shell_pid())), "the command started")
        # Past the moment at the start of a call in which a click still waits for its end.
        time.sleep(0.3)


if __name__ == "__main__":
    unittest.main()
