"""A language the user chooses: installer.setLanguage switches the shell's own texts (the Quit?
alert, a dialog's heading and buttons, a chooser's buttons) while the installer runs, under the C
locale the tests run in; every page hears "languageChanged"; installer.language() says which; and
an unattended run takes it from the answers file's Language.

What a dialog shows is read from inside the shell by the dialog probe of test_dialogs.py (a GTK
module that logs each dialog's title, texts and buttons when it is mapped)."""

import json
import os
import subprocess
import unittest

import foyer_harness as harness
from test_unattended import UnattendedTestCase

tearDownModule = harness.tearDownModule

DIALOG = harness.DIALOG
# No other language than the one a page chooses: the shell starts in English.
C_LOCALE = {"LANG": "C", "LC_ALL": None, "LC_MESSAGES": None, "LANGUAGE": None}
# No file chooser portal: GtkFileChooserNative falls back to GTK's dialog, which the probe sees.
CHOOSER_ENVIRONMENT = {"GTK_USE_PORTAL": "0"}

# Every page says what it heard, with what language() gives by then.
HEARS = """
document.addEventListener("languageChanged", (event) =>
  installer.log(PAGE_NAME + " heard " + event.detail.language + ", language() " + installer.language()));
"""


def setUpModule():
    harness.setUpModule()
    harness.dialog_probe()


class ChosenLanguage(harness.ShellTestCase):
    def launch_pages(self, scripts, environment=None, bundle=None):
        """A bundle of pages, `scripts[name]` each one's script; the first is shown."""
        bundle = bundle or self.make_bundle()
        entries = []
        for name, script in scripts.items():
            bundle.add_archive(f"Extensions/{name}.zip", name, harness.page(name, HEARS + script))
            entries.append({"Name": name, "URL": f"Extensions/{name}.zip"})
        bundle.write_preferences({"Extensions": entries})
        return self.launch(bundle, environment={**C_LOCALE, **CHOOSER_ENVIRONMENT, "GTK_MODULES": harness.dialog_probe(),
                                                **(environment or {})})

    def next_dialog(self, shell, start):
        index = shell.wait_for_match(DIALOG, start=start)
        return json.loads(shell.lines[index][len("dialog "):]), index + 1

    def test_german_reaches_the_shells_texts_and_every_page(self):
        first = harness.reporting_script({}, """
say("at start", installer.language());
say("unknown", installer.setLanguage("xx"));
say("after unknown", installer.language());
installer.quitWithConfirm();
say("set", installer.setLanguage("de"));
say("now", installer.language());
installer.quitWithConfirm();
installer.confirm("Weiter?", "Jetzt installieren");
alert("Seite");
say("folder", installer.chooseFolder("Ordner", null));
""", quits=False)
        shell = self.launch_pages({"First": first, "Second": ""})
        position = self.assertLinesInOrder(shell, [harness.said("at start", "en"), harness.said("unknown", False),
                                                   harness.said("after unknown", "en")])
        # An unknown code changed nothing: the question is still English.
        shown, position = self.next_dialog(shell, position)
        self.assertEqual(shown, {"title": "Quit?", "texts": ["Quit?", "Are you sure you want to quit?"],
                                 "buttons": ["Yes", "No"]})
        harness.answer_alert("Quit?", "Escape", shell)
        position = self.assertLinesInOrder(shell, [harness.said("set", True), harness.said("now", "de")], position)
        shown, position = self.next_dialog(shell, position)
        self.assertEqual(shown, {"title": "Beenden?", "texts": ["Beenden?", "Möchten Sie wirklich beenden?"],
                                 "buttons": ["Ja", "Nein"]})
        harness.answer_alert("Beenden?", "Escape", shell)
        shown, position = self.next_dialog(shell, position)
        self.assertEqual(shown, {"title": "Weiter?", "texts": ["Weiter?", "Jetzt installieren"],
                                 "buttons": ["OK", "Abbrechen"]})
        harness.answer_alert("Weiter?", "Escape", shell)
        shown, position = self.next_dialog(shell, position)
        self.assertEqual((shown["title"], shown["texts"]), ("Fehler", ["Fehler", "Seite"]))
        harness.answer_alert("Fehler", "Return", shell)
        # GTK's own words on the chooser's buttons, from GTK's German.
        shown, position = self.next_dialog(shell, position)
        self.assertEqual(shown["title"], "Ordner")
        for button in ("Abbrechen", "Auswählen"):
            self.assertIn(button, shown["buttons"])
        for button in ("Cancel", "Select"):
            self.assertNotIn(button, shown["buttons"])
        harness.answer_alert("Ordner", "Escape", shell)
        shell.wait_for_line(harness.said("folder", None), start=position)
        # Both pages, the hidden one too, heard it once, the one that asked as well.
        for page in ("First", "Second"):
            shell.wait_for_line(f"{page} heard de, language() de")
        shell.wait_for_line("script done")
        self.assertEqual(shell.lines.count("First heard de, language() de"), 1)
        self.assertIn("Language: First chose de for the shell's texts", shell.lines)
        self.assertIn("Language: First chose xx, which the shell has no translation for; its texts stay in en",
                      shell.lines)
        self.assertFalse([line for line in shell.lines if " heard xx" in line])

    def test_codes_and_what_the_system_gives(self):
        bundle = self.make_bundle()
        messages = os.path.join(bundle.path, "Contents", "Resources", "locale", "pt_BR", "LC_MESSAGES")
        os.makedirs(messages)
        with open(os.path.join(self.scratch, "pt_BR.po"), "w") as file:
            file.write('msgid ""\nmsgstr "Content-Type: text/plain; charset=UTF-8\\n"\n\nmsgid "Quit?"\nmsgstr "Sair?"\n')
        subprocess.run(["msgfmt", "-o", os.path.join(messages, "foyer.mo"), os.path.join(self.scratch, "pt_BR.po")],
                       check=True)
        # The environment, and what language() gives at start.
        systems = [
            (C_LOCALE, "en"),
            ({"LANGUAGE": "ja:fr:de", "LANG": "C.UTF-8"}, "fr"),
            ({"LANGUAGE": "ja", "LANG": "C.UTF-8"}, "en"),
            # The bundle's own translations count as the shell's.
            ({"LANGUAGE": "pt_BR", "LANG": "C.UTF-8"}, "pt-BR"),
            # LANGUAGE is not heeded in the plain C locale.
            ({"LANGUAGE": "fr", "LANG": "C"}, "en"),
        ]
        # A code, whether the shell has it, and language() after it.
        codes = [("de-AT", True, "de-AT"), ("pt", False, "de-AT"), ("pt_BR", True, "pt_BR"), ("../de", False, "pt_BR"),
                 (42, False, "pt_BR"), ("fr_FR.UTF-8", True, "fr_FR.UTF-8"), ("en", True, "en")]
        body = """
say("start", installer.language());
for (const code of %s) {
  say(JSON.stringify(code), installer.setLanguage(code));
  say("language", installer.language());
}
installer.quit();
""" % json.dumps([code for code, _, _ in codes])
        for environment, start in systems:
            with self.subTest(environment):
                shell = self.launch_pages({"Page": harness.reporting_script({}, body, quits=False)},
                                          environment={**C_LOCALE, **environment}, bundle=bundle)
                self.assertEqual(shell.wait_exit(), 0, shell.log_text())
                expected = [harness.said("start", start)]
                for code, had, language in codes:
                    expected += [harness.said(json.dumps(code), had), harness.said("language", language)]
                self.assertEqual([line for line in shell.lines if " = " in line], expected, shell.log_text())
                self.assertIn("Language: Page chose something that is not a language code; the shell's texts stay in "
                              "pt_BR", shell.lines)
                self.assertIn('setLanguage: takes a language code, such as "de" or "pt-BR"', shell.lines)


class AnsweredLanguage(UnattendedTestCase):
    def test_the_answers_file_chooses_before_the_first_page(self):
        script = """
installer.log("language() " + installer.language());
installer.quitWithConfirm();
"""
        bundle = self.bundle_with({"Page": ""}, {"Page": script})
        cases = [
            ("de", ["Language: the answers file chose de for the shell's texts", "language() de",
                    'Unattended: Page\'s quitWithConfirm "Beenden?" has no recorded answer; answered Yes'], "Beenden?"),
            ("ja", ["Language: the answers file chose ja, which the shell has no translation for; its texts stay in "
                    "en", "language() en",
                    'Unattended: Page\'s quitWithConfirm "Quit?" has no recorded answer; answered Yes'], "Quit?"),
        ]
        for language, lines, title in cases:
            with self.subTest(language):
                shell, status, report = self.run_unattended(bundle, answers={"Language": language},
                                                            environment=C_LOCALE)
                self.assertEqual(status, 0, shell.log_text())
                self.assertLinesInOrder(shell, lines)
                self.assertEqual([dialog["title"] for dialog in report["dialogs"]], [title])

    def test_a_code_that_is_no_language_refuses_the_answers_file(self):
        bundle = self.bundle_with({"Page": ""})
        shell = self.launch(["--unattended", "--answers", self.answers({"Language": "German"}), bundle.path],
                            environment=C_LOCALE)
        self.assertEqual(shell.wait_exit(), 2)
        self.assertIn('Language is not a language code such as "de" or "pt-BR"', shell.log_text())


if __name__ == "__main__":
    unittest.main()
