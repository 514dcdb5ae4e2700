"""scripts/make-bundle as an author uses it in a source checkout: the README's example as written,
the shell it finds by itself, and what it says about entries it cannot pack."""

import os
import re
import plistlib
import shutil
import subprocess

import foyer_harness as harness

setUpModule = harness.setUpModule
tearDownModule = harness.tearDownModule

MAKE_BUNDLE = os.path.join(harness.REPOSITORY, "scripts", "make-bundle")
CHECKOUT_SHELL = os.path.join(harness.REPOSITORY, "build", "foyer")
# The shell under test is the one make-bundle finds, and so the one that checks the keys.
SHELL_UNDER_TEST = {"FOYER_BUILD_DIR": os.path.dirname(os.path.abspath(harness.FOYER_BINARY))}

# Misspelt keys, where each is, and the line that both make-bundle (after "make-bundle: ") and the
# shell's log give for it.
MISSPELT_KEYS = [
    ("Info.plist", "CFBundleNmae", "CFBundleNmae: did you mean CFBundleName?"),
    ("Info.plist", "FoyerAllowsElevaton", "FoyerAllowsElevaton: did you mean FoyerAllowsElevation?"),
    ("Info.plist", "FoyerSomething", "Unknown key FoyerSomething in Info.plist"),
    ("the preferences", "Enviroment", "Enviroment: did you mean Environment?"),
    ("the preferences", "extensions", "extensions: did you mean Extensions?"),
    ("Window", "Widht", "Widht: did you mean Width?"),
    ("Window", "height", "height: did you mean Height?"),
    ("Window", "Depth", "Unknown key Depth in Window"),
    ("entry", "Sha256", "Sha256: did you mean SHA256?"),
    ("entry", "Nmae", "Nmae: did you mean Name?"),
    ("entry", "Title", "Unknown key Title in Extensions entry Welcome"),
]
KEY_LINE = re.compile(r"(: did you mean .*\?|^Unknown key .*)$")


def path_without_foyer():
    """PATH with every directory that holds a foyer left out."""
    directories = os.environ.get("PATH", "/usr/bin:/bin").split(os.pathsep)
    return os.pathsep.join(d for d in directories if not os.path.exists(os.path.join(d, "foyer")))


class MakeBundle(harness.ShellTestCase):
    def write_sources(self, entries, pages=("Welcome",),
                      script="document.addEventListener('pluginShow', () => installer.quit());"):
        """pages/<Name>/index.html for each page, running `script`, and InstallerPreferences.plist
        with `entries`."""
        for name in pages:
            os.makedirs(os.path.join(self.scratch, "pages", name), exist_ok=True)
            with open(os.path.join(self.scratch, "pages", name, "index.html"), "w") as file:
                file.write(harness.page(name, script))
        with open(os.path.join(self.scratch, "InstallerPreferences.plist"), "wb") as file:
            plistlib.dump({"Extensions": entries}, file)

    def run_make_bundle(self, *arguments, environment=None):
        """make-bundle run from the scratch folder with no foyer on PATH and no build folder named."""
        env = {key: value for key, value in os.environ.items() if key != "FOYER_BUILD_DIR"}
        env["PATH"] = path_without_foyer()
        env.update(environment or {})
        return subprocess.run([MAKE_BUNDLE, *arguments], cwd=self.scratch, env=env, capture_output=True, text=True)

    def test_the_readme_example_works_as_written(self):
        if os.path.realpath(harness.FOYER_BINARY) != os.path.realpath(CHECKOUT_SHELL):
            self.skipTest("the shell under test is not the checkout's build/foyer")
        # The page stays until the window has been seen: one that quits at once may be gone first.
        self.write_sources([{"Name": "Welcome"}], script="")
        result = self.run_make_bundle("--name", "My Installer", "pages/", "InstallerPreferences.plist",
                                      "MyInstaller.app")
        self.assertEqual(result.returncode, 0, result.stderr)
        bundle = os.path.join(self.scratch, "MyInstaller.app")
        inside = os.path.join(bundle, "Contents", "Linux", "foyer")
        # The checkout's own shell, copied and stripped; what a debugger needs of it is beside the bundle.
        notes = [subprocess.run(["readelf", "-n", path], capture_output=True, text=True, check=True).stdout
                 for path in (inside, CHECKOUT_SHELL)]
        build_ids = [re.search(r"Build ID: (\w+)", note).group(1) for note in notes]
        self.assertEqual(build_ids[0], build_ids[1])
        sections = subprocess.run(["readelf", "-S", inside], capture_output=True, text=True, check=True).stdout
        self.assertNotIn(".debug_info", sections)
        kept = os.path.join(self.scratch, "MyInstaller.debug", ".build-id", build_ids[0][:2], build_ids[0][2:] + ".debug")
        self.assertTrue(os.path.isfile(kept), os.listdir(self.scratch))
        self.assertIn("make-bundle: the shell's debug information is in MyInstaller.debug", result.stdout)
        shell = self.launch([], executable=inside)
        window = harness.find_window("My Installer", shell)
        shell.wait_for_line("Welcome pluginShow")
        harness.close_window(window)
        self.assertEqual(shell.wait_exit(), 0)

    def test_without_a_shell_anywhere_it_says_where_it_looked(self):
        # A copy of the script outside any checkout finds no build folder beside it.
        alone = os.path.join(self.scratch, "alone")
        os.mkdir(alone)
        shutil.copy2(MAKE_BUNDLE, alone)
        self.write_sources([{"Name": "Welcome"}])
        env = {key: value for key, value in os.environ.items() if key != "FOYER_BUILD_DIR"}
        env["PATH"] = path_without_foyer()
        result = subprocess.run([os.path.join(alone, "make-bundle"), "pages", "InstallerPreferences.plist", "A.app"],
                                cwd=self.scratch, env=env, capture_output=True, text=True)
        self.assertEqual(result.returncode, 1)
        self.assertIn("no foyer beside make-bundle, in the source checkout's build folder or on PATH", result.stderr)
        self.assertFalse(os.path.exists(os.path.join(self.scratch, "A.app")))
        # A bundle without a shell is made all the same, but nothing checks its keys.
        result = subprocess.run([os.path.join(alone, "make-bundle"), "--no-shell", "pages", "InstallerPreferences.plist",
                                 "A.app"], cwd=self.scratch, env=env, capture_output=True, text=True)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("make-bundle: no foyer to check the keys with (see --shell): misspelt keys go unnamed",
                      result.stderr.splitlines())

    def test_entries_it_cannot_pack_are_named_with_what_is_wrong(self):
        cases = [
            # description, Extensions, what make-bundle says
            ("no Name", [{"URL": "Contents/Resources/Extensions/Welcome.zip"}],
             "make-bundle: Extensions entry 1 (URL Contents/Resources/Extensions/Welcome.zip) has no Name"),
            ("misspelt Name", [{"Name": "Welcome"}, {"Nmae": "Licence"}],
             "make-bundle: Extensions entry 2 has no Name (Nmae: did you mean Name?)"),
            ("Name in small letters", [{"name": "Welcome"}],
             "make-bundle: Extensions entry 1 has no Name (name: did you mean Name?)"),
            ("Name that is a number", [{"Name": 7}], "make-bundle: Extensions entry 1: its Name 7 is not a string"),
            ("Name with a space", [{"Name": "My Page"}],
             "make-bundle: Extensions entry 1: the Name 'My Page' may hold only ASCII letters, digits, - and _"),
            ("Name with an accent", [{"Name": "Résumé"}],
             "make-bundle: Extensions entry 1: the Name 'Résumé' may hold only ASCII letters, digits, - and _"),
            ("Name that climbs out", [{"Name": ".."}],
             "make-bundle: Extensions entry 1: the Name '..' may hold only ASCII letters, digits, - and _"),
            ("entry that is no dictionary", ["Welcome"], "make-bundle: Extensions entry 1 ('Welcome') is not a dictionary"),
        ]
        for description, entries, message in cases:
            with self.subTest(description):
                self.write_sources(entries)
                result = self.run_make_bundle("--no-shell", "pages", "InstallerPreferences.plist", "Out.app",
                                              environment=SHELL_UNDER_TEST)
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertIn(message, result.stderr.splitlines())
                self.assertFalse(os.path.exists(os.path.join(self.scratch, "Out.app")))

    def test_names_the_guide_allows_are_packed_and_unknown_keys_are_named(self):
        self.write_sources([{"Name": "Welcome-2_b", "Sha256": "x"}], pages=["Welcome-2_b"])
        result = self.run_make_bundle("--no-shell", "pages", "InstallerPreferences.plist", "Out.app",
                                      environment=SHELL_UNDER_TEST)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("make-bundle: Sha256: did you mean SHA256?", result.stderr.splitlines())
        with open(os.path.join(self.scratch, "Out.app", "Contents", "Resources", "InstallerPreferences.plist"),
                  "rb") as file:
            [entry] = plistlib.load(file)["Extensions"]
        self.assertEqual(entry["URL"], "Contents/Resources/Extensions/Welcome-2_b.zip")
        self.assertRegex(entry["SHA256"], r"^[0-9a-f]{64}$")

    def key_lines(self, lines):
        return sorted(line for line in lines if KEY_LINE.search(line))

    def test_misspelt_keys_are_named_as_the_shell_names_them(self):
        info = {}
        preferences = {"Window": {"Width": 700, "Height": 500}, "Extensions": [{"Name": "Welcome"}]}
        places = {"Info.plist": info, "the preferences": preferences, "Window": preferences["Window"],
                  "entry": preferences["Extensions"][0]}
        for place, key, _ in MISSPELT_KEYS:
            places[place][key] = "x"
        expected = sorted(line for _, _, line in MISSPELT_KEYS)
        template = self.make_bundle(name="Template.app", title="Keys", info=info)
        self.write_sources(preferences["Extensions"])
        harness.write_plist(os.path.join(self.scratch, "InstallerPreferences.plist"), preferences)
        result = self.run_make_bundle("--template", template.path, "--shell", harness.FOYER_BINARY, "--link-shell",
                                      "pages", "InstallerPreferences.plist", "Keys.app")
        self.assertEqual(result.returncode, 0, result.stderr)
        said = [line.removeprefix("make-bundle: ") for line in result.stderr.splitlines()]
        self.assertEqual(self.key_lines(said), expected, result.stderr)
        # The bundle it made, run: the shell's log names the same keys with the same suggestions.
        shell = self.launch([os.path.join(self.scratch, "Keys.app")])
        shell.wait_for_line("Welcome pluginShow")
        self.assertEqual(shell.wait_exit(), 0)
        self.assertEqual(self.key_lines(shell.lines), expected, shell.log_text())

    def test_a_misspelt_extensions_key_is_named_before_make_bundle_stops(self):
        preferences = {"Extentions": [{"Name": "Welcome"}]}
        self.write_sources([])
        harness.write_plist(os.path.join(self.scratch, "InstallerPreferences.plist"), preferences)
        result = self.run_make_bundle("--shell", harness.FOYER_BINARY, "pages", "InstallerPreferences.plist", "A.app")
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertEqual(result.stderr.splitlines(), ["make-bundle: Extentions: did you mean Extensions?",
                                                      'make-bundle: InstallerPreferences.plist has no "Extensions" array'])
        bundle = self.make_bundle()
        bundle.write_preferences(preferences)
        shell = self.launch(bundle)
        self.assertEqual(shell.wait_exit(), 1)
        self.assertIn("Extentions: did you mean Extensions?", shell.lines)

    def test_a_shell_that_cannot_check_keys_is_said_so_and_the_bundle_is_made(self):
        # An older foyer, which knows no --check-keys: a stand-in that answers as it would.
        older = os.path.join(self.scratch, "older-foyer")
        with open(older, "w") as file:
            file.write("#!/bin/sh\necho 'foyer: unknown option --check-keys' >&2\nexit 2\n")
        os.chmod(older, 0o755)
        self.write_sources([{"Name": "Welcome", "Sha256": "x"}])
        result = self.run_make_bundle("--shell", older, "--link-shell", "pages", "InstallerPreferences.plist", "A.app")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stderr.splitlines(), [f"make-bundle: {older} cannot check the keys (foyer: unknown "
                                                      "option --check-keys): misspelt keys go unnamed"])

    def test_automation_scripts_go_into_the_bundle_and_drive_an_unattended_run(self):
        self.write_sources([{"Name": "Welcome"}], script="")
        unattended = os.path.join(self.scratch, "unattended")
        os.mkdir(unattended)
        scripts = {"Welcome.js": 'installer.log("automated " + installer.isUnattended()); installer.quit();',
                   "Gone.js": "installer.quit();", "jsconfig.json": "{}", "notes.txt": "kept out"}
        for name, text in scripts.items():
            with open(os.path.join(unattended, name), "w") as file:
                file.write(text)
        # The template's own scripts give way to the folder's.
        template = self.make_bundle(name="Template.app")
        os.makedirs(os.path.join(template.path, "Contents", "Resources", "Unattended"))
        with open(os.path.join(template.path, "Contents", "Resources", "Unattended", "Old.js"), "w") as file:
            file.write("")
        result = self.run_make_bundle("--template", template.path, "--unattended", "unattended", "--shell",
                                      harness.FOYER_BINARY, "--link-shell", "pages", "InstallerPreferences.plist",
                                      "Auto.app")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("make-bundle: --unattended: Gone.js: no extension is named Gone, so no page runs it",
                      result.stderr.splitlines())
        self.assertIn("make-bundle: --unattended: notes.txt is left out: automation scripts are NAME.js",
                      result.stderr.splitlines())
        self.assertNotIn("jsconfig.json", result.stderr)
        bundle = os.path.join(self.scratch, "Auto.app")
        folder = os.path.join(bundle, "Contents", "Resources", "Unattended")
        self.assertEqual(sorted(os.listdir(folder)), ["Gone.js", "Welcome.js"])
        shell = self.launch(["--unattended", "--timeout", "60", bundle])
        shell.wait_for_line("Unattended: running Welcome's automation script")
        shell.wait_for_line("automated true")
        self.assertEqual(shell.wait_exit(), 0)

    def test_help_and_guide_give_the_same_rule_for_names(self):
        result = subprocess.run([MAKE_BUNDLE, "--help"], capture_output=True, text=True)
        help_text = " ".join(result.stdout.split())
        self.assertIn("Name may hold only ASCII letters, digits, - and _", help_text)
        with open(os.path.join(harness.REPOSITORY, "docs", "authoring.md"), encoding="utf-8") as file:
            guide = " ".join(file.read().split())
        self.assertIn("may hold only ASCII letters, digits, `-` and `_`", guide)
        for option in ("--name", "--template", "--icon", "--shared", "--shell", "--no-shell", "--link-shell",
                       "--unattended"):
            self.assertIn(option, help_text)
            self.assertIn(f"`{option}", guide, f"the guide tells of {option}")
