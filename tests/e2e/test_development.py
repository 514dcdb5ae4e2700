"""The edit-reload loop: foyer --dev and make-bundle --dev read a page from its folder, and F5 or
Ctrl+R load the shown page again with the author's edits; a finished installer does neither."""

import os
import plistlib
import subprocess
import unittest

import foyer_harness as harness

setUpModule = harness.setUpModule
tearDownModule = harness.tearDownModule

MAKE_BUNDLE = os.path.join(harness.REPOSITORY, "scripts", "make-bundle")

# The page's own script says which edit it runs, and which keys reach the page itself.
EDITED_PAGE = """<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>Edited</title><link rel="stylesheet" href="style.css"></head>
<body><h1>Edited</h1>
<script>
for (const type of ["pluginInit", "pluginShow"])
  document.addEventListener(type, () => installer.log("Edited " + type));
document.addEventListener("keydown", (event) => installer.log("Edited heard " + event.key));
</script>
<script src="version.js"></script>
</body></html>
"""


# The first page moves on when the test presses Return, once the next page has loaded: moved to
# sooner, a page hears "pluginShow" before its later scripts have run.
FORWARD_ON_RETURN = """
document.addEventListener("keydown", (event) => { if (event.key === "Enter") installer.forward(); });
"""


def version_script(version):
    # The style sheet is read as the page loads: a stale copy from the engine's cache shows here.
    return """document.addEventListener("pluginShow", () => {
  const colour = getComputedStyle(document.body).color;
  installer.log("Edited runs version %s in " + colour);
});
""" % version


def write_file(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as file:
        file.write(text)


class Development(harness.ShellTestCase):
    def write_page_folder(self, folder, version=1, colour="rgb(0, 0, 255)"):
        write_file(os.path.join(folder, "index.html"), EDITED_PAGE)
        write_file(os.path.join(folder, "version.js"), version_script(version))
        write_file(os.path.join(folder, "style.css"), "body { color: %s; }\n" % colour)

    def folder_bundle(self, url):
        """A first page from an archive that moves on at once, then the page read from `url`."""
        bundle = self.make_bundle()
        bundle.add_archive("Extensions/Intro.zip", "Intro", harness.page("Intro", FORWARD_ON_RETURN))
        bundle.write_preferences({"Extensions": [{"Name": "Intro", "URL": "Extensions/Intro.zip"},
                                                 {"Name": "Edited", "URL": url}]})
        return bundle

    def test_f5_and_ctrl_r_show_the_edits_made_in_the_page_folder(self):
        folder = os.path.join(self.scratch, "src", "Edited")
        self.write_page_folder(folder)
        # The option goes before the bundle or after it.
        for url, arguments in ((folder, lambda path: ["--dev", path]), ("file://" + folder, lambda path: [path, "--dev"])):
            with self.subTest(url):
                shell = self.launch(arguments(self.folder_bundle(url).path))
                shell.wait_for_line("Extension Edited is read from the folder " + folder)
                shell.wait_for_line("Edited pluginInit")
                window = harness.find_window("Foyer Test", shell)
                harness.press_key(window, "Return")
                start = shell.wait_for_line("Edited runs version 1 in rgb(0, 0, 255)")

                self.write_page_folder(folder, version=2, colour="rgb(255, 0, 0)")
                harness.press_key(window, "F5")
                start = self.assertLinesInOrder(shell, ["Reloading Edited", "Edited pluginInit", "Edited pluginShow",
                                                        "Edited runs version 2 in rgb(255, 0, 0)"], start)
                self.write_page_folder(folder, version=3)
                harness.press_key(window, "ctrl+r")
                self.assertLinesInOrder(shell, ["Reloading Edited", "Edited pluginInit", "Edited pluginShow",
                                                "Edited runs version 3 in rgb(0, 0, 255)"], start)
                harness.press_key(window, "x")
                shell.wait_for_line("Edited heard x")
                shell.send_signal(15)
                self.assertEqual(shell.wait_exit(), 143)
                self.assertFalse([line for line in shell.lines if line.startswith("Edited heard F5")
                                  or line.startswith("Edited heard r")], "the shell takes the reload keys")
                self.assertEqual(sorted(os.listdir(folder)), ["index.html", "style.css", "version.js"],
                                 "the author's folder is left as it was")
                self.write_page_folder(folder)

    def test_f12_opens_the_web_inspector_in_development_mode(self):
        bundle = self.make_bundle()
        bundle.add_pages(["Welcome"])
        bundle.write_preferences({"Extensions": [{"Name": "Welcome", "URL": "Extensions/Welcome.zip"}]})
        shell = self.launch(["--dev", bundle.path])
        shell.wait_for_line("Welcome pluginShow")
        harness.press_key(harness.find_window("Foyer Test", shell), "F12")
        harness.find_window("Web Inspector", shell)
        shell.send_signal(15)
        self.assertEqual(shell.wait_exit(), 143)

    def test_a_finished_installer_reads_no_folder_and_leaves_f5_to_the_page(self):
        folder = os.path.join(self.scratch, "src", "Edited")
        self.write_page_folder(folder)
        shell = self.launch(self.folder_bundle(folder))
        shell.wait_for_line(f"Extension Edited ({folder}): {folder} is a folder, not an archive; only foyer --dev "
                            "reads an extension from its folder")
        harness.answer_alert(shell=shell)
        self.assertEqual(shell.wait_exit(), 1)

        archived = self.make_bundle()
        archived.add_archive("Extensions/Edited.zip", "Edited", EDITED_PAGE, files={
            "Edited/version.js": version_script(1), "Edited/style.css": "body { color: rgb(0, 0, 255); }"})
        archived.write_preferences({"Extensions": [{"Name": "Edited", "URL": "Extensions/Edited.zip"}]})
        shell = self.launch(archived)
        shell.wait_for_line("Edited runs version 1 in rgb(0, 0, 255)")
        window = harness.find_window("Foyer Test", shell)
        harness.press_key(window, "F5")
        harness.press_key(window, "ctrl+r")
        shell.wait_for_line("Edited heard r")
        shell.send_signal(15)
        self.assertEqual(shell.wait_exit(), 143)
        self.assertIn("Edited heard F5", shell.lines)
        self.assertEqual(shell.lines.count("Edited pluginInit"), 1, "no reload")
        self.assertNotIn("Reloading Edited", shell.lines)

    def test_make_bundle_dev_links_the_pages_and_their_shared_files(self):
        pages = os.path.join(self.scratch, "pages")
        shared = os.path.join(self.scratch, "shared")
        self.write_page_folder(os.path.join(pages, "Edited"))
        os.remove(os.path.join(pages, "Edited", "style.css"))
        write_file(os.path.join(shared, "style.css"), "body { color: rgb(0, 0, 255); }\n")
        write_file(os.path.join(pages, "Plain", "index.html"), harness.page("Plain", FORWARD_ON_RETURN))
        preferences = os.path.join(self.scratch, "InstallerPreferences.plist")
        with open(preferences, "wb") as file:
            plistlib.dump({"Extensions": [{"Name": "Plain"}, {"Name": "Edited"}]}, file)
        output = os.path.join(self.scratch, "Dev.app")
        result = subprocess.run([MAKE_BUNDLE, "--dev", "--name", "Foyer Test", "--shared", shared,
                                 "--shell", harness.FOYER_BINARY, "--link-shell", pages, preferences, output],
                                capture_output=True, text=True)
        self.assertEqual(result.returncode, 0, result.stderr)
        with open(os.path.join(output, "Contents", "Info.plist"), "rb") as file:
            self.assertIs(plistlib.load(file)["FoyerDevelopment"], True)
        with open(os.path.join(output, "Contents", "Resources", "InstallerPreferences.plist"), "rb") as file:
            entries = plistlib.load(file)["Extensions"]
        self.assertEqual(entries, [{"Name": "Plain", "URL": "Contents/Resources/Development/Plain"},
                                   {"Name": "Edited", "URL": "Contents/Resources/Development/Edited"}])
        self.assertFalse(os.path.exists(os.path.join(output, "Contents", "Resources", "Extensions")), "no archives")

        # Started from inside the bundle, without --dev: the bundle says so itself.
        shell = self.launch([], executable=os.path.join(output, "Contents", "Linux", "foyer"))
        shell.wait_for_line("Edited pluginInit")
        window = harness.find_window("Foyer Test", shell)
        harness.press_key(window, "Return")
        start = shell.wait_for_line("Edited runs version 1 in rgb(0, 0, 255)")
        write_file(os.path.join(shared, "style.css"), "body { color: rgb(0, 128, 0); }\n")
        write_file(os.path.join(pages, "Edited", "version.js"), version_script(2))
        harness.press_key(window, "F5")
        self.assertLinesInOrder(shell, ["Reloading Edited", "Edited runs version 2 in rgb(0, 128, 0)"], start)
        shell.send_signal(15)
        self.assertEqual(shell.wait_exit(), 143)

    def test_a_finished_bundle_made_over_a_development_one_is_not_in_development_mode(self):
        pages = os.path.join(self.scratch, "pages")
        self.write_page_folder(os.path.join(pages, "Edited"))
        preferences = os.path.join(self.scratch, "InstallerPreferences.plist")
        with open(preferences, "wb") as file:
            plistlib.dump({"Extensions": [{"Name": "Edited"}]}, file)
        development = os.path.join(self.scratch, "Dev.app")
        finished = os.path.join(self.scratch, "Finished.app")
        for arguments in (["--dev", pages, preferences, development],
                          ["--template", development, pages, preferences, finished]):
            result = subprocess.run([MAKE_BUNDLE, "--no-shell", *arguments], capture_output=True, text=True)
            self.assertEqual(result.returncode, 0, result.stderr)
        with open(os.path.join(development, "Contents", "Resources", "InstallerPreferences.plist"), "rb") as file:
            self.assertEqual(plistlib.load(file)["Extensions"], [{"Name": "Edited", "URL": os.path.join(pages, "Edited")}])
        with open(os.path.join(finished, "Contents", "Info.plist"), "rb") as file:
            self.assertNotIn("FoyerDevelopment", plistlib.load(file))


if __name__ == "__main__":
    unittest.main()
