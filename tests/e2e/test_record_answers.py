"""foyer --record-answers: an attended run, driven here as a person would (a field of the page,
the folder chooser, the page's prompt() and confirm()), writes an answers file that makes an
unattended run install the same files; the file is its owner's alone, written also when the
window is closed or a signal ends the run, and the log says it may hold secrets."""

import json
import os
import plistlib
import signal
import stat

import foyer_harness as harness

tearDownModule = harness.tearDownModule

SECRETS_LINE = ("The recorded answers hold what was typed into prompts and what the pages set; the file may hold "
                "secrets, and only its owner can read it")
# No file chooser portal: GtkFileChooserNative falls back to GTK's dialog, which the test drives.
CHOOSER_ENVIRONMENT = {"GTK_USE_PORTAL": "0"}

# A field the person types into; its automation script fills it from the environment.
EDITION = """
document.body.insertAdjacentHTML("beforeend",
  '<form id="form"><input id="edition"><button id="next">Next</button></form>');
document.getElementById("form").addEventListener("submit", event => {
  event.preventDefault();
  installer.setenv("EDITION", document.getElementById("edition").value);
  installer.setenv("SEATS", 3);
  installer.unsetenv("DROPPED");
  installer.setLanguage("en");
  installer.forward();
});
document.addEventListener("pluginShow", () => {
  document.getElementById("edition").focus();
  installer.log("Edition ready");
});
"""
EDITION_AUTOMATION = """
document.getElementById("edition").value = installer.getenv("EDITION");
document.getElementById("next").click();
"""

# Every answer decides a file: where, what, and whether.
INSTALL = """
document.addEventListener("pluginShow", () => {
  const folder = installer.chooseFolder("Install where?", installer.getenv("START"));
  const key = prompt("Licence key");
  const extras = confirm("Install the extras?");
  installer.writeFile(installer.getenv("EDITION") + " for " + installer.getenv("SEATS") + "\\n", folder + "/edition.txt");
  installer.writeFile(key + "\\n", folder + "/licence.txt");
  if (extras)
    installer.writeFile("extras\\n", folder + "/extras.txt");
  installer.log("installed into " + folder);
  installer.quit();
});
"""


def setUpModule():
    harness.setUpModule()


class RecordAnswers(harness.ShellTestCase):
    def make_installer(self, pages, automation):
        bundle = self.make_bundle()
        entries = []
        for name, script in pages.items():
            bundle.add_archive(f"Extensions/{name}.zip", name, harness.page(name, script))
            entries.append({"Name": name, "URL": f"Extensions/{name}.zip"})
        bundle.write_preferences({"Extensions": entries,
                                  "Environment": {"START": self.scratch, "DROPPED": "from the preferences"}})
        folder = os.path.join(bundle.path, "Contents", "Resources", "Unattended")
        os.makedirs(folder)
        for name, script in automation.items():
            with open(os.path.join(folder, name + ".js"), "w") as file:
                file.write(script)
        return bundle

    def read_answers(self, path):
        with open(path, "rb") as file:
            return plistlib.load(file)

    def contents(self, folder):
        """Each file beneath the folder, by its relative path, with its text."""
        found = {}
        for name in harness.tree(folder):
            with open(os.path.join(folder, name)) as file:
                found[name] = file.read()
        return found

    def test_a_recorded_run_played_back_installs_the_same_files(self):
        bundle = self.make_installer({"Edition": EDITION, "Install": INSTALL}, {"Edition": EDITION_AUTOMATION})
        # Empty: GTK's location entry completes a folder with one child to that child.
        target = os.path.join(self.scratch, "target")
        os.mkdir(target)
        answers = os.path.join(self.scratch, "answers.plist")
        # A file that was there, readable by all, is replaced by one that is not.
        with open(answers, "w") as file:
            file.write("old")
        os.chmod(answers, 0o644)

        report = os.path.join(self.scratch, "report.json")
        shell = self.launch(["--record-answers", answers, "--report", report, bundle.path],
                            environment=CHOOSER_ENVIRONMENT)
        shell.wait_for_line("Edition ready")
        harness.type_text(harness.find_window("Foyer Test", shell), "Pro")
        harness.press_key(harness.find_window("Foyer Test", shell), "Return")
        chooser = harness.find_window("Install where?", shell)
        harness.press_key(chooser, "ctrl+l")
        harness.type_text(chooser, target)
        harness.press_key(chooser, "Return")
        harness.type_text(harness.find_window("Input", shell), "ACME-42-SECRET")
        harness.answer_alert("Input", "Return", shell)
        harness.answer_alert("Confirm", "Escape", shell)  # Cancel: no extras
        self.assertEqual(shell.wait_exit(), 0, shell.log_text())
        shell.wait_for_line(f"Recorded the answers to 3 dialogs and 2 environment keys in {answers}")
        shell.wait_for_line(SECRETS_LINE)

        self.assertEqual(stat.S_IMODE(os.stat(answers).st_mode), 0o600)
        self.assertEqual(self.read_answers(answers), {
            "Dialogs": [
                {"Dialog": "chooseFolder", "Page": "Install", "Text": "Install where?", "Path": target},
                {"Dialog": "window.prompt", "Page": "Install", "Text": "Licence key", "Button": "Ok",
                 "Value": "ACME-42-SECRET"},
                {"Dialog": "window.confirm", "Page": "Install", "Text": "Install the extras?", "Button": "Cancel"},
            ],
            # Set as text; a key the page removed is the page's to remove again.
            "Environment": {"EDITION": "Pro", "SEATS": "3"},
            "Language": "en",
        })
        # The report, readable by others, tells of the typed text without it.
        with open(report) as file:
            dialogs = json.load(file)["dialogs"]
        self.assertEqual([dialog["answer"] for dialog in dialogs], [target, "Ok with the typed text", "Cancel"])
        installed = self.contents(target)
        self.assertEqual(installed, {"edition.txt": "Pro for 3\n", "licence.txt": "ACME-42-SECRET\n"})

        for name in installed:
            os.remove(os.path.join(target, name))
        replay = self.launch(["--unattended", "--answers", answers, bundle.path])
        self.assertEqual(replay.wait_exit(), 0, replay.log_text())
        replay.wait_for_line(f"installed into {target}")
        self.assertEqual(self.contents(target), installed)
        replay.wait_for_line('Unattended: Install\'s window.confirm "Confirm" answered Cancel, as recorded')
        # Only the recording run writes answers.
        self.assertNotIn(SECRETS_LINE, replay.lines)

    def test_a_run_ended_from_outside_still_writes_what_was_recorded(self):
        page = 'document.addEventListener("pluginShow", () => { installer.setenv("EDITION", "Basic"); installer.log("set"); });'
        bundle = self.make_installer({"Edition": page}, {})
        cases = [
            ("the window's close", lambda shell: harness.close_window(harness.find_window("Foyer Test", shell)), 0),
            ("SIGTERM", lambda shell: os.kill(shell.shell_pid(), signal.SIGTERM), 143),
        ]
        for ending, end, status in cases:
            with self.subTest(ending=ending):
                answers = os.path.join(self.scratch, "answers.plist")
                if os.path.exists(answers):
                    os.remove(answers)
                shell = self.launch(["--record-answers", answers, bundle.path])
                shell.wait_for_line(f"Recording the answers into {answers}; written when the installer ends")
                shell.wait_for_line("set")
                end(shell)
                self.assertEqual(shell.wait_exit(), status, shell.log_text())
                self.assertEqual(stat.S_IMODE(os.stat(answers).st_mode), 0o600)
                self.assertEqual(self.read_answers(answers), {"Environment": {"EDITION": "Basic"}})
                shell.wait_for_line(SECRETS_LINE)
