"""make-bundle --single-file: one self-extracting file (makeself) holding a bundle with its shell.
Run, it checks the libraries the shell needs before it unpacks anything, runs the installer from
a private temporary folder with the arguments it was given, from the folder it was started in,
and exits with the installer's status. A machine without the libraries is a bubblewrap sandbox
whose library folder lacks WebKitGTK's and whose loader cache is empty; its /etc/os-release is
each kind of distribution in turn."""

import os
import plistlib
import shutil
import stat
import subprocess
import tempfile
import unittest

import foyer_harness as harness

MAKE_BUNDLE = os.path.join(harness.REPOSITORY, "scripts", "make-bundle")
LIBRARY_FOLDER = "/usr/lib/x86_64-linux-gnu"
HIDDEN = ("libwebkit2gtk-4.1.so", "libjavascriptcoregtk-4.1.so")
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


def sandbox_without_webkit(scratch):
    """bwrap arguments for this machine with WebKitGTK's libraries gone: the real library folder
    is bound at /mnt/lib and the usual one holds links to all of it but those."""
    links = os.path.join(scratch, "lib")
    os.mkdir(links)
    for name in os.listdir(LIBRARY_FOLDER):
        if not name.startswith(HIDDEN):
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

    def test_make_bundle_names_what_the_file_needs_and_keeps_no_bundle_it_was_not_asked_for(self):
        self.assertIn("make-bundle: Installer.run: needs ", built["output"])
        self.assertIn("libwebkit2gtk-4.1.so.0", built["output"])
        self.assertEqual(sorted(os.listdir(built["directory"])), ["Installer.run", "InstallerPreferences.plist", "pages"])

    def test_it_runs_the_installer_from_a_private_folder_with_its_arguments(self):
        # --log with a relative path: the argument reaches the shell and means the user's folder.
        shell = self.launch(["--log", "install.log"], executable=built["run"], cwd=self.scratch,
                            environment={"TMPDIR": self.tmp})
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
        shells = [pid for pid in harness.process_group_members(shell.group)
                  if os.path.basename(os.readlink(f"/proc/{pid}/exe")) == "foyer"]
        with open(f"/proc/{shells[0]}/status") as status:
            self.assertIn(f"Umask:\t{user_umask:04o}\n", status.read())
        harness.press_key(window, "q")
        self.assertEqual(shell.wait_exit(), 0)
        with open(os.path.join(self.scratch, "install.log")) as log:
            self.assertIn("Welcome pluginShow", log.read())
        self.assertEqual(os.listdir(self.tmp), [], "what was unpacked is removed")

    def test_it_exits_with_the_installers_status(self):
        result = subprocess.run([built["run"], "--no-such-option"], env=harness.shell_environment({"TMPDIR": self.tmp}),
                                capture_output=True, text=True, timeout=harness.EXIT_TIMEOUT)
        self.assertEqual(result.returncode, 2, result.stderr)
        self.assertIn("Usage: foyer BUNDLE", result.stderr)
        self.assertEqual(os.listdir(self.tmp), [])

    def test_a_damaged_file_runs_nothing_and_leaves_nothing(self):
        damaged = os.path.join(self.scratch, "Damaged.run")
        shutil.copy2(built["run"], damaged)
        with open(damaged, "r+b") as file:
            file.seek(-1000, os.SEEK_END)
            byte = file.read(1)
            file.seek(-1000, os.SEEK_END)
            file.write(bytes([byte[0] ^ 0xFF]))
        result = subprocess.run([damaged, "--version"], env=harness.shell_environment({"TMPDIR": self.tmp}),
                                capture_output=True, text=True, timeout=harness.EXIT_TIMEOUT)
        self.assertEqual(result.returncode, 2)
        self.assertIn("Error in SHA256 checksums", result.stderr)
        self.assertNotIn("foyer", result.stdout)
        self.assertEqual(os.listdir(self.tmp), [])

    def run_without_webkit(self, os_release, arguments=(), environment=None):
        if not shutil.which("bwrap") or not os.path.isdir(LIBRARY_FOLDER):
            self.skipTest("needs bubblewrap and a Debian x86-64 library folder")
        sandbox = os.path.join(self.scratch, f"sandbox{len(os.listdir(self.scratch))}")
        os.mkdir(sandbox)
        release = os.path.join(sandbox, "os-release")
        with open(release, "w") as file:
            file.write(os_release)
        command = sandbox_without_webkit(sandbox) + ["--ro-bind", release, "/etc/os-release", built["run"], *arguments]
        env = harness.shell_environment({"TMPDIR": self.tmp, **(environment or {})})
        result = subprocess.run(command, env=env, capture_output=True, text=True, timeout=harness.EXIT_TIMEOUT)
        if "bwrap:" in result.stderr:
            self.skipTest(f"bubblewrap cannot make the sandbox here: {result.stderr.strip()}")
        return result

    def test_missing_libraries_are_named_with_the_distributions_install_command(self):
        sudo = "" if os.geteuid() == 0 else "sudo "
        cases = [
            # os-release, the command it prints
            ("ID=debian\nVERSION_ID=\"12\"\n", f"{sudo}apt install libwebkit2gtk-4.1-0 libjavascriptcoregtk-4.1-0"),
            ("ID=ubuntu\nID_LIKE=debian\n", f"{sudo}apt install libwebkit2gtk-4.1-0 libjavascriptcoregtk-4.1-0"),
            ("ID=fedora\n", f"{sudo}dnf install webkit2gtk4.1 javascriptcoregtk4.1"),
            ("ID=\"opensuse-tumbleweed\"\nID_LIKE=\"opensuse suse\"\n",
             f"{sudo}zypper install libwebkit2gtk-4_1-0 libjavascriptcoregtk-4_1-0"),
            ("ID=arch\n", f"{sudo}pacman -S webkit2gtk-4.1"),
            ("ID=plan9\n", None),
        ]
        for os_release, command in cases:
            with self.subTest(os_release.splitlines()[0]):
                result = self.run_without_webkit(os_release, ["--version"])
                self.assertEqual(result.returncode, 1, result.stderr)
                lines = result.stderr.splitlines()
                self.assertEqual(lines[:3], ["This installer needs libraries that are not installed:",
                                             "  libwebkit2gtk-4.1.so.0", "  libjavascriptcoregtk-4.1.so.0"])
                if command:
                    self.assertEqual(lines[3:], ["Install them with:", "  " + command])
                else:
                    self.assertEqual(lines[3:], ["Install the packages of your distribution that hold them."])
                self.assertEqual(result.stdout, "", "the installer did not run")
                self.assertEqual(os.listdir(self.tmp), [], "nothing was unpacked")

    def test_libraries_on_the_library_path_are_found_as_the_loader_finds_them(self):
        result = self.run_without_webkit("ID=debian\n", ["--version"], {"LD_LIBRARY_PATH": "/nowhere:/mnt/lib"})
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertTrue(result.stdout.startswith("foyer "), result.stdout)


if __name__ == "__main__":
    unittest.main()
