"""make-bundle --single-file: one self-extracting file (makeself) holding a bundle with its shell.
Run, it checks the libraries the shell needs before it unpacks anything, runs the installer from
a private folder where programs may run, with the arguments it was given, from the folder it was
started in, keeps the installer's log out of the terminal, and exits with the installer's status.
A machine without the libraries is a bubblewrap sandbox whose library folder lacks some and whose
loader cache is empty; its /etc/os-release is each kind of distribution in turn."""

import io
import os
import plistlib
import re
import shutil
import signal
import stat
import subprocess
import tarfile
import tempfile
import unittest

import foyer_harness as harness

MAKE_BUNDLE = os.path.join(harness.REPOSITORY, "scripts", "make-bundle")
LIBRARY_FOLDER = "/usr/lib/x86_64-linux-gnu"
WEBKIT = ("libwebkit2gtk-4.1.so", "libjavascriptcoregtk-4.1.so")
ARCHIVE = ("libarchive.so",)
TITLE = "Single File"

PAGE = harness.page("Welcome", """
document.addEventListener("keydown", event => { if (event.key === "q") installer.quit(); });
""")

built = {}


def setUpModule():
    harness.setUpModule()
    if not shutil.which("makeself"):
        harness.tearDownModule()
        raise unittest.SkipTest("makeself is not installed")
    # One file for the module: packing the shell takes a few seconds.
    directory = tempfile.mkdtemp(prefix="single-file-", dir=harness.scratch_base())
    built["directory"] = directory
    os.makedirs(os.path.join(directory, "pages", "Welcome"))
    with open(os.path.join(directory, "pages", "Welcome", "index.html"), "w") as file:
        file.write(PAGE)
    with open(os.path.join(directory, "InstallerPreferences.plist"), "wb") as file:
        plistlib.dump({"Extensions": [{"Name": "Welcome"}]}, file)
    result = subprocess.run([MAKE_BUNDLE, "--name", TITLE, "--shell", harness.FOYER_BINARY, "--single-file",
                             "Installer.run", "pages", "InstallerPreferences.plist"],
                            cwd=directory, capture_output=True, text=True)
    if result.returncode != 0:
        harness.tearDownModule()
        raise AssertionError(f"make-bundle failed: {result.stderr}")
    built["run"] = os.path.join(directory, "Installer.run")
    built["output"] = result.stdout


def tearDownModule():
    shutil.rmtree(built.get("directory", ""), ignore_errors=True)
    harness.tearDownModule()


def read_text(path):
    with open(path) as file:
        return file.read()


def sandbox_without(scratch, hidden):
    """bwrap arguments for this machine with the libraries whose names start with `hidden` gone:
    the real library folder is bound at /mnt/lib and the usual one holds links to all of it but those."""
    links = os.path.join(scratch, "lib")
    os.mkdir(links)
    for name in os.listdir(LIBRARY_FOLDER):
        if not name.startswith(hidden):
            os.symlink(os.path.join("/mnt/lib", name), os.path.join(links, name))
    empty = os.path.join(scratch, "ld.so.cache")
    open(empty, "w").close()
    return ["bwrap", "--dev-bind", "/", "/", "--tmpfs", "/mnt", "--ro-bind", LIBRARY_FOLDER, "/mnt/lib",
            "--ro-bind", links, LIBRARY_FOLDER, "--ro-bind", empty, "/etc/ld.so.cache"]


class SingleFile(harness.ShellTestCase):
    def setUp(self):
        super().setUp()
        self.tmp = os.path.join(self.scratch, "tmp")
        os.mkdir(self.tmp)
        # The logs of every run go to the test's own cache folder.
        self.cache = os.path.join(self.scratch, "cache")
        self.logs = os.path.join(self.cache, "foyer", "logs")

    def environment(self, extra=None):
        return {"TMPDIR": self.tmp, "XDG_CACHE_HOME": self.cache, **(extra or {})}

    def run_file(self, arguments, environment=None, command_prefix=()):
        return subprocess.run([*command_prefix, built["run"], *arguments],
                              env=harness.shell_environment(self.environment(environment)),
                              capture_output=True, text=True, timeout=harness.EXIT_TIMEOUT)

    def test_make_bundle_names_what_the_file_needs_and_keeps_the_debug_information_beside_it(self):
        self.assertIn("make-bundle: Installer.run: needs ", built["output"])
        needed = built["output"].split("needs ", 1)[1].splitlines()[0].split(", ")
        # What the shell opens at run time is checked too; what travels with it is not.
        self.assertIn("libwebkit2gtk-4.1.so.0", needed)
        self.assertIn("libarchive.so.13", needed)
        self.assertFalse([name for name in needed if name.startswith("libplist")], needed)
        self.assertEqual(sorted(os.listdir(built["directory"])),
                         ["Installer.debug", "Installer.run", "InstallerPreferences.plist", "pages"])
        debug = os.path.join(built["directory"], "Installer.debug")
        for name in ("foyer.debug", "lib/foyer/foyer-diskimage.debug", "lib/foyer/libfoyerwebextension.so.debug"):
            with self.subTest(name):
                sections = subprocess.run(["readelf", "-S", os.path.join(debug, name)], capture_output=True,
                                          text=True, check=True).stdout
                self.assertIn(".debug_info", sections)

    def test_the_unpacked_shell_is_stripped_and_finds_the_libraries_that_travel_with_it(self):
        # The payload is the file's last bytes, a compressed tar; the header says how many.
        with open(built["run"], "rb") as file:
            data = file.read()
        size = int(re.search(rb'\ntotalsize="(\d+)"', data).group(1))
        unpacked = os.path.join(self.scratch, "unpacked")
        with tarfile.open(fileobj=io.BytesIO(data[-size:]), mode="r:gz") as payload:
            payload.extractall(unpacked)
        linux = os.path.join(unpacked, "Installer.app", "Contents", "Linux")
        self.assertTrue(os.path.isfile(os.path.join(linux, "lib", "foyer", "libplist-2.0.so.3.LICENSE")))
        for name in ("foyer", "lib/foyer/foyer-diskimage"):
            with self.subTest(name):
                path = os.path.join(linux, name)
                sections = subprocess.run(["readelf", "-S", path], capture_output=True, text=True, check=True).stdout
                self.assertNotIn(".debug_info", sections)
                # Resolved as the loader would on a machine without the system's libplist.
                loaded = subprocess.run(["ldd", path], capture_output=True, text=True, check=True).stdout
                plist = [line for line in loaded.splitlines() if "libplist" in line]
                self.assertEqual(len(plist), 1, loaded)
                self.assertIn(os.path.join(linux, "lib", "foyer", "libplist-2.0.so.3"), plist[0])

    def test_it_runs_the_installer_from_a_private_folder_with_its_arguments(self):
        # --log with a relative path: the argument reaches the shell and means the user's folder.
        shell = self.launch(["--verbose", "--log", "install.log"], executable=built["run"], cwd=self.scratch,
                            environment=self.environment())
        window = harness.find_window(TITLE, shell)
        shell.wait_for_line("Welcome pluginShow")
        unpacked = os.listdir(self.tmp)
        self.assertEqual(len(unpacked), 1, unpacked)
        folder = os.path.join(self.tmp, unpacked[0])
        self.assertEqual(stat.S_IMODE(os.stat(folder).st_mode), 0o700, "no one else may change the installer")
        self.assertIn("Installer.app", os.listdir(folder))
        # makeself's own umask is not the installer's: what it installs gets the user's.
        user_umask = os.umask(0o022)
        os.umask(user_umask)
        with open(f"/proc/{self.running_shell(shell)}/status") as status:
            self.assertIn(f"Umask:\t{user_umask:04o}\n", status.read())
        harness.press_key(window, "q")
        self.assertEqual(shell.wait_exit(), 0)
        with open(os.path.join(self.scratch, "install.log")) as log:
            self.assertIn("Welcome pluginShow", log.read())
        self.assertEqual(os.listdir(self.tmp), [], "what was unpacked is removed")
        self.assertEqual(os.listdir(self.logs), [], "the user's own log file took the lines")

    def running_shell(self, shell):
        shells = [pid for pid in harness.process_group_members(shell.group)
                  if os.path.basename(os.readlink(f"/proc/{pid}/exe")) == "foyer"]
        self.assertEqual(len(shells), 1, shells)
        return shells[0]

    def test_the_terminal_of_a_run_shows_no_internal_line_and_the_log_keeps_them(self):
        shell = self.launch([], executable=built["run"], cwd=self.scratch, environment=self.environment())
        window = harness.find_window(TITLE, shell)
        harness.wait_until(lambda: os.path.isdir(self.logs) and os.listdir(self.logs))
        log = os.path.join(self.logs, os.listdir(self.logs)[0])
        self.assertRegex(os.path.basename(log), r"^Installer-\d{8}-\d{6}\.log$")
        harness.wait_until(lambda: "Welcome pluginShow" in read_text(log))
        harness.press_key(window, "q")
        self.assertEqual(shell.wait_exit(), 0)
        self.assertEqual(shell.lines, [f"The installer's log is {log}"])
        with open(log) as file:
            self.assertIn("applicationDidFinishLaunching", file.read())
        self.assertEqual(stat.S_IMODE(os.stat(self.logs).st_mode), 0o700)

    def test_it_exits_with_the_installers_status(self):
        result = self.run_file(["--no-such-option"])
        self.assertEqual(result.returncode, 2, result.stderr)
        self.assertIn("foyer: unknown option --no-such-option", result.stderr.splitlines())
        self.assertEqual(os.listdir(self.tmp), [])
        # --version is the shell's own, untouched.
        result = self.run_file(["--version"])
        self.assertEqual((result.returncode, result.stdout), (0, "foyer 0.1.0\n"), result.stderr)

    def test_its_help_is_its_own_and_unpacks_nothing(self):
        result = self.run_file(["--help"])
        self.assertEqual(result.returncode, 0, result.stderr)
        text = result.stdout
        self.assertTrue(text.startswith(f"Usage: Installer.run [OPTION]...\nInstalls {TITLE}.\n"), text)
        # Where it unpacks and where its log goes, as this user's run would have them.
        self.assertIn("$TMPDIR (else /tmp), $XDG_RUNTIME_DIR\nand ~/.cache", text)
        self.assertIn(f"The installer's log goes to\n{self.logs}.", text)
        for option in ("--unattended", "--answers FILE", "--timeout TIME", "--report FILE", "--log FILE",
                       "--version", "--verbose", "--help"):
            self.assertRegex(text, rf"\n  {re.escape(option)} ", option)
        # Nothing of the shell's own usage, whose options (--dev, a bundle argument) are not the file's.
        for shell_own in ("Usage: foyer", "BUNDLE", "--dev", "--check-keys", "--quiet"):
            self.assertNotIn(shell_own, text)
        self.assertEqual(os.listdir(self.tmp), [], "nothing unpacked")
        self.assertFalse(os.path.exists(self.logs), "no log begun")
        # Beside another argument it is the installer's, which names what is wrong.
        result = self.run_file(["--help", "--unattended"])
        self.assertEqual(result.returncode, 2, result.stderr)
        self.assertIn("foyer: --help is given twice, without its value, or with arguments it does not take",
                      result.stderr.splitlines())

    def test_a_damaged_file_runs_nothing_and_leaves_nothing(self):
        damaged = os.path.join(self.scratch, "Damaged.run")
        shutil.copy2(built["run"], damaged)
        with open(damaged, "r+b") as file:
            file.seek(-1000, os.SEEK_END)
            byte = file.read(1)
            file.seek(-1000, os.SEEK_END)
            file.write(bytes([byte[0] ^ 0xFF]))
        result = subprocess.run([damaged, "--version"], env=harness.shell_environment(self.environment()),
                                capture_output=True, text=True, timeout=harness.EXIT_TIMEOUT)
        self.assertEqual(result.returncode, 2)
        self.assertIn("Error in SHA256 checksums", result.stderr)
        self.assertNotIn("foyer", result.stdout)
        self.assertEqual(os.listdir(self.tmp), [])

    # -----------------------------------------------------------------------------------------
    # Signals: the installer ends first, then its folder goes; a killed run's folder goes later

    def unpacked_folders(self):
        return sorted(os.listdir(self.tmp))

    def test_a_signal_to_the_file_or_its_group_ends_the_installer_before_its_folder_goes(self):
        cases = [
            # signal, sent to the whole process group (as a terminal or a session manager does)
            (signal.SIGTERM, True),
            (signal.SIGHUP, True),
            (signal.SIGINT, True),
            (signal.SIGTERM, False),
        ]
        for number, to_group in cases:
            with self.subTest(signal=number.name, to_group=to_group):
                shell = self.launch(["--verbose"], executable=built["run"], cwd=self.scratch,
                                    environment=self.environment())
                shell.wait_for_line("Welcome pluginShow")
                folder = os.path.join(self.tmp, self.unpacked_folders()[0])
                shells = [self.running_shell(shell)]
                if to_group:
                    os.killpg(shell.group, number)
                else:
                    os.kill(shell.process.pid, number)
                self.assertEqual(shell.wait_exit(), 128 + number, "the installer ended as a signal ends it")
                self.assertFalse(os.path.exists(f"/proc/{shells[0]}"), "the shell has ended")
                self.assertFalse(os.path.exists(folder))
                self.assertEqual(self.unpacked_folders(), [])

    def test_the_folder_of_a_killed_run_is_removed_by_the_next_but_not_one_in_use(self):
        killed = self.launch(["--verbose"], executable=built["run"], cwd=self.scratch, environment=self.environment())
        killed.wait_for_line("Welcome pluginShow")
        os.killpg(killed.group, signal.SIGKILL)
        killed.process.wait()
        harness.wait_until(lambda: not harness.process_group_members(killed.group))
        left = self.unpacked_folders()
        self.assertEqual(len(left), 1, "nothing could remove it")
        running = self.launch(["--verbose"], executable=built["run"], cwd=self.scratch, environment=self.environment())
        running.wait_for_line("Welcome pluginShow")
        in_use = [name for name in self.unpacked_folders() if name not in left]
        self.assertEqual(len(in_use), 1)
        result = self.run_file(["--version"])
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(self.unpacked_folders(), in_use, "the killed run's folder went, the running one's stayed")
        os.killpg(running.group, signal.SIGTERM)
        self.assertEqual(running.wait_exit(), 143)
        self.assertEqual(self.unpacked_folders(), [])

    # -----------------------------------------------------------------------------------------
    # Where it may unpack: a noexec /tmp

    def run_with_noexec(self, noexec, environment, arguments=("--version",)):
        if os.geteuid() != 0 or not shutil.which("unshare"):
            self.skipTest("mounting a noexec file system needs root and unshare")
        mounts = " && ".join(f"mount -t tmpfs -o noexec,mode=1777 tmpfs '{folder}'" for folder in noexec)
        prefix = ["unshare", "--mount", "--propagation", "private", "sh", "-c", f"{mounts} && exec \"$@\"", "sh"]
        # No display: its message would show in a dialog as well.
        result = self.run_file(list(arguments), {"DISPLAY": "", **environment}, prefix)
        if "unshare:" in result.stderr or "mount:" in result.stderr:
            self.skipTest(f"cannot mount here: {result.stderr.strip()}")
        return result

    def test_a_noexec_tmp_falls_back_to_a_folder_where_programs_run_or_says_why(self):
        runtime = os.path.join(self.scratch, "runtime")
        os.mkdir(runtime, 0o700)
        result = self.run_with_noexec([self.tmp], {"XDG_RUNTIME_DIR": runtime})
        self.assertEqual((result.returncode, result.stdout), (0, "foyer 0.1.0\n"), result.stderr)
        self.assertEqual(os.listdir(runtime), [], "it unpacked there and removed what it unpacked")

        # Nowhere to go: every place is noexec, or not there.
        result = self.run_with_noexec([self.tmp, runtime, self.cache], {"XDG_RUNTIME_DIR": runtime})
        self.assertEqual(result.returncode, 1, result.stderr)
        lines = result.stderr.splitlines()
        self.assertEqual(lines[0], "This installer cannot start: none of the folders it may unpack to lets "
                                   "programs run in it")
        self.assertEqual(lines[1], f"({self.tmp}, {runtime}, {self.cache}: each is missing, read-only or "
                                   "mounted noexec).")
        self.assertIn("TMPDIR=", lines[3])
        self.assertEqual(result.stdout, "")

    # -----------------------------------------------------------------------------------------
    # Missing libraries

    def run_without(self, hidden, os_release, arguments=("--version",), environment=None, sandbox_arguments=()):
        if not shutil.which("bwrap") or not os.path.isdir(LIBRARY_FOLDER):
            self.skipTest("needs bubblewrap and a Debian x86-64 library folder")
        sandbox = os.path.join(self.scratch, f"sandbox{len(os.listdir(self.scratch))}")
        os.mkdir(sandbox)
        release = os.path.join(sandbox, "os-release")
        with open(release, "w") as file:
            file.write(os_release)
        # Bound where the file really is: bubblewrap mounts on no link.
        command = [*sandbox_without(sandbox, hidden), "--ro-bind", release, os.path.realpath("/etc/os-release"),
                   *sandbox_arguments,
                   built["run"], *arguments]
        # No display: a run without a terminal would show its message in a dialog too.
        env = harness.shell_environment(self.environment({"DISPLAY": "", **(environment or {})}))
        result = subprocess.run(command, env=env, capture_output=True, text=True, timeout=harness.EXIT_TIMEOUT)
        if "bwrap:" in result.stderr:
            self.skipTest(f"bubblewrap cannot make the sandbox here: {result.stderr.strip()}")
        return result

    def told_lines(self, result):
        """The message's lines, the one naming its log taken off and checked."""
        lines = result.stderr.splitlines()
        logs = os.listdir(self.logs)
        self.assertEqual(len(logs), 1, logs)
        log = os.path.join(self.logs, logs[0])
        self.assertEqual(lines[-1], f"This message is also in {log}.")
        with open(log) as file:
            self.assertEqual(file.read().splitlines(), lines[:-1])
        shutil.rmtree(self.logs)
        return lines[:-1]

    def test_missing_libraries_are_named_with_the_packages_of_the_release(self):
        bookworm = "apt install libwebkit2gtk-4.1-0 libjavascriptcoregtk-4.1-0 libarchive13"
        trixie = "apt install libwebkit2gtk-4.1-0 libjavascriptcoregtk-4.1-0 libarchive13t64"
        cases = [
            # os-release, the command it prints (None: the sonames alone)
            ('ID=debian\nVERSION_ID="12"\nVERSION_CODENAME=bookworm\n', bookworm),
            ('ID=debian\nVERSION_ID="13"\nVERSION_CODENAME=trixie\n', trixie),
            ('ID=debian\nVERSION_ID="13"\n', trixie),
            ('ID=debian\nVERSION_CODENAME=forky\n', None),
            ("ID=ubuntu\nID_LIKE=debian\nVERSION_ID=\"24.04\"\n", None),
            ("ID=fedora\n", None),
            ("", None),
        ]
        for os_release, command in cases:
            with self.subTest(os_release.splitlines()[:1]):
                result = self.run_without(WEBKIT + ARCHIVE, os_release)
                self.assertEqual(result.returncode, 1, result.stderr)
                lines = self.told_lines(result)
                self.assertEqual(lines[:4], ["This installer needs libraries that are not installed:",
                                             "  libwebkit2gtk-4.1.so.0", "  libjavascriptcoregtk-4.1.so.0",
                                             "  libarchive.so.13"])
                if command:
                    # The tests run as root: no sudo in front.
                    self.assertEqual(lines[4:], ["Install them with:", "  " + command])
                else:
                    self.assertEqual(lines[4:], ["Install the packages of your distribution that hold them."])
                self.assertEqual(result.stdout, "", "the installer did not run")
                self.assertEqual(os.listdir(self.tmp), [], "nothing was unpacked")

    def test_libarchive_alone_is_named_when_it_alone_is_missing(self):
        result = self.run_without(ARCHIVE, 'ID=debian\nVERSION_CODENAME=bookworm\n')
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertEqual(self.told_lines(result), ["This installer needs libraries that are not installed:",
                                                   "  libarchive.so.13", "Install them with:",
                                                   "  apt install libarchive13"])

    def test_the_command_says_sudo_only_where_there_is_sudo(self):
        if os.geteuid() != 0:
            self.skipTest("runs the file as another user in the sandbox")
        ordinary = ["--unshare-user", "--uid", "1000", "--gid", "1000"]
        sudo = shutil.which("sudo")
        no_sudo = ["--ro-bind", "/dev/null", sudo] if sudo else []
        cases = [
            # bwrap arguments, the two lines of the command
            (ordinary + no_sudo, ["Install them as root:", "  apt install libarchive13"]),
        ]
        if sudo:
            cases.append((ordinary, ["Install them with:", "  sudo apt install libarchive13"]))
        os.chmod(self.scratch, 0o755)
        for sandbox_arguments, expected in cases:
            with self.subTest(expected[0]):
                # Writable for the ordinary user too: its log goes there.
                os.makedirs(self.cache, exist_ok=True)
                os.chmod(self.cache, 0o777)
                os.chmod(self.tmp, 0o777)
                result = self.run_without(ARCHIVE, 'ID=debian\nVERSION_CODENAME=bookworm\n',
                                          sandbox_arguments=sandbox_arguments)
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertEqual(self.told_lines(result)[2:], expected)

    def test_without_a_terminal_the_message_also_shows_in_a_dialog(self):
        result = self.run_without(ARCHIVE, 'ID=debian\nVERSION_CODENAME=bookworm\n',
                                  environment={"DISPLAY": harness.shell_environment()["DISPLAY"]})
        self.assertEqual(result.returncode, 1, result.stderr)
        self.told_lines(result)
        if not shutil.which("xmessage"):
            self.skipTest("no dialog tool is installed")
        # Titled as the installer, as the file manager's user knows it.
        window = harness.find_window(TITLE)
        self.assertEqual(harness.xdotool("windowkill", window)[0], 0)

    def test_libraries_on_the_library_path_are_found_as_the_loader_finds_them(self):
        result = self.run_without(WEBKIT, "ID=debian\n", environment={"LD_LIBRARY_PATH": "/nowhere:/mnt/lib"})
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertTrue(result.stdout.startswith("foyer "), result.stdout)


if __name__ == "__main__":
    unittest.main()
