"""The dialogs: "alert", "confirm" and the page's own alert(), each shown with its texts and answered
here; translations of the shell's own words; an inner frame's alert() showing nothing; and
notifications reaching the page while a dialog is open.

What a dialog shows is read from inside the shell by a small GTK module of this test's
(GTK_MODULES): when a dialog is mapped it writes one line to standard error, which is the log
the harness reads: "dialog " and a JSON object with the window title, the visible texts in
order, and the button titles in order."""

import json
import os
import re
import subprocess
import unittest

import foyer_harness as harness

tearDownModule = harness.tearDownModule

DIALOG = harness.DIALOG
dialog_probe = harness.dialog_probe

PO_TEXT = """msgid ""
msgstr ""
"Content-Type: text/plain; charset=UTF-8\\n"

msgid "Ok"
msgstr "Jawohl"

msgid "Cancel"
msgstr "Abbrechen"

msgid "Error"
msgstr "Fehler"
"""


def setUpModule():
    harness.setUpModule()
    dialog_probe()


class Dialogs(harness.ShellTestCase):
    def run_page(self, script, body="", files=None, bundle=None, environment=None):
        """A bundle with one page that runs `script` once shown; gives the running shell."""
        bundle = bundle or self.make_bundle()
        extra = {f"Dialogs/{name}": content for name, content in (files or {}).items()}
        bundle.add_archive("Extensions/Dialogs.zip", "Dialogs",
                           harness.page("Dialogs", 'document.addEventListener("pluginShow", () => {\n%s\n});' % script,
                                        body), extra)
        bundle.write_preferences({"Extensions": [{"Name": "Dialogs", "URL": "Extensions/Dialogs.zip"}]})
        return self.launch(bundle, environment={"GTK_MODULES": dialog_probe(), **(environment or {})})

    def next_dialog(self, shell, start=0):
        """The next dialog shown from log index `start` on: (what it shows, the index after it)."""
        index = shell.wait_for_match(DIALOG, start=start)
        return json.loads(shell.lines[index][len("dialog "):]), index + 1

    def expect_dialog(self, shell, title, texts, buttons, start=0):
        shown, position = self.next_dialog(shell, start)
        self.assertEqual(shown, {"title": title, "texts": texts, "buttons": buttons})
        return position

    def assertNotYet(self, shell, line):
        self.assertNotIn(line, shell.lines, "the script waits while its dialog is open")

    def test_alert_shows_the_title_over_the_message_with_one_button(self):
        shell = self.run_page("""
const result = installer.alert("Heading %@ 100%", "The message\\nwith a second line, 50% done %d");
installer.log("alert returned " + typeof result);
installer.quit();
""")
        self.expect_dialog(shell, "Heading %@ 100%", ["Heading %@ 100%", "The message\nwith a second line, 50% done %d"],
                           ["OK"])
        self.assertNotYet(shell, "alert returned undefined")
        harness.answer_alert("Heading %@ 100%", "Return")
        shell.wait_for_line("alert returned undefined")
        self.assertEqual(shell.wait_exit(), 0)

    def test_confirm_shows_ok_then_cancel_and_either_answer_goes_on(self):
        shell = self.run_page("""
let result = installer.confirm("Install now?", "First question");
installer.log("first confirm returned " + typeof result);
result = installer.confirm("Install now?", "Second question");
installer.log("second confirm returned " + typeof result);
installer.quit();
""")
        position = self.expect_dialog(shell, "Install now?", ["Install now?", "First question"], ["Ok", "Cancel"])
        self.assertNotYet(shell, "first confirm returned undefined")
        harness.answer_alert("Install now?", "Escape")  # Cancel
        position = self.assertLinesInOrder(shell, ["first confirm returned undefined"], start=position)
        self.expect_dialog(shell, "Install now?", ["Install now?", "Second question"], ["Ok", "Cancel"], start=position)
        harness.answer_alert("Install now?", "Return")  # Ok, the default button
        shell.wait_for_line("second confirm returned undefined")
        self.assertEqual(shell.wait_exit(), 0)

    def test_page_alert_shows_error_with_the_message_verbatim_and_not_in_an_inner_frame(self):
        frame = """<!DOCTYPE html><html><body><script>
const result = alert("from the inner frame");
parent.postMessage("inner alert returned " + typeof result, "*");
</script></body></html>"""
        shell = self.run_page("""
window.addEventListener("message", event => {
  installer.log(event.data);
  alert("%@ and 100%d of %s, <b>not markup</b>");
  installer.log("page alert returned");
  installer.quit();
});
document.body.insertAdjacentHTML("beforeend", '<iframe src="frame.html"></iframe>');
""", files={"frame.html": frame})
        index = shell.wait_for_line("inner alert returned undefined")
        self.assertFalse([line for line in shell.lines[:index] if DIALOG.match(line)], "the inner frame's alert shows nothing")
        position = self.expect_dialog(shell, "Error", ["Error", "%@ and 100%d of %s, <b>not markup</b>"], ["OK"],
                                      start=index)
        self.assertNotYet(shell, "page alert returned")
        harness.answer_alert("Error", "Return")
        shell.wait_for_line("page alert returned", start=position)
        self.assertEqual(shell.wait_exit(), 0)
        self.assertEqual(len([line for line in shell.lines if DIALOG.match(line)]), 1)

    def test_translations_change_the_shells_words_only(self):
        bundle = self.make_bundle()
        messages = os.path.join(bundle.path, "Contents", "Resources", "locale", "de", "LC_MESSAGES")
        os.makedirs(messages)
        with open(os.path.join(self.scratch, "foyer.po"), "w") as file:
            file.write(PO_TEXT)
        subprocess.run(["msgfmt", "-o", os.path.join(messages, "foyer.mo"), os.path.join(self.scratch, "foyer.po")],
                       check=True)
        # The page's own texts are the very words the catalogue translates: they stay as given.
        shell = self.run_page("""
installer.confirm("Error", "Ok or Cancel?");
installer.log("confirm returned");
installer.alert("Cancel", "Ok");
installer.log("alert returned");
alert("Error: Ok");
installer.log("page alert returned");
installer.quit();
""", bundle=bundle, environment={"LANGUAGE": "de", "LANG": "C.UTF-8", "LC_ALL": None, "LC_MESSAGES": None})
        position = self.expect_dialog(shell, "Error", ["Error", "Ok or Cancel?"], ["Jawohl", "Abbrechen"])
        harness.answer_alert("Error", "Return")
        position = self.assertLinesInOrder(shell, ["confirm returned"], start=position)
        shown, position = self.next_dialog(shell, position)
        self.assertEqual((shown["title"], shown["texts"], len(shown["buttons"])), ("Cancel", ["Cancel", "Ok"], 1))
        harness.answer_alert("Cancel", "Return")
        position = self.assertLinesInOrder(shell, ["alert returned"], start=position)
        shown, position = self.next_dialog(shell, position)
        self.assertEqual((shown["title"], shown["texts"], len(shown["buttons"])), ("Fehler", ["Fehler", "Error: Ok"], 1))
        harness.answer_alert("Fehler", "Return")
        shell.wait_for_line("page alert returned", start=position)
        self.assertEqual(shell.wait_exit(), 0)

    def test_extraction_notifications_reach_the_page_while_an_alert_is_open(self):
        archive = harness.make_archive(os.path.join(self.scratch, "payload.zip"), "payload",
                                       files={f"payload/file{i}.txt": "x" * 1000 for i in range(50)})
        shell = self.run_page("""
for (const type of ["extractionStarted", "extractionSucceeded", "extractionFailed", "extractionCompleted"])
  document.addEventListener(type, () => installer.log("event " + type));
installer.createDirectory(installer.getenv("TMPDIR") + "/unpacked");
const job = installer.extract(%s, installer.getenv("TMPDIR") + "/unpacked");
job.start();
installer.alert("Unpacking", "Please wait");
installer.log("alert returned");
installer.quit();
""" % json.dumps(archive))
        position = self.expect_dialog(shell, "Unpacking", ["Unpacking", "Please wait"], ["OK"])
        self.assertLinesInOrder(shell, ["event extractionStarted", "event extractionSucceeded",
                                        "event extractionCompleted"])
        self.assertNotYet(shell, "alert returned")
        harness.answer_alert("Unpacking", "Return")
        shell.wait_for_line("alert returned", start=position)
        self.assertEqual(shell.wait_exit(), 0)
        self.assertNotIn("event extractionFailed", shell.lines)


if __name__ == "__main__":
    unittest.main()
