"""Foyer's own calls: the choosers answered here through GTK's own dialog (no portal runs under
this display), with a job's notifications reaching the page while one is open."""

import json
import os
import unittest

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


if __name__ == "__main__":
    unittest.main()
