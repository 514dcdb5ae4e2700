"""The Ansible example (examples/ansible): its role runs a bundle unattended on this machine with
`ansible-playbook -i localhost, -c local`, into a scratch prefix. The first play installs and
reports changes, the second changes nothing; an installer that fails fails the play with the
reason its page gave, and so does one that quits with 0 but makes no marker. A host without an
installed Foyer runs the bundle's own shell, or a .run the role fetches by URL with its SHA256;
the packages the role installs are make-bundle's for the host's release. With receipts, the role
installs, upgrades and removes by the bundle's identifier and version, and check mode only says
what it would change."""

import hashlib
import json
import os
import plistlib
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

import foyer_harness as harness

EXAMPLE = os.path.join(harness.REPOSITORY, "examples", "ansible")
ROLE = os.path.join(EXAMPLE, "roles", "foyer_install")
MAKE_BUNDLE = os.path.join(harness.REPOSITORY, "scripts", "make-bundle")
PLAY_TIME_LIMIT = 300
IDENTIFIER = "org.example.fleet"

# The page installs what the answers file's Environment says where: one file, the marker.
INSTALL = """
const prefix = installer.getenv("PREFIX");
if (installer.getenv("FAIL")) {
  installer.setExitStatus(4, "not enough room in " + prefix);
} else if (installer.getenv("FORGET")) {
  installer.log("installing nothing");
} else {
  installer.createDirectory(prefix + "/share/app");
  installer.writeFile("installed by " + installer.getenv("USER"), prefix + "/share/app/installed.txt");
}
installer.quit();
"""

built = {}


def make_installers(directory):
    """App.app with its shell inside and App.run holding it (no identifier: the installed marker
    decides), and Known.run, the same with an identifier and a version."""
    os.makedirs(os.path.join(directory, "pages", "Install"))
    with open(os.path.join(directory, "pages", "Install", "index.html"), "w") as file:
        file.write(harness.page("Install"))
    harness.write_plist(os.path.join(directory, "InstallerPreferences.plist"), {"Extensions": [{"Name": "Install"}]})
    for name, info in (("App", {}), ("Known", {"CFBundleIdentifier": IDENTIFIER, "CFBundleShortVersionString": "3.1"})):
        template = os.path.join(directory, name + "-template")
        os.makedirs(os.path.join(template, "Contents", "Resources", "Unattended"))
        harness.write_plist(os.path.join(template, "Contents", "Info.plist"), {"CFBundleName": name, **info})
        with open(os.path.join(template, "Contents", "Resources", "Unattended", "Install.js"), "w") as file:
            file.write(INSTALL)
        result = subprocess.run([MAKE_BUNDLE, "--template", template, "--shell", harness.FOYER_BINARY,
                                 "--single-file", name + ".run", "pages", "InstallerPreferences.plist", name + ".app"],
                                cwd=directory, capture_output=True, text=True)
        if result.returncode != 0:
            raise AssertionError(f"make-bundle failed: {result.stderr}")
        built[name] = os.path.join(directory, name + ".app")
        built[name + ".run"] = os.path.join(directory, name + ".run")


def setUpModule():
    harness.setUpModule()
    if not shutil.which("makeself"):
        harness.tearDownModule()
        raise unittest.SkipTest("makeself is not installed (scripts/install-deps)")
    # One set for the module: the shell is copied and stripped into each.
    built["directory"] = tempfile.mkdtemp(prefix="ansible-", dir=harness.scratch_base())
    try:
        make_installers(built["directory"])
    except AssertionError:
        tearDownModule()
        raise


def tearDownModule():
    shutil.rmtree(built.get("directory", ""), ignore_errors=True)
    harness.tearDownModule()


def keeps_receipts():
    """Whether the shell lists installed apps as JSON, which the role's state handling needs."""
    if not os.access(harness.FOYER_BINARY, os.X_OK):
        return False
    with tempfile.TemporaryDirectory(dir=harness.scratch_base()) as home:
        result = subprocess.run([harness.FOYER_BINARY, "--list-installed", "--json"],
                                env=harness.shell_environment({"HOME": home, "XDG_DATA_HOME": home, "DISPLAY": None}),
                                stdin=subprocess.DEVNULL, capture_output=True, timeout=harness.EXIT_TIMEOUT)
        return result.returncode == 0


def without_foyer(path):
    """PATH with every folder that holds a foyer left out: a host where none is installed."""
    return os.pathsep.join(folder for folder in path.split(os.pathsep)
                           if folder and not os.path.exists(os.path.join(folder, "foyer")))


def sha256(path):
    with open(path, "rb") as file:
        return hashlib.sha256(file.read()).hexdigest()


def module_result(name, arguments):
    """One of the role's own modules run alone on this machine: its result."""
    result = subprocess.run(["ansible", "localhost", "-c", "local", "-m", name, "-a", json.dumps(arguments)],
                            env=harness.shell_environment({
                                "ANSIBLE_LIBRARY": os.path.join(ROLE, "library"), "ANSIBLE_NOCOLOR": "1",
                                "ANSIBLE_PYTHON_INTERPRETER": sys.executable,
                                "ANSIBLE_LOCALHOST_WARNING": "0"}),
                            stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=PLAY_TIME_LIMIT)
    found = re.search(r"^localhost \| [A-Z!]+ => (\{.*\})\s*$", result.stdout, re.MULTILINE | re.DOTALL)
    if not found:
        raise AssertionError(f"{name} gave no result:\n{result.stdout}{result.stderr}")
    return json.loads(found.group(1))


@unittest.skipUnless(shutil.which("ansible-playbook"), "ansible-playbook is not installed (scripts/install-deps)")
class Playbook(harness.ShellTestCase):
    def setUp(self):
        super().setUp()
        self.bundle = self.make_bundle(name="App.app")
        self.bundle.add_archive("Extensions/Install.zip", "Install", harness.page("Install"))
        self.bundle.write_preferences({"Extensions": [{"Name": "Install", "URL": "Extensions/Install.zip"}]})
        scripts = os.path.join(self.bundle.path, "Contents", "Resources", "Unattended")
        os.makedirs(scripts)
        with open(os.path.join(scripts, "Install.js"), "w") as file:
            file.write(INSTALL)
        self.prefix = os.path.join(self.scratch, "prefix")
        self.home = os.path.join(self.scratch, "home")
        self.data = os.path.join(self.scratch, "data")
        self.tmp = os.path.join(self.scratch, "tmp")
        for folder in (self.home, self.data, self.tmp):
            os.mkdir(folder)

    def play(self, answers_environment, check=False, path=None, **overrides):
        """Runs the example's playbook with these variables over the test's usual ones (None
        leaves one out); gives its status, its output and its recap's counts."""
        answers = harness.write_plist(os.path.join(self.scratch, "answers.plist"),
                                      {"Environment": answers_environment})
        variables = {
            "foyer_install_bundle": self.bundle.path,
            "foyer_install_answers": answers,
            "foyer_install_creates": os.path.join(self.prefix, "share", "app", "installed.txt"),
            "foyer_install_command": harness.FOYER_BINARY,
            "foyer_install_stage": os.path.join(self.scratch, "stage"),
            "foyer_install_reports": os.path.join(self.scratch, "reports"),
            "foyer_install_timeout": "60",
            # The receipts go where the test looks, never into a real home.
            "foyer_install_environment": {"NO_AT_BRIDGE": "1", "HOME": self.home, "XDG_DATA_HOME": self.data},
            "foyer_install_packages": False,
            # The package lists stay as they are: a test reaches no mirror.
            "foyer_install_packages_update_cache": False,
            **overrides,
        }
        with open(os.path.join(self.scratch, "variables.json"), "w") as file:
            json.dump({key: value for key, value in variables.items() if value is not None}, file)
        environment = harness.shell_environment({
            # A host reached by Ansible has no desktop: the shell brings its own display.
            "DISPLAY": None, "XAUTHORITY": None,
            "HOME": self.home, "XDG_DATA_HOME": self.data, "LC_ALL": "C.UTF-8", "ANSIBLE_NOCOLOR": "1",
            "ANSIBLE_LOCAL_TEMP": os.path.join(self.scratch, "ansible-local"),
            "ANSIBLE_REMOTE_TEMP": os.path.join(self.scratch, "ansible-remote"),
            "ANSIBLE_PYTHON_INTERPRETER": sys.executable,
            "ANSIBLE_ROLES_PATH": os.path.join(EXAMPLE, "roles"),
            "TMPDIR": self.tmp,
            **({"PATH": path} if path is not None else {}),
        })
        process = subprocess.Popen(
            ["ansible-playbook", "-i", "localhost,", "-c", "local", "-e", "@variables.json",
             *(["--check"] if check else []), os.path.join(EXAMPLE, "playbook.yml")],
            cwd=self.scratch, env=environment, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
            stderr=subprocess.STDOUT, text=True, start_new_session=True)
        try:
            output, _ = process.communicate(timeout=PLAY_TIME_LIMIT)
        except subprocess.TimeoutExpired:
            os.killpg(process.pid, 9)
            output, _ = process.communicate()
            self.fail(f"the play did not end:\n{output}")
        sys.stderr.write(output)
        self.assertEqual(harness.process_group_members(process.pid), [], "the play left processes running")
        recap = re.search(r"^localhost\s*:\s*ok=(\d+)\s+changed=(\d+)\s+unreachable=(\d+)\s+failed=(\d+)",
                          output, re.MULTILINE)
        self.assertIsNotNone(recap, output)
        return process.returncode, output, {key: int(value) for key, value in
                                            zip(("ok", "changed", "unreachable", "failed"), recap.groups())}

    def task_outcome(self, output, task):
        """What the play said of one of the role's tasks on localhost: ok, changed, skipping, fatal."""
        found = re.search(r"^TASK \[foyer_install : " + re.escape(task) + r"\] \**\n(\w+): \[localhost\]",
                          output, re.MULTILINE)
        self.assertIsNotNone(found, f"no task {task!r} in:\n{output}")
        return found.group(1)

    def report(self):
        with open(os.path.join(self.scratch, "reports", "localhost.json")) as file:
            return json.load(file)

    def test_installs_once_then_changes_nothing(self):
        # Check mode runs nothing; the missing marker says what a run would do.
        status, output, recap = self.play({"PREFIX": self.prefix}, check=True)
        self.assertEqual((status, recap["failed"]), (0, 0), output)
        self.assertIn("Would install Foyer Test on localhost", output)
        self.assertFalse(os.path.exists(self.prefix))

        status, output, recap = self.play({"PREFIX": self.prefix})
        self.assertEqual((status, recap["failed"]), (0, 0), output)
        self.assertGreater(recap["changed"], 0, output)
        with open(os.path.join(self.prefix, "share", "app", "installed.txt")) as file:
            self.assertTrue(file.read().startswith("installed by "))
        report = self.report()
        self.assertEqual((report["status"], report["unattended"], [page["name"] for page in report["pages"]]),
                         (0, True, ["Install"]))
        self.assertEqual(report["log"], os.path.join(self.scratch, "stage", "install.log"))

        for check in (False, True):
            with self.subTest(check=check):
                status, output, recap = self.play({"PREFIX": self.prefix}, check=check)
                self.assertEqual((status, recap["changed"], recap["failed"]), (0, 0, 0), output)

    def test_a_failing_installer_fails_the_play_with_its_reason(self):
        status, output, recap = self.play({"PREFIX": self.prefix, "FAIL": "yes"})
        self.assertNotEqual(status, 0, output)
        self.assertEqual(recap["failed"], 1, output)
        self.assertIn(f"The installer on localhost ended with status 4: not enough room in {self.prefix}", output)
        self.assertEqual(self.report()["status"], 4)
        self.assertFalse(os.path.exists(self.prefix))

    def test_an_installer_that_makes_no_marker_fails_the_play(self):
        status, output, recap = self.play({"PREFIX": self.prefix, "FORGET": "yes"})
        self.assertNotEqual(status, 0, output)
        self.assertEqual(recap["failed"], 1, output)
        marker = os.path.join(self.prefix, "share", "app", "installed.txt")
        self.assertIn(f"The installer on localhost ended with status 0 but made no {marker}", output)

    def own_bundle(self, name, info=None, under=""):
        """A copy of one of the module's bundles with their shell inside, its Info.plist given `info`."""
        path = os.path.join(self.scratch, under, "Own" + name + ".app")
        shutil.copytree(built[name], path, symlinks=True)
        if info is not None:
            plist = os.path.join(path, "Contents", "Info.plist")
            with open(plist, "rb") as file:
                harness.write_plist(plist, {**plistlib.load(file), **info})
        return path

    def test_a_host_without_foyer_runs_the_bundles_own_shell_with_its_packages(self):
        path = without_foyer(os.environ.get("PATH", os.defpath))
        self.assertIsNone(shutil.which("foyer", path=path))
        bundle = self.own_bundle("App")
        status, output, recap = self.play({"PREFIX": self.prefix}, path=path, foyer_install_bundle=bundle,
                                          foyer_install_command=None, foyer_install_packages=True)
        self.assertEqual((status, recap["failed"]), (0, 0), output)
        # This machine has every package make-bundle names for its release, and xvfb.
        self.assertEqual(self.task_outcome(output, "Install the libraries the shell needs and xvfb"), "ok")
        self.assertTrue(os.path.isfile(os.path.join(self.prefix, "share", "app", "installed.txt")))
        self.assertEqual(self.report()["status"], 0)
        # The run's log lands beside its report.
        with open(os.path.join(self.scratch, "reports", "localhost.log")) as file:
            self.assertIn("Install pluginShow", file.read())

        status, output, recap = self.play({"PREFIX": self.prefix}, path=path, foyer_install_bundle=bundle,
                                          foyer_install_command=None, foyer_install_packages=True)
        self.assertEqual((status, recap["changed"], recap["failed"]), (0, 0, 0), output)

    def test_a_missing_shell_fails_before_anything_runs(self):
        path = without_foyer(os.environ.get("PATH", os.defpath))
        staged_shell = os.path.join(self.scratch, "stage", os.path.basename(self.bundle.path), "Contents", "Linux", "foyer")
        cases = [
            # The test's bundle carries no shell.
            ("the bundle's own", None, f"foyer was not found at {staged_shell}"),
            ("a name on PATH", "foyer", "foyer was not found on the PATH of localhost (foyer_install_command: foyer)"),
            ("a path", os.path.join(self.scratch, "nowhere", "foyer"),
             f"foyer was not found at {os.path.join(self.scratch, 'nowhere', 'foyer')}"),
        ]
        for label, command, message in cases:
            with self.subTest(label):
                status, output, recap = self.play({"PREFIX": self.prefix}, path=path, foyer_install_command=command,
                                                  foyer_install_packages=True)
                self.assertNotEqual(status, 0, output)
                self.assertEqual(recap["failed"], 1, output)
                self.assertIn(message, output)
                self.assertNotIn("TASK [foyer_install : Install the libraries the shell needs and xvfb]", output)
                self.assertFalse(os.path.exists(os.path.join(self.scratch, "stage", "report.json")))
                self.assertFalse(os.path.exists(self.prefix))

    def test_a_run_fetched_by_its_url_runs_only_with_its_checksum(self):
        run = built["App.run"]
        with open(run, "rb") as file:
            served = {"/App.run": file.read()}
        with harness.http_server(served) as base:
            wrong = "0" * 64
            status, output, recap = self.play({"PREFIX": self.prefix}, foyer_install_bundle=None,
                                              foyer_install_command=None, foyer_install_run_url=base + "/App.run",
                                              foyer_install_run_checksum=wrong, foyer_install_packages=True)
            self.assertNotEqual(status, 0, output)
            self.assertEqual(self.task_outcome(output, "Fetch the single-file installer"), "fatal")
            self.assertIn("did not match", output)
            self.assertFalse(os.path.exists(os.path.join(self.scratch, "stage", "installer.run")))
            self.assertFalse(os.path.exists(self.prefix))

            for attempt in ("first", "second"):
                status, output, recap = self.play({"PREFIX": self.prefix}, foyer_install_bundle=None,
                                                  foyer_install_command=None, foyer_install_run_url=base + "/App.run",
                                                  foyer_install_run_checksum="sha256:" + sha256(run),
                                                  foyer_install_packages=True)
                self.assertEqual((status, recap["failed"]), (0, 0), output)
                if attempt == "first":
                    self.assertEqual(self.task_outcome(output, "Fetch the single-file installer"), "changed")
                    self.assertEqual(self.report()["status"], 0)
                    with open(os.path.join(self.scratch, "reports", "localhost.log")) as file:
                        self.assertIn("Install pluginShow", file.read())
                else:
                    self.assertEqual(recap["changed"], 0, output)
        with open(os.path.join(self.prefix, "share", "app", "installed.txt")) as file:
            self.assertTrue(file.read().startswith("installed by "))
        self.assertEqual(sha256(os.path.join(self.scratch, "stage", "installer.run")), sha256(run))

    def test_the_roles_modules_read_what_make_bundle_wrote(self):
        linux = os.path.join(built["App"], "Contents", "Linux")
        releases = [
            # release, packages it must name, a pattern none may match (libplist travels in the bundle)
            ("bookworm", {"libwebkit2gtk-4.1-0", "libgtk-3-0", "libarchive13", "libglib2.0-0", "libsoup-3.0-0"},
             r"^(libplist.*|.*t64)$"),
            ("trixie", {"libwebkit2gtk-4.1-0", "libgtk-3-0t64", "libarchive13t64", "libglib2.0-0t64", "libsoup-3.0-0"},
             r"^(libplist.*|libgtk-3-0|libarchive13|libglib2\.0-0)$"),
        ]
        for release, wanted, unwanted in releases:
            with self.subTest(release):
                result = module_result("foyer_runtime_packages",
                                       {"make_bundle": MAKE_BUNDLE, "shell": linux, "release": release})
                self.assertEqual(result["unknown"], [])
                self.assertLessEqual(wanted, set(result["packages"]), result)
                self.assertEqual([name for name in result["packages"] if re.match(unwanted, name)], [])
        result = module_result("foyer_runtime_packages", {"make_bundle": MAKE_BUNDLE, "release": "sid"})
        self.assertIn("not for sid", result["msg"])

        for label, path in (("bundle", built["Known"]), (".run", built["Known.run"])):
            with self.subTest(label):
                result = module_result("foyer_bundle_identity", {"path": path})
                self.assertEqual((result["identifier"], result["version"], result["name"]), (IDENTIFIER, "3.1", "Known"))

    # With receipts: the bundle's identifier and version decide.

    def installed(self):
        """The shell's own list of what is installed for the test's user."""
        result = subprocess.run([harness.FOYER_BINARY, "--list-installed", "--json"],
                                env=harness.shell_environment({"HOME": self.home, "XDG_DATA_HOME": self.data,
                                                               "DISPLAY": None}),
                                stdin=subprocess.DEVNULL, capture_output=True, text=True,
                                timeout=harness.EXIT_TIMEOUT, check=True)
        return {entry["identifier"]: entry for entry in json.loads(result.stdout)}

    def versioned(self, version):
        # Each version in a folder of its own, under the same name, as an administrator keeps them.
        return self.own_bundle("App", {"CFBundleIdentifier": IDENTIFIER, "CFBundleShortVersionString": version},
                               under=version)

    @unittest.skipUnless(keeps_receipts(), "this foyer keeps no receipts (foyer --list-installed --json)")
    def test_present_installs_once_and_upgrades_a_new_version_check_mode_changing_nothing(self):
        marker = os.path.join(self.prefix, "share", "app", "installed.txt")
        first = self.versioned("1.0")
        # The receipt decides, no marker is named.
        play = lambda bundle, **more: self.play({"PREFIX": self.prefix}, foyer_install_bundle=bundle,
                                                foyer_install_command=None, foyer_install_creates=None, **more)

        status, output, recap = play(first, check=True)
        self.assertEqual((status, recap["failed"]), (0, 0), output)
        self.assertGreater(recap["changed"], 0, output)
        self.assertIn(f"Would install {IDENTIFIER} 1.0 on localhost", output)
        self.assertFalse(os.path.exists(self.prefix))
        self.assertEqual(self.installed(), {})

        status, output, recap = play(first)
        self.assertEqual((status, recap["failed"]), (0, 0), output)
        self.assertGreater(recap["changed"], 0, output)
        self.assertTrue(os.path.isfile(marker))
        self.assertEqual({key: self.installed()[IDENTIFIER][key] for key in ("version", "complete")},
                         {"version": "1.0", "complete": True})

        status, output, recap = play(first)
        self.assertEqual((status, recap["changed"], recap["failed"]), (0, 0, 0), output)
        status, output, recap = play(first, check=True)
        self.assertEqual((status, recap["changed"], recap["failed"]), (0, 0, 0), output)

        second = self.versioned("2.0")
        report = os.path.join(self.scratch, "stage", "report.json")
        before = os.stat(report).st_mtime_ns
        status, output, recap = play(second, check=True)
        self.assertEqual((status, recap["failed"]), (0, 0), output)
        self.assertGreater(recap["changed"], 0, output)
        self.assertIn(f"Would upgrade {IDENTIFIER} on localhost from 1.0 to 2.0", output)
        self.assertEqual(self.installed()[IDENTIFIER]["version"], "1.0")
        self.assertEqual(os.stat(report).st_mtime_ns, before, "check mode ran the installer")

        status, output, recap = play(second)
        self.assertEqual((status, recap["failed"]), (0, 0), output)
        self.assertEqual(self.task_outcome(output, "Run the installer unattended"), "changed")
        self.assertEqual(self.installed()[IDENTIFIER]["version"], "2.0")
        status, output, recap = play(second)
        self.assertEqual((status, recap["changed"], recap["failed"]), (0, 0, 0), output)

    @unittest.skipUnless(keeps_receipts(), "this foyer keeps no receipts (foyer --list-installed --json)")
    def test_absent_removes_what_the_receipt_lists_and_names_what_it_kept(self):
        marker = os.path.join(self.prefix, "share", "app", "installed.txt")
        bundle = self.versioned("1.0")
        play = lambda check=False, **more: self.play({"PREFIX": self.prefix}, check=check, foyer_install_bundle=bundle,
                                                     foyer_install_command=None, foyer_install_creates=None, **more)
        status, output, recap = play()
        self.assertEqual((status, recap["failed"]), (0, 0), output)
        receipt = os.path.join(self.data, "foyer", "receipts", IDENTIFIER + ".json")
        self.assertTrue(os.path.isfile(receipt))

        status, output, recap = play(check=True, foyer_install_state="absent")
        self.assertEqual((status, recap["failed"]), (0, 0), output)
        self.assertGreater(recap["changed"], 0, output)
        self.assertIn(f"Would remove {IDENTIFIER} 1.0 from localhost", output)
        self.assertTrue(os.path.isfile(marker))
        self.assertTrue(os.path.isfile(receipt))

        # A file changed since it was installed stays, and the play says so.
        with open(marker, "a") as file:
            file.write("edited\n")
        status, output, recap = play(foyer_install_state="absent")
        self.assertNotEqual(status, 0, output)
        self.assertEqual(recap["failed"], 1, output)
        self.assertIn(f"Removing {IDENTIFIER} from localhost ended with status 1:", output)
        self.assertIn(f"Kept {marker}: changed since it was installed", output)
        self.assertTrue(os.path.isfile(marker))

        status, output, recap = play(foyer_install_state="absent", foyer_install_force=True)
        self.assertEqual((status, recap["failed"]), (0, 0), output)
        self.assertEqual(self.task_outcome(output, "Remove what the receipt lists"), "changed")
        self.assertFalse(os.path.exists(marker))
        self.assertFalse(os.path.exists(receipt))
        self.assertNotIn(IDENTIFIER, self.installed())

        # Nothing of it is installed any more: that is what was asked for.
        for check in (True, False):
            with self.subTest(check=check):
                status, output, recap = play(check=check, foyer_install_state="absent")
                self.assertEqual((status, recap["changed"], recap["failed"]), (0, 0, 0), output)

    @unittest.skipUnless(keeps_receipts(), "this foyer keeps no receipts (foyer --list-installed --json)")
    def test_a_run_by_url_is_installed_once_by_its_receipt(self):
        run = built["Known.run"]
        with open(run, "rb") as file:
            served = {"/Known.run": file.read()}
        with harness.http_server(served) as base:
            for attempt in ("first", "second"):
                with self.subTest(attempt):
                    status, output, recap = self.play(
                        {"PREFIX": self.prefix}, foyer_install_bundle=None, foyer_install_command=None,
                        foyer_install_creates=None, foyer_install_run_url=base + "/Known.run",
                        foyer_install_run_checksum=sha256(run))
                    self.assertEqual((status, recap["failed"]), (0, 0), output)
                    self.assertEqual(recap["changed"] > 0, attempt == "first", output)
        self.assertEqual({key: self.installed()[IDENTIFIER][key] for key in ("name", "version", "complete")},
                         {"name": "Known", "version": "3.1", "complete": True})
