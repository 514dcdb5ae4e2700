"""The Ansible example (examples/ansible): its role runs a bundle unattended on this machine with
`ansible-playbook -i localhost, -c local`, into a scratch prefix. The first play installs and
reports changes, the second finds the installed marker and changes nothing; an installer that
fails fails the play with the reason its page gave, and so does one that quits with 0 but makes
no marker."""

import json
import os
import re
import shutil
import subprocess
import sys
import unittest

import foyer_harness as harness

setUpModule = harness.setUpModule
tearDownModule = harness.tearDownModule

EXAMPLE = os.path.join(harness.REPOSITORY, "examples", "ansible")
PLAY_TIME_LIMIT = 300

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
        os.mkdir(self.home)

    def play(self, answers_environment):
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
            "foyer_install_environment": {"NO_AT_BRIDGE": "1"},
        }
        with open(os.path.join(self.scratch, "variables.json"), "w") as file:
            json.dump(variables, file)
        environment = harness.shell_environment({
            # A host reached by Ansible has no desktop: the shell brings its own display.
            "DISPLAY": None, "XAUTHORITY": None,
            "HOME": self.home, "LC_ALL": "C.UTF-8", "ANSIBLE_NOCOLOR": "1",
            "ANSIBLE_LOCAL_TEMP": os.path.join(self.scratch, "ansible-local"),
            "ANSIBLE_REMOTE_TEMP": os.path.join(self.scratch, "ansible-remote"),
            "ANSIBLE_PYTHON_INTERPRETER": sys.executable,
            "ANSIBLE_ROLES_PATH": os.path.join(EXAMPLE, "roles"),
        })
        process = subprocess.Popen(
            ["ansible-playbook", "-i", "localhost,", "-c", "local", "-e", "@variables.json",
             os.path.join(EXAMPLE, "playbook.yml")],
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

    def report(self):
        with open(os.path.join(self.scratch, "reports", "localhost.json")) as file:
            return json.load(file)

    def test_installs_once_then_changes_nothing(self):
        status, output, recap = self.play({"PREFIX": self.prefix})
        self.assertEqual((status, recap["failed"]), (0, 0), output)
        self.assertGreater(recap["changed"], 0, output)
        with open(os.path.join(self.prefix, "share", "app", "installed.txt")) as file:
            self.assertTrue(file.read().startswith("installed by "))
        report = self.report()
        self.assertEqual((report["status"], report["unattended"], [page["name"] for page in report["pages"]]),
                         (0, True, ["Install"]))
        self.assertEqual(report["log"], os.path.join(self.scratch, "stage", "install.log"))

        status, output, recap = self.play({"PREFIX": self.prefix})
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
