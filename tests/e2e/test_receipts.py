"""Receipts, uninstalling and upgrades: an install keeps a receipt of every item its pages' calls
made outside the temporary directory, `foyer --list-installed` lists it, `foyer --uninstall`
removes what it made (keeping what the user changed or had before), a run killed midway leaves
an incomplete receipt that still uninstalls, and a newer version leaves none of the older's
files behind. Every run gets a home and a data folder of its own in its scratch directory."""

import base64
import glob
import hashlib
import json
import os
import plistlib
import shutil
import subprocess
import unittest
import zipfile

import foyer_harness as harness
import test_demo

setUpModule = harness.setUpModule
tearDownModule = harness.tearDownModule

IDENTIFIER = "org.example.receipts"
TITLE = "Receipts Test"

# The install page: every kind of call that makes something, then an extraction and a download;
# it quits once both are done, unless told to wait (for a kill).
INSTALL_SCRIPT = """
const T = S.target;
const installed = installer.installedVersion();
say("installed", installed ? installed.objectForKey("version") : null);
installer.createDirectory(T + "/app");
if (S.simple) {
  const job = installer.extract(S.archive, T + "/app");
  job.onComplete = () => S.wait ? installer.log("extraction done") : installer.quit();
  job.start();
} else {
  say("createDirectory", installer.createDirectory(T + "/made/deeper"));
  say("writeFile", installer.writeFile("the first config", T + "/config.txt"));
  say("copyItem", installer.copyItem(S.source, T + "/copied.txt"));
  say("symlink", installer.symlink(T + "/link", "config.txt"));
  say("replace", installer.writeFile("installed over it", T + "/existing.txt"));
  installer.runCommand("/bin/sh", ["-c", "echo by a command > '" + T + "/by-command.txt'"]);
  say("recordInstalledItem", installer.recordInstalledItem(T + "/by-command.txt"));
  say("recordMissing", installer.recordInstalledItem(T + "/not-there"));
  say("temporary", installer.writeFile("scratch", installer.getenv("TMPDIR") + "/scratch.txt"));
  const job = installer.extract(S.archive, T + "/app");
  job.onComplete = () => {
    const download = installer.download(S.url, T + "/downloaded.bin");
    download.onComplete = () => installer.quit();
    download.start();
  };
  job.start();
}
"""


def sha256(path):
    with open(path, "rb") as file:
        return hashlib.sha256(file.read()).hexdigest()


def read(path):
    with open(path) as file:
        return file.read()


def write_zip(path, entries, level=None):
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED, compresslevel=level) as archive:
        for name, contents in entries.items():
            archive.writestr(name, contents)
    return path


class ReceiptTestCase(harness.ShellTestCase):
    def setUp(self):
        super().setUp()
        self.home = os.path.join(self.scratch, "home")
        self.data = os.path.join(self.scratch, "data")
        self.target = os.path.join(self.home, "Receipts")
        os.makedirs(self.target)
        self.environment = {"HOME": self.home, "XDG_DATA_HOME": self.data}

    @property
    def receipt_path(self):
        return os.path.join(self.data, "foyer", "receipts", IDENTIFIER + ".json")

    def receipt(self, identifier=IDENTIFIER):
        with open(os.path.join(os.path.dirname(self.receipt_path), identifier + ".json"), "rb") as file:
            return json.load(file)

    def installer(self, version, archive_entries, level=None, **values):
        bundle = self.make_bundle(title=TITLE, info={"CFBundleIdentifier": IDENTIFIER,
                                                     "CFBundleShortVersionString": version})
        archive = write_zip(os.path.join(self.scratch, f"payload-{version}.zip"), archive_entries, level)
        script = harness.reporting_script({"target": self.target, "archive": archive, **values}, INSTALL_SCRIPT,
                                          quits=False)
        bundle.add_archive("Extensions/Install.zip", "Install", harness.page("Install", script))
        bundle.write_preferences({"Extensions": [{"Name": "Install", "URL": "Extensions/Install.zip"}]})
        return bundle

    def install(self, bundle_or_arguments, executable=None):
        shell = self.launch(bundle_or_arguments, environment=self.environment, executable=executable)
        self.assertEqual(shell.wait_exit(), 0, shell.log_text())
        return shell

    def foyer(self, *arguments, executable=None):
        """The shell's command line without a display: it asks nothing."""
        return subprocess.run([executable or harness.FOYER_BINARY, *arguments], capture_output=True, text=True,
                              env=harness.shell_environment({**self.environment, "DISPLAY": None}), timeout=60)

    def full_install(self):
        source = os.path.join(self.scratch, "source.txt")
        with open(source, "w") as file:
            file.write("copied text")
        with open(os.path.join(self.target, "existing.txt"), "w") as file:
            file.write("the user's own")
        payload = harness.pattern(200_000)
        with harness.http_server({"/payload.bin": payload}) as base:
            bundle = self.installer("1.0", {"app/": "", "app/bin/tool": "#!/bin/sh\n", "app/README": "read me"},
                                    source=source, url=base + "/payload.bin")
            self.install(bundle)
        return bundle


class InstallAndUninstall(ReceiptTestCase):
    def test_an_install_is_recorded_listed_and_removed_keeping_what_is_the_users(self):
        self.full_install()
        t = self.target
        receipt = self.receipt()
        self.assertEqual((receipt["identifier"], receipt["name"], receipt["version"], receipt["complete"],
                          receipt["exitStatus"]), (IDENTIFIER, TITLE, "1.0", True, 0))
        for key in ("started", "updated", "finished"):
            self.assertRegex(receipt[key], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")
        items = {item["path"]: item for item in receipt["items"]}
        expected = {
            f"{t}/made": "directory", f"{t}/made/deeper": "directory", f"{t}/config.txt": "file",
            f"{t}/copied.txt": "file", f"{t}/link": "link", f"{t}/existing.txt": "file",
            f"{t}/by-command.txt": "file", f"{t}/app": "directory", f"{t}/app/app": "directory",
            f"{t}/app/app/bin": "directory", f"{t}/app/app/bin/tool": "file", f"{t}/app/app/README": "file",
            f"{t}/downloaded.bin": "file",
        }
        self.assertEqual({path: item["kind"] for path, item in items.items()}, expected)
        # In the order they were made, each file with what it holds.
        order = [item["path"] for item in receipt["items"]]
        self.assertLess(order.index(f"{t}/made"), order.index(f"{t}/made/deeper"))
        self.assertLess(order.index(f"{t}/config.txt"), order.index(f"{t}/downloaded.bin"))
        for path, kind in expected.items():
            if kind == "file":
                self.assertEqual((items[path]["sha256"], items[path]["size"]), (sha256(path), os.path.getsize(path)))
                self.assertNotIn("pending", items[path])
        self.assertEqual(items[f"{t}/link"]["target"], "config.txt")
        self.assertEqual([path for path, item in items.items() if item.get("replaced")], [f"{t}/existing.txt"])

        listed = self.foyer("--list-installed")
        self.assertEqual(listed.returncode, 0)
        fields = listed.stdout.rstrip("\n").split("\t")
        self.assertEqual(fields[:3] + fields[4:], [IDENTIFIER, TITLE, "1.0", "complete", f"{len(expected)} items"])
        as_json = json.loads(self.foyer("--list-installed", "--json").stdout)
        self.assertEqual(as_json, [{"identifier": IDENTIFIER, "name": TITLE, "version": "1.0", "date": fields[3],
                                    "complete": True, "items": len(expected)}])

        with open(f"{t}/config.txt", "w") as file:
            file.write("the user's edit")
        before = harness.tree(self.target)
        dry = self.foyer("--uninstall", IDENTIFIER, "--dry-run")
        self.assertEqual(harness.tree(self.target), before)
        self.assertIn(f"Would remove {t}/copied.txt", dry.stdout.splitlines())
        self.assertIn(f"Would keep {t}/config.txt: changed since it was installed", dry.stdout.splitlines())
        self.assertEqual(dry.returncode, 1)

        kept = self.foyer("--uninstall", IDENTIFIER, "--unattended")
        self.assertEqual(kept.returncode, 1, kept.stdout + kept.stderr)
        lines = kept.stdout.splitlines()
        self.assertIn(f"Kept {t}/config.txt: changed since it was installed", lines)
        self.assertIn(f"Kept {t}/existing.txt: it replaced what was there before the install", lines)
        # Newest first: the download went before the file the first call wrote.
        self.assertLess(lines.index(f"Removed {t}/downloaded.bin"), lines.index(f"Removed {t}/copied.txt"))
        self.assertEqual(harness.tree(self.target), ["config.txt", "existing.txt"])
        self.assertEqual([item["path"] for item in self.receipt()["items"]], [f"{t}/config.txt"])

        forced = self.foyer("--uninstall", IDENTIFIER, "--force")
        self.assertEqual((forced.returncode, forced.stdout), (0, f"Removed {t}/config.txt\n"))
        self.assertEqual(harness.tree(self.target), ["existing.txt"])
        self.assertFalse(os.path.exists(self.receipt_path))
        self.assertEqual(self.foyer("--list-installed", "--json").stdout, "[]\n")

    def test_what_is_not_installed_gives_2(self):
        for identifier in (IDENTIFIER, "../receipts/x", "a b"):
            with self.subTest(identifier=identifier):
                result = self.foyer("--uninstall", identifier)
                self.assertEqual(result.returncode, 2)
                self.assertIn("nothing is installed with the identifier", result.stderr)

    def test_the_options_go_together_or_not_at_all(self):
        bundle = self.make_bundle()
        for arguments in (["--force"], ["--dry-run", bundle.path], ["--json"], ["--list-installed", bundle.path],
                          ["--uninstall"], ["--uninstall", IDENTIFIER, "--list-installed"],
                          ["--uninstall", IDENTIFIER, bundle.path], ["--list-installed", "--dev"],
                          ["--uninstall", IDENTIFIER, "--log", os.path.join(self.scratch, "log")]):
            with self.subTest(arguments=arguments):
                result = self.foyer(*arguments)
                self.assertEqual(result.returncode, 2)
                self.assertNotIn("nothing is installed", result.stderr)
                self.assertTrue(result.stderr.startswith("foyer: ") or result.stderr.startswith("Usage: "))

    def test_a_display_asks_first_and_tells_the_outcome(self):
        self.install(self.installer("1.0", {"app/README": "read me"}, simple=True))
        shell = self.launch(["--uninstall", IDENTIFIER], environment=self.environment)
        harness.answer_alert(f"Remove {TITLE} 1.0?", "Escape", shell)
        self.assertEqual(shell.wait_exit(), 1)
        self.assertTrue(os.path.exists(f"{self.target}/app/app/README"))
        shell = self.launch(["--uninstall", IDENTIFIER], environment=self.environment)
        harness.answer_alert(f"Remove {TITLE} 1.0?", "Return", shell)
        harness.answer_alert(f"{TITLE} 1.0 removed", "Return", shell)
        self.assertEqual(shell.wait_exit(), 0)
        self.assertEqual(harness.tree(self.target), [])

    def test_the_kept_shell_uninstalls_after_the_installers_folder_is_gone(self):
        bundle = self.installer("1.0", {"app/README": "read me"}, simple=True)
        # As make-bundle lays it out: the shell and its support files inside the bundle.
        linux = os.path.join(bundle.path, "Contents", "Linux")
        os.makedirs(linux)
        shutil.copy2(harness.FOYER_BINARY, os.path.join(linux, "foyer"))
        shutil.copytree(os.path.join(os.path.dirname(harness.FOYER_BINARY), "lib", "foyer"),
                        os.path.join(linux, "lib", "foyer"))
        self.install([], executable=os.path.join(linux, "foyer"))
        shutil.rmtree(bundle.path)
        kept = glob.glob(os.path.join(self.data, "foyer", "shell", "*", "foyer"))
        self.assertEqual(len(kept), 1)
        result = self.foyer("--uninstall", IDENTIFIER, executable=kept[0])
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertEqual(harness.tree(self.target), [])


class KilledAndUpgraded(ReceiptTestCase):
    def test_a_run_killed_during_an_extraction_leaves_an_incomplete_receipt_that_uninstalls(self):
        # Text that deflate shrinks by a quarter, on one processor: decoding it sets the pace, slow
        # enough for the kill to land while the job writes.
        entries = {f"big/f{index:03d}.bin": base64.b64encode(os.urandom(384 * 1024)) for index in range(128)}
        bundle = self.installer("1.0", entries, level=1, simple=True, wait=True)
        processor = str(min(os.sched_getaffinity(0)))
        shell = self.launch(["-c", processor, harness.FOYER_BINARY, bundle.path], executable="taskset",
                            environment=self.environment)
        harness.wait_until(lambda: os.path.isdir(f"{self.target}/app/big") and os.listdir(f"{self.target}/app/big"))
        shell.kill()
        shell.process.wait(30)
        receipt = self.receipt()
        self.assertFalse(receipt["complete"])
        self.assertIsNone(receipt["finished"])
        paths = {item["path"] for item in receipt["items"]}
        self.assertTrue({f"{self.target}/app/{name}" for name in entries} <= paths)
        result = self.foyer("--uninstall", IDENTIFIER)
        # What the kill cut short, under the engine's temporary name, is that run's too.
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(harness.tree(self.target), [])

    def test_a_newer_version_leaves_none_of_the_old_files_and_an_older_one_removes_nothing(self):
        one = {"app/kept.txt": "one", "app/dropped.txt": "dropped", "app/docs/": ""}
        two = {"app/kept.txt": "two", "app/added.txt": "added", "app/docs/": ""}
        app = f"{self.target}/app/app"
        steps = [
            ("1.0", one, None, {"kept.txt": "one", "dropped.txt": "dropped"}),
            ("2.0", two, "1.0", {"kept.txt": "two", "added.txt": "added"}),
            # An older version puts its own files back and leaves the newer's, still listed.
            ("1.0", one, "2.0", {"kept.txt": "one", "dropped.txt": "dropped", "added.txt": "added"}),
        ]
        for version, entries, installed, files in steps:
            with self.subTest(version=version, installed=installed):
                shell = self.install(self.installer(version, entries, simple=True))
                shell.wait_for_line(harness.said("installed", installed))
                present = {name: read(os.path.join(app, name)) for name in os.listdir(app)
                           if os.path.isfile(os.path.join(app, name))}
                self.assertEqual(present, files)
                self.assertEqual(os.listdir(os.path.dirname(self.receipt_path)), [IDENTIFIER + ".json"])
                receipt = self.receipt()
                self.assertEqual(receipt["version"], version)
                listed = {os.path.basename(item["path"]) for item in receipt["items"]}
                self.assertEqual(listed & {"kept.txt", "dropped.txt", "added.txt"}, set(files))
        self.assertEqual(self.foyer("--uninstall", IDENTIFIER).returncode, 0)
        self.assertEqual(harness.tree(self.target), [])

    def test_a_page_removes_the_installed_version(self):
        self.install(self.installer("1.0", {"app/README": "read me"}, simple=True))
        bundle = self.make_bundle(title=TITLE, info={"CFBundleIdentifier": IDENTIFIER,
                                                     "CFBundleShortVersionString": "2.0"})
        script = harness.reporting_script({}, """
  say("installed", installer.installedVersion().objectForKey("items"));
  say("uninstallInstalled", installer.uninstallInstalled());
  say("again", installer.uninstallInstalled());
""")
        bundle.add_archive("Extensions/Remove.zip", "Remove", harness.page("Remove", script))
        bundle.write_preferences({"Extensions": [{"Name": "Remove", "URL": "Extensions/Remove.zip"}]})
        shell = self.install(bundle)
        self.assertLinesInOrder(shell, [harness.said("installed", 3), f"Removed {self.target}/app/app/README",
                                        harness.said("uninstallInstalled", True), harness.said("again", False)])
        self.assertEqual(harness.tree(self.target), [])
        self.assertFalse(os.path.exists(self.receipt_path))


class DemoUpgrade(ReceiptTestCase):
    def test_the_demos_summary_says_what_a_newer_build_upgraded_and_it_all_uninstalls(self):
        for needed in (test_demo.DEMO_BUNDLE, test_demo.PAYLOAD):
            if not os.path.exists(needed):
                self.skipTest(f"{needed} is not built")
        answers = harness.write_plist(os.path.join(self.scratch, "answers.plist"), {
            "Environment": {"DEMO_INSTALL_FOLDER": self.target},
            "Dialogs": [{"Dialog": "quitWithConfirm", "Button": "No"}]})
        for version, upgraded in (("1.0", None), ("1.1", "Upgraded from 1.0")):
            with self.subTest(version=version):
                bundle = os.path.join(self.scratch, f"Demo-{version}.app")
                shutil.copytree(test_demo.DEMO_BUNDLE, bundle, symlinks=True)
                info_path = os.path.join(bundle, "Contents", "Info.plist")
                with open(info_path, "rb") as file:
                    info = plistlib.load(file)
                harness.write_plist(info_path, {**info, "CFBundleShortVersionString": version})
                server = test_demo.DemoServer(bundle)
                self.addCleanup(server.stop)
                shell = self.install(["--unattended", "--answers", answers, bundle])
                lines = [line for line in shell.lines if line.startswith("Demo: summary: ")]
                self.assertEqual(lines, [f"Demo: summary: {upgraded}"] if upgraded else [])
                server.stop()
        self.assertEqual(self.receipt("org.foyer.Demo")["version"], "1.1")
        result = self.foyer("--uninstall", "org.foyer.Demo")
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertEqual(harness.tree(self.target), [])


if __name__ == "__main__":
    unittest.main()
