"""Every installer call with every kind of wrong argument returns to the page, and the shell goes on
answering after each."""

import json
import re
import time
import unittest

import foyer_harness as harness
from test_bridge import INSTALLER_CALLS

setUpModule = harness.setUpModule
tearDownModule = harness.tearDownModule

# Each kind fills every argument position of a call (three of them), or gives none at all.
WRONG_ARGUMENTS = {
    "nothing": "[]",
    "null": "[null, null, null]",
    "undefined": "[undefined, undefined, undefined]",
    "number": "[-1.5e300, NaN, 4294967297]",
    "string": '["wrong", "wrong", "wrong"]',
    "object": "[{ length: 3, 0: 'a' }, { toString() { return 'object'; } }, {}]",
    "function": "[() => 1, function named() {}, class {}]",
    "array": '[[1, "two", null], [], [[[]]]]',
    "huge string": "[HUGE, HUGE, HUGE]",
}

# Calls that wait for the user: they are answered by the test, and quitting comes last.
DIALOG_CALLS = ["alert", "confirm", "quitWithConfirm"]
LAST_CALL = "quit"
# Between two dialogs; longer than the test waits for a dialog to go after pressing its key.
PAUSE_MILLISECONDS = 700


class WrongArguments(harness.ShellTestCase):
    def test_every_call_with_every_kind_of_wrong_argument_returns(self):
        ordinary = [name for name in INSTALLER_CALLS if name not in DIALOG_CALLS + [LAST_CALL]]
        self.assertEqual(len(ordinary) + len(DIALOG_CALLS) + 1, 51)
        script = """
// Past every limit a path or a command argument has (PATH_MAX, MAX_ARG_STRLEN).
const HUGE = "h".repeat(1 << 20);
const PAUSE = %d;
const kinds = %s;
const ordinary = %s;
const dialogs = %s;
function attempt(name, kind) {
  let outcome;
  try {
    const result = installer[name](...kinds[kind]);
    outcome = "returned " + (result === null ? "null" : typeof result);
  } catch (error) {
    outcome = "threw " + error;
  }
  // The shell still answers, and the page's own state is intact.
  const answers = installer.osName() === "Linux" && typeof installer.getenv("TMPDIR") === "string";
  installer.log("call " + name + " with " + kind + ": " + outcome + (answers ? "" : ", then no answer"));
}
document.addEventListener("pluginShow", () => {
  if (window.started) return;  // "show" makes the page shown again
  window.started = true;
  for (const name of ordinary)
    for (const kind in kinds)
      attempt(name, kind);
  installer.show();
  // A pause before each dialog, so that no key meant for one reaches the next.
  const pending = [];
  for (const name of dialogs)
    for (const kind in kinds)
      pending.push([name, kind]);
  function next() {
    if (!pending.length) {
      installer.log("every call returned");
      installer[%s](...kinds["huge string"]);
      return;
    }
    const [name, kind] = pending.shift();
    installer.log("dialog for " + name + " with " + kind);
    attempt(name, kind);
    setTimeout(next, PAUSE);
  }
  setTimeout(next, PAUSE);
});
""" % (PAUSE_MILLISECONDS, "{" + ", ".join(f"{json.dumps(kind)}: {value}" for kind, value in WRONG_ARGUMENTS.items()) + "}",
       json.dumps(ordinary), json.dumps(DIALOG_CALLS), json.dumps(LAST_CALL))
        bundle = self.make_bundle(title="Arguments")
        bundle.add_archive("Extensions/Arguments.zip", "Arguments", harness.page("Arguments", script))
        bundle.write_preferences({"Extensions": [{"Name": "Arguments", "URL": "Extensions/Arguments.zip"}]})
        shell = self.launch(bundle)
        main_window = harness.find_window("Arguments", shell)

        # Every dialog the calls open is answered; quitWithConfirm's with "No".
        position = 0
        pattern = re.compile(r"^dialog for (\w+) with ")
        for _ in range(len(DIALOG_CALLS) * len(WRONG_ARGUMENTS)):
            index = shell.wait_for_match(pattern, start=position, timeout=180)
            name = pattern.match(shell.lines[index]).group(1)
            position = index + 1
            self.answer_dialog(shell, main_window, "Escape" if name == "quitWithConfirm" else "Return",
                               until=re.compile(r"^call \w+ with .*: "), start=position)

        shell.wait_for_line("every call returned", timeout=180)
        self.assertEqual(shell.wait_exit(), 0)
        self.assertIn("Arguments pluginUninit", shell.lines)

        outcomes = {}
        for line in shell.lines:
            match = re.match(r"^call (\w+) with ([\w ]+): (.*)$", line)
            if match:
                outcomes[(match.group(1), match.group(2))] = match.group(3)
        for name in ordinary + DIALOG_CALLS:
            for kind in WRONG_ARGUMENTS:
                with self.subTest(call=name, arguments=kind):
                    outcome = outcomes.get((name, kind))
                    self.assertIsNotNone(outcome, "the call returned")
                    self.assertTrue(outcome.startswith("returned "), outcome)
                    self.assertNotIn("no answer", outcome)

    def answer_dialog(self, shell, main_window, key, until, start):
        """Presses `key` in whichever window of the shell is not its main window until the page
        reports the call's return."""
        while True:
            if any(until.search(line) for line in shell.lines[start:]):
                return
            if not shell.is_running:
                raise AssertionError(f"the shell ended with {shell.process.poll()}; the log was:\n{shell.log_text()}")
            # The display is this module's own: every window on it is the shell's. A dialog's title
            # is whatever the call was given, so it is found as "not the main window". One key at a
            # time, each given time to close its dialog.
            status, windows = harness.xdotool("search", "--onlyvisible", "--name", "")
            for window in windows if status == 0 else []:
                if window == main_window:
                    continue
                harness.press_key(window, key)
                deadline = time.monotonic() + 0.5
                while time.monotonic() < deadline:
                    if any(until.search(line) for line in shell.lines[start:]):
                        return
                    time.sleep(0.05)
            time.sleep(0.1)


if __name__ == "__main__":
    unittest.main()
