"""The application's life: every page loads and hears "pluginInit", only the first is shown, and
every way of quitting tells every page "pluginUninit" in list order and removes the temporary
directory."""

import os
import re
import signal
import unittest

import foyer_harness as harness

setUpModule = harness.setUpModule
tearDownModule = harness.tearDownModule

NAMES = ["First", "Second", "Third"]
TITLE = "Lifecycle Installer"

# Each page marks itself ready in the environment dictionary; once all are, the first page logs
# the temporary directory and quits the way QUIT_BY asks (no value: the test quits).
SCRIPT = """
const NAMES = %s;
document.addEventListener("pluginInit", () => installer.setenv("READY_" + PAGE_NAME, "1"));
document.addEventListener("pluginUninit", () => {
  if (installer.getenv("QUIT_AGAIN") === PAGE_NAME) {
    installer.quit();
    installer.log(PAGE_NAME + " quit again");
  }
});
if (PAGE_NAME === NAMES[0]) {
  document.addEventListener("pluginShow", () => {
    const timer = setInterval(() => {
      if (!NAMES.every(name => installer.getenv("READY_" + name)))
        return;
      clearInterval(timer);
      installer.log("all pages ready in " + installer.getenv("TMPDIR"));
      const how = installer.getenv("QUIT_BY");
      if (how === "quit")
        installer.quit();
      if (how === "quitWithConfirm") {
        installer.quitWithConfirm();
        installer.log("quitWithConfirm returned");
      }
      if (how === "moveTMPDIR") {
        installer.setenv("TMPDIR", installer.getenv("OTHER_DIRECTORY"));
        installer.quit();
      }
    }, 20);
  });
}
""" % NAMES
READY = re.compile(r"^all pages ready in (/tmp/Installer\.[A-Za-z0-9]{5})$")


class Lifecycle(harness.ShellTestCase):
    def start(self, environment=None):
        """A shell on three pages; gives it, its temporary directory and where its log stood then."""
        bundle = self.make_bundle(title=TITLE)
        bundle.write_preferences({"Environment": environment or {},
                                  "Extensions": bundle.add_pages(NAMES, script=lambda name: SCRIPT)})
        shell = self.launch(bundle)
        index = shell.wait_for_match(READY)
        directory = READY.match(shell.lines[index]).group(1)
        # A page that quits by itself may already have had the directory removed.
        if (environment or {}).get("QUIT_BY") not in ("quit", "moveTMPDIR"):
            self.assertTrue(os.path.isdir(os.path.join(directory, NAMES[0])), "the pages were unpacked there")
        return shell, directory, index

    def expect_orderly_end(self, shell, directory, start):
        """After `start` the pages hear "pluginUninit" in list order, once each; the shell ends and
        its temporary directory is gone. Over the whole run each page heard "pluginInit" once and
        only the first was shown."""
        uninit = [f"{name} pluginUninit" for name in NAMES]
        self.assertLinesInOrder(shell, uninit, start=start)
        shell.wait_exit()
        events = [line for line in shell.lines if line.split(" ")[-1] in harness.LIFECYCLE_EVENTS]
        for name in NAMES:
            self.assertEqual(events.count(f"{name} pluginInit"), 1, name)
            self.assertEqual(events.count(f"{name} pluginUninit"), 1, name)
        self.assertEqual([line for line in events if line.endswith(("pluginShow", "pluginHide"))], ["First pluginShow"])
        self.assertEqual([line for line in events if line.endswith("pluginUninit")], uninit)
        self.assertFalse(os.path.exists(directory), "the temporary directory is removed")
        self.assertFalse([line for line in shell.lines if line.startswith("Failed to remove temporary directory")])

    def test_every_way_of_quitting(self):
        def close(shell):
            harness.close_window(harness.find_window(TITLE, shell))

        def shortcut(shell):
            harness.press_key(harness.find_window(TITLE, shell), "ctrl+q")
            harness.answer_alert("Quit?", "Return", shell)

        ways = [
            ("installer.quit()", {"QUIT_BY": "quit"}, None),
            ("quitWithConfirm answered Yes", {"QUIT_BY": "quitWithConfirm"},
             lambda shell: harness.answer_alert("Quit?", "Return", shell)),
            ("closing the window", {}, close),
            ("Ctrl+Q answered Yes", {}, shortcut),
            ("SIGTERM", {}, lambda shell: shell.send_signal(signal.SIGTERM)),
            ("SIGINT", {}, lambda shell: shell.send_signal(signal.SIGINT)),
            ("SIGHUP", {}, lambda shell: shell.send_signal(signal.SIGHUP)),
        ]
        for description, environment, action in ways:
            with self.subTest(description):
                shell, directory, index = self.start(environment)
                if action:
                    action(shell)
                self.expect_orderly_end(shell, directory, index)
                self.assertNotIn("quitWithConfirm returned", shell.lines)

    def test_declined_confirmation_goes_on(self):
        shell, directory, index = self.start({"QUIT_BY": "quitWithConfirm"})
        harness.answer_alert("Quit?", "Escape", shell)
        returned = shell.wait_for_line("quitWithConfirm returned", start=index)
        self.assertFalse([line for line in shell.lines[:returned] if line.endswith("pluginUninit")],
                         "declining tells no page anything")
        self.assertTrue(shell.is_running)
        self.assertTrue(os.path.isdir(directory))
        shell.send_signal(signal.SIGTERM)
        self.expect_orderly_end(shell, directory, returned)

    def test_quit_from_a_uninit_listener_changes_nothing(self):
        shell, directory, index = self.start({"QUIT_BY": "quit", "QUIT_AGAIN": "Second"})
        self.assertLinesInOrder(shell, ["Second pluginUninit", "Second quit again", "Third pluginUninit"], start=index)
        self.expect_orderly_end(shell, directory, index)

    def test_start_up_directory_is_removed_wherever_tmpdir_points(self):
        other = os.path.join(self.scratch, "Other")
        os.mkdir(other)
        with open(os.path.join(other, "keep"), "w") as file:
            file.write("kept\n")
        shell, directory, index = self.start({"QUIT_BY": "moveTMPDIR", "OTHER_DIRECTORY": other})
        self.expect_orderly_end(shell, directory, index)
        self.assertEqual(harness.tree(other), ["keep"])


if __name__ == "__main__":
    unittest.main()
