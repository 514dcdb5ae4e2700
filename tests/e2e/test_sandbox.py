"""Whether the pages' web process runs in WebKit's bubblewrap sandbox, as the shell sees it: one
log line for a web process without it, none for one inside it."""

import os
import shutil
import signal
import unittest

import foyer_harness as harness

setUpModule = harness.setUpModule
tearDownModule = harness.tearDownModule

UNSANDBOXED_LINE = ("The pages' web process runs without its sandbox: it shares the shell's mount namespace, "
                    "so it can reach every file the shell can")
PROBE_FAILED_LINE = "The page sandbox is unavailable on this system; pages run without it"
# WebKit starts no bubblewrap where it finds these, whatever the shell asks for.
CONTAINER_MARKS = ("/.dockerenv", "/.flatpak-info")


def root_without_container_marks():
    """bwrap arguments for this machine's root as it is, but for the marks of a container."""
    arguments = []
    for name in sorted(os.listdir("/")):
        path = "/" + name
        if path in CONTAINER_MARKS:
            continue
        if os.path.islink(path):
            arguments += ["--symlink", os.readlink(path), path]
        elif os.path.isdir(path):
            arguments += ["--dev-bind", path, path]
        else:
            arguments += ["--ro-bind", path, path]
    return arguments


def mount_namespace(pid):
    return os.stat(f"/proc/{pid}/ns/mnt").st_ino


def processes_named(shell, name):
    """The shell's processes whose command (as the kernel keeps it, 15 characters) is `name`'s:
    a bubblewrap that starts a web process has the web process's name only in its arguments."""
    found = []
    for pid in harness.process_group_members(shell.group):
        try:
            with open(f"/proc/{pid}/comm") as command:
                if command.read().strip() == name[:15]:
                    found.append(pid)
        except OSError:
            pass
    return found


class SandboxTestCase(harness.ShellTestCase):
    def launch_page(self, environment=None):
        """A shell under bubblewrap on a root without the marks of a container, on one page that
        stays open; gives the shell once the page has run."""
        if not shutil.which("bwrap"):
            self.skipTest("needs bubblewrap")
        bundle = self.make_bundle()
        bundle.add_archive("Extensions/Only.zip", "Only",
                           harness.page("Only", harness.reporting_script({}, "", quits=False)))
        bundle.write_preferences({"Extensions": [{"Name": "Only", "URL": "Extensions/Only.zip"}]})
        shell = self.launch([*root_without_container_marks(), "--", harness.FOYER_BINARY, bundle.path],
                            executable="bwrap", environment=environment)
        shell.wait_for_line("script done")
        if PROBE_FAILED_LINE in shell.lines:
            self.skipTest("bubblewrap cannot make WebKit's sandbox here")
        return shell

    def namespaces(self, shell):
        """The mount namespaces of the shell's web processes, and the shell's own."""
        web = {mount_namespace(pid) for pid in processes_named(shell, "WebKitWebProcess")}
        (own,) = processes_named(shell, os.path.basename(harness.FOYER_BINARY))
        self.assertTrue(web, "a web process runs")
        return web, mount_namespace(own), own

    def quit(self, shell, own):
        os.kill(own, signal.SIGTERM)
        shell.wait_exit()

    def test_sandboxed_web_process_is_not_reported(self):
        shell = self.launch_page()
        web, own_namespace, own = self.namespaces(shell)
        self.assertNotIn(own_namespace, web, "the web process has a mount namespace of its own")
        self.quit(shell, own)
        self.assertNotIn(UNSANDBOXED_LINE, shell.lines)

    def test_unsandboxed_web_process_is_reported_once(self):
        shell = self.launch_page({"WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS": "1"})
        shell.wait_for_line(UNSANDBOXED_LINE)
        web, own_namespace, own = self.namespaces(shell)
        self.assertEqual(web, {own_namespace}, "the web process shares the shell's mount namespace")
        self.quit(shell, own)
        self.assertEqual(shell.lines.count(UNSANDBOXED_LINE), 1, shell.log_text())


if __name__ == "__main__":
    unittest.main()
