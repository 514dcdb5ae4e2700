"""Foyer installed with `cmake --install` into a temporary prefix: the installed shell finds its
web extension, its disk image tool and its translations relative to itself (also after the prefix
has moved) and runs a bundle; foyer-make-bundle puts that shell inside a bundle, which then runs
without an argument and refuses an archive that does not match its recorded SHA-256."""

import hashlib
import os
import plistlib
import re
import shutil
import subprocess
import tempfile

import foyer_harness as harness

setUpModule = harness.setUpModule
tearDownModule = harness.tearDownModule

INSTALLED_FILES = [
    "bin/foyer",
    "bin/foyer-make-bundle",
    "lib/foyer/libfoyerwebextension.so",
    "lib/foyer/foyer-diskimage",
    "lib/foyer/locale/de/LC_MESSAGES/foyer.mo",
    "lib/foyer/locale/fr/LC_MESSAGES/foyer.mo",
    "share/applications/foyer.desktop",
    "share/icons/hicolor/scalable/apps/foyer.svg",
    "share/doc/foyer/authoring.md",
    "share/doc/foyer/installer.d.ts",
    "share/doc/foyer/foyer.pot",
    "lib/foyer/libplist-2.0.so.3",
    "lib/foyer/libplist-2.0.so.3.LICENSE",
    "lib/foyer/loaded-libraries",
]

# Reports what only a shell with all its support files can do: the page runs (the web
# extension), the disk image tool answers, and the bundle is the one it was given. Beside a file
# named as the bundle with ".stays" added, it leaves its window open, for a test that looks at the
# window before closing it.
PROBE_PAGE = """
document.addEventListener("pluginShow", () => {
  const images = installer.diskInfo();
  installer.log("disk image tool answers: " + (images !== null && Array.isArray(images.objectForKey("images"))));
  installer.log("bundle: " + installer.bundlePath());
  if (!installer.itemExists(installer.bundlePath() + ".stays"))
    installer.quit();
});
"""

ENGLISH_ONLY = {"LANGUAGE": None, "LC_ALL": None, "LC_MESSAGES": None, "LANG": "C.UTF-8"}


class InstalledPrefix(harness.ShellTestCase):
    """A prefix that `cmake --install` filled, for the tests of one class."""

    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="install-", dir=harness.scratch_base())
        cls.prefix = os.path.join(cls.root, "prefix")
        result = subprocess.run(["cmake", "--install", harness.BUILD_DIRECTORY, "--prefix", cls.prefix],
                                capture_output=True, text=True)
        if result.returncode != 0:
            shutil.rmtree(cls.root, ignore_errors=True)
            raise AssertionError("cmake --install failed:\n" + result.stdout + result.stderr)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.root, ignore_errors=True)

    def probe_bundle(self, **arguments):
        bundle = self.make_bundle(**arguments)
        bundle.write_preferences({"Extensions": bundle.add_pages(["Probe"], lambda name: PROBE_PAGE)})
        return bundle

    def assertRunsBundle(self, shell, bundle_path):
        shell.wait_for_line("Probe pluginShow")
        shell.wait_for_line("disk image tool answers: true")
        shell.wait_for_line(f"bundle: {bundle_path}")
        self.assertEqual(shell.wait_exit(), 0)


class Installed(InstalledPrefix):
    def test_the_prefix_holds_the_shell_and_everything_it_needs(self):
        for name in INSTALLED_FILES:
            with self.subTest(name):
                self.assertTrue(os.path.isfile(os.path.join(self.prefix, name)))
        for program in ("bin/foyer", "bin/foyer-make-bundle", "lib/foyer/foyer-diskimage"):
            self.assertTrue(os.access(os.path.join(self.prefix, program), os.X_OK), program)
        # Nothing of the build tree is baked into what was installed: a run path, where there is one,
        # is relative to the program, and the libplist that travels with the shell is the prefix's.
        for program in ("bin/foyer", "lib/foyer/foyer-diskimage", "lib/foyer/libfoyerwebextension.so"):
            with self.subTest(program):
                path = os.path.join(self.prefix, program)
                dynamic = subprocess.run(["readelf", "-d", path], capture_output=True, text=True).stdout
                for run_path in re.findall(r"\((?:RPATH|RUNPATH)\)\s+Library r\w*path: \[(.*)\]", dynamic):
                    self.assertTrue(all(entry.startswith("$ORIGIN") for entry in run_path.split(":")), run_path)
                loaded = subprocess.run(["ldd", path], capture_output=True, text=True).stdout
                for found in re.findall(r"libplist\S* => (\S+)", loaded):
                    self.assertEqual(os.path.realpath(found),
                                     os.path.realpath(os.path.join(self.prefix, "lib", "foyer", "libplist-2.0.so.3")))
        if shutil.which("desktop-file-validate"):
            result = subprocess.run(["desktop-file-validate", os.path.join(self.prefix, INSTALLED_FILES[6])],
                                    capture_output=True, text=True)
            self.assertEqual(result.returncode, 0, result.stdout + result.stderr)

    def test_the_installed_shell_runs_a_bundle_from_wherever_the_prefix_is(self):
        moved = os.path.join(self.scratch, "moved-prefix")
        shutil.copytree(self.prefix, moved, symlinks=True)
        for prefix in (self.prefix, moved):
            with self.subTest(prefix):
                bundle = self.probe_bundle()
                shell = self.launch(bundle, executable=os.path.join(prefix, "bin", "foyer"))
                self.assertRunsBundle(shell, bundle.path)

    def test_the_installed_shell_speaks_the_users_language(self):
        for language, heading in (("de", "Fehler"), ("fr", "Erreur")):
            with self.subTest(language):
                bundle = self.make_bundle()
                bundle.write_preferences({"Extensions": [{"Name": "Gone", "URL": "Extensions/Gone.zip"}]})
                shell = self.launch(bundle, executable=os.path.join(self.prefix, "bin", "foyer"),
                                    environment={**ENGLISH_ONLY, "LANGUAGE": language})
                harness.answer_alert(heading, shell=shell)
                self.assertEqual(shell.wait_exit(), 1, "a start-up failure")

    def test_help_version_and_a_start_outside_any_bundle(self):
        foyer = os.path.join(self.prefix, "bin", "foyer")
        help_run = subprocess.run([foyer, "--help"], capture_output=True, text=True, cwd=self.scratch)
        self.assertEqual((help_run.returncode, help_run.stderr), (0, ""))
        self.assertTrue(help_run.stdout.startswith("Usage: foyer BUNDLE\n"), help_run.stdout)
        version = subprocess.run([foyer, "--version"], capture_output=True, text=True)
        self.assertEqual(version.returncode, 0)
        self.assertRegex(version.stdout, r"^foyer \d+\.\d+\.\d+\n$")
        bare = subprocess.run([foyer], capture_output=True, text=True, cwd=self.scratch,
                              env=harness.shell_environment())
        self.assertEqual((bare.returncode, bare.stdout), (2, ""))
        self.assertIn("no installer bundle given", bare.stderr)


class MadeBundle(InstalledPrefix):
    """foyer-make-bundle from the prefix, with the prefix's shell inside the bundle."""

    def make_sources(self):
        sources = os.path.join(self.scratch, "sources")
        os.makedirs(os.path.join(sources, "Probe"))
        os.makedirs(os.path.join(sources, "Shared"))
        with open(os.path.join(sources, "Probe", "index.html"), "w") as file:
            file.write(harness.page("Probe", PROBE_PAGE + 'installer.log("shared: " + installer.fileContents('
                                    'installer.getenv("TMPDIR") + "/Probe/shared.txt"));'))
        with open(os.path.join(sources, "Shared", "shared.txt"), "w") as file:
            file.write("in every page")
        preferences = os.path.join(self.scratch, "InstallerPreferences.plist")
        with open(preferences, "wb") as file:
            plistlib.dump({"Window": {"Width": 500, "Height": 400}, "Extensions": [{"Name": "Probe"}]}, file)
        return sources, preferences

    def make(self, *arguments):
        sources, preferences = self.make_sources()
        output = os.path.join(self.scratch, "Made.app")
        result = subprocess.run([os.path.join(self.prefix, "bin", "foyer-make-bundle"), "--name", "Made Installer",
                                 "--shared", os.path.join(sources, "Shared"), *arguments, sources, preferences, output],
                                capture_output=True, text=True)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        return output

    def test_the_bundle_runs_without_an_argument_with_the_shell_inside(self):
        bundle = self.make()
        inside = os.path.join(bundle, "Contents", "Linux", "foyer")
        self.assertFalse(os.path.islink(inside), "a copy, so the bundle runs where Foyer is not installed")
        self.assertTrue(os.path.isfile(os.path.join(bundle, "Contents", "Linux", "lib", "foyer", "foyer-diskimage")))
        with open(os.path.join(bundle, "Contents", "Resources", "InstallerPreferences.plist"), "rb") as file:
            entry = plistlib.load(file)["Extensions"][0]
        self.assertEqual(entry["URL"], "Contents/Resources/Extensions/Probe.zip")
        with open(os.path.join(bundle, entry["URL"]), "rb") as archive:
            self.assertEqual(entry["SHA256"], hashlib.sha256(archive.read()).hexdigest())

        # The page stays until the window has been seen: one that quits at once may be gone first.
        open(bundle + ".stays", "w").close()
        shell = self.launch([], executable=inside)
        window = harness.find_window("Made Installer", shell)
        shell.wait_for_line("shared: in every page")
        shell.wait_for_line(f"bundle: {bundle}")
        harness.close_window(window)
        self.assertRunsBundle(shell, bundle)

    def test_an_archive_changed_after_packing_is_refused(self):
        bundle = self.make()
        with open(os.path.join(bundle, "Contents", "Resources", "Extensions", "Probe.zip"), "ab") as archive:
            archive.write(b"\0")
        shell = self.launch([], executable=os.path.join(bundle, "Contents", "Linux", "foyer"), environment=ENGLISH_ONLY)
        harness.answer_alert("Error", shell=shell)
        self.assertEqual(shell.wait_exit(), 1, "a start-up failure")
        self.assertFalse([line for line in shell.lines if re.search(r"Probe plugin", line)], "no page ran")

    def test_a_linked_shell_runs_the_bundle_too(self):
        bundle = self.make("--link-shell")
        inside = os.path.join(bundle, "Contents", "Linux", "foyer")
        self.assertEqual(os.path.realpath(inside), os.path.realpath(os.path.join(self.prefix, "bin", "foyer")))
        shell = self.launch([], executable=inside)
        self.assertRunsBundle(shell, bundle)
