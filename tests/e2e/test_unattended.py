"""Unattended runs (foyer --unattended): no desktop, dialogs answered from an answers file or by
their defaults, pages driven by their automation scripts, a time-out for a run that stalls, the
exit status a page sets, and the JSON report. The demo installs itself this way with DISPLAY
unset, on the X server the shell starts for itself."""

import json
import os
import re
import subprocess

import foyer_harness as harness
from test_demo import RUN_DEMO, DemoTestCase

setUpModule = harness.setUpModule
tearDownModule = harness.tearDownModule

DEMO_PAGES = ["Welcome", "Licence", "Destination", "Download", "Install", "Finish"]
# What the shell sees of a machine without a desktop.
NO_DESKTOP = {"DISPLAY": None, "WAYLAND_DISPLAY": None, "XAUTHORITY": None}


class UnattendedTestCase(harness.ShellTestCase):
    def bundle_with(self, pages, automation=None):
        """A bundle of pages, each `pages[name]` its page script, with automation scripts by name."""
        bundle = self.make_bundle()
        entries = []
        for name, script in pages.items():
            bundle.add_archive(f"Extensions/{name}.zip", name, harness.page(name, script))
            entries.append({"Name": name, "URL": f"Extensions/{name}.zip"})
        bundle.write_preferences({"Extensions": entries})
        folder = os.path.join(bundle.path, "Contents", "Resources", "Unattended")
        os.makedirs(folder, exist_ok=True)
        for name, script in (automation or {}).items():
            with open(os.path.join(folder, name + ".js"), "w") as file:
                file.write(script)
        return bundle

    def answers(self, answers, name="answers.plist"):
        return harness.write_plist(os.path.join(self.scratch, name), answers)

    def run_unattended(self, bundle, *options, environment=None, answers=None, report_as=None):
        """Runs to the end; gives the shell, its exit status and its report. The report is asked
        for as `report_as` when given (relative to the scratch directory, the shell's own)."""
        report = os.path.join(self.scratch, "report.json")
        if os.path.exists(report):
            os.remove(report)
        arguments = ["--unattended", "--report", report_as or report, *options]
        if answers is not None:
            arguments += ["--answers", self.answers(answers)]
        shell = self.launch([*arguments, bundle.path if isinstance(bundle, harness.Bundle) else bundle],
                            environment=environment, cwd=self.scratch)
        status = shell.wait_exit()
        with open(report) as file:
            return shell, status, json.load(file)


class DemoUnattended(UnattendedTestCase, DemoTestCase):
    def setUp(self):
        super().setUp()
        self.start_server()

    def test_installs_into_the_answers_folder_without_a_display(self):
        prefix = os.path.join(self.scratch, "prefix")
        log = os.path.join(self.scratch, "install.log")
        answers = {"Environment": {"DEMO_INSTALL_FOLDER": prefix}}
        # Both relative: the extraction moves the working directory, not where they go.
        shell, status, report = self.run_unattended(self.bundle, "--log", "install.log", answers=answers,
                                                    environment={**NO_DESKTOP, "HOME": self.scratch,
                                                                 "XDG_DATA_HOME": self.data_home},
                                                    report_as="report.json")
        self.assertEqual(status, 0, shell.log_text())
        shell.wait_for_match(re.compile(r"^Unattended: running on the private display :\d+$"))
        target = os.path.join(prefix, "foyer-demo")
        for installed in ("bin/foyer-demo", "install-receipt.txt", "Info.plist"):
            self.assertTrue(os.path.isfile(os.path.join(target, installed)), installed)
        self.assertTrue(os.path.isfile(os.path.join(self.data_home, "applications", "org.foyer.Demo.desktop")))
        self.assertEqual([page["name"] for page in report["pages"]], DEMO_PAGES)
        self.assertEqual((report["status"], report["reason"], report["unattended"], report["log"]),
                         (0, "", True, log))
        self.assertEqual([download["outcome"] for download in report["downloads"]], ["finished"])
        self.assertEqual([(job["destination"], job["outcome"]) for job in report["jobs"]], [(prefix, "succeeded")])
        # Shown in order, each until the next came.
        for before, after in zip(report["pages"], report["pages"][1:]):
            self.assertLessEqual(before["shown"], after["shown"])
            self.assertEqual(before["hidden"], after["shown"])

    def test_an_unusable_folder_ends_with_the_pages_own_status(self):
        blocker = os.path.join(self.scratch, "a-file")
        open(blocker, "w").close()
        shell, status, report = self.run_unattended(
            self.bundle, answers={"Environment": {"DEMO_INSTALL_FOLDER": blocker}}, environment=NO_DESKTOP)
        self.assertEqual(status, 10, shell.log_text())
        self.assertEqual(report["reason"], f"Install folder {blocker}: That is a file, not a folder.")
        self.assertEqual([page["name"] for page in report["pages"]], DEMO_PAGES[:3])


class RunDemo(harness.ShellTestCase):
    def test_run_demo_installs_the_demo_unattended(self):
        if os.geteuid() != 0 and subprocess.run(["sudo", "-n", "true"], capture_output=True).returncode != 0:
            self.skipTest("install-deps needs root, and sudo asks for a password here")
        # A /tmp of its own: the demo's answers install into /tmp/foyer-demo-unattended. Its menu
        # entries go into the test's folder, not the real menu.
        shell = self.launch(["--unattended"], executable=RUN_DEMO, private_tmp=True,
                            environment={**NO_DESKTOP, "FOYER_BUILD_DIR": harness.BUILD_DIRECTORY,
                                         "XDG_DATA_HOME": os.path.join(self.scratch, "share")})
        self.assertEqual(shell.wait_exit(timeout=harness.SHELL_TIME_LIMIT), 0, shell.log_text())
        receipt = os.path.join(shell.private_tmp, "foyer-demo-unattended", "foyer-demo", "install-receipt.txt")
        self.assertTrue(os.path.isfile(receipt), shell.log_text())
        shell.wait_for_line("Demo: showing Finish")


# A page whose button asks the page's own confirm() and goes one way or the other.
ASK = """
document.body.insertAdjacentHTML("beforeend", '<button id="go">Go</button>');
document.getElementById("go").addEventListener("click", () => {
  installer.goTo(confirm("Install the extras?") ? "Extras" : "Done");
});
"""


class Paths(UnattendedTestCase):
    def setUp(self):
        super().setUp()
        self.bundle = self.bundle_with(
            {"Ask": ASK, "Extras": "", "Done": ""},
            {"Ask": 'document.getElementById("go").click();', "Extras": 'installer.goTo("Done");',
             "Done": "installer.quit();"})

    def test_a_recorded_cancel_takes_the_other_path(self):
        cases = [
            (None, ["Ask", "Extras", "Done"], "Ok", False,
             'Unattended: Ask\'s window.confirm "Confirm" has no recorded answer; answered Ok'),
            ({"Dialogs": [{"Dialog": "window.confirm", "Text": "extras", "Button": "Cancel"}]},
             ["Ask", "Done"], "Cancel", True,
             'Unattended: Ask\'s window.confirm "Confirm" answered Cancel, as recorded'),
            # Another page's answer is not this one's.
            ({"Dialogs": [{"Dialog": "window.confirm", "Page": "Done", "Button": "Cancel"}]},
             ["Ask", "Extras", "Done"], "Ok", False,
             'Unattended: Ask\'s window.confirm "Confirm" has no recorded answer; answered Ok'),
        ]
        for answers, pages, answer, recorded, line in cases:
            with self.subTest(answers=answers):
                shell, status, report = self.run_unattended(self.bundle, answers=answers)
                self.assertEqual(status, 0, shell.log_text())
                self.assertEqual([page["name"] for page in report["pages"]], pages)
                self.assertEqual([(d["page"], d["dialog"], d["message"], d["answer"], d["recorded"])
                                  for d in report["dialogs"]],
                                 [("Ask", "window.confirm", "Install the extras?", answer, recorded)])
                shell.wait_for_line(line)


DIALOGS = """
installer.alert("Note", "Read me");
alert("100% done");
installer.confirm("Extras", "Install them?");
installer.log("prompt gave " + JSON.stringify(prompt("Your key", "none")));
installer.quitWithConfirm();
installer.log("still running");
installer.quit();
"""


class Dialogs(UnattendedTestCase):
    def test_every_dialog_is_answered_logged_and_reported(self):
        bundle = self.bundle_with({"Page": ""}, {"Page": DIALOGS})
        cases = [
            # No answers: every default; quitWithConfirm quits.
            (None, ['Unattended: Page\'s alert "Note" acknowledged: Read me',
                    'Unattended: Page\'s window.alert "Error" acknowledged: 100% done',
                    'Unattended: Page\'s confirm "Extras" has no recorded answer; answered Ok',
                    'prompt gave "none"',
                    'Unattended: Page\'s quitWithConfirm "Quit?" has no recorded answer; answered Yes'],
             ["acknowledged", "acknowledged", "Ok", "Ok: none", "Yes"], False),
            ({"Dialogs": [{"Dialog": "window.prompt", "Value": "ACME-42"},
                          {"Dialog": "quitWithConfirm", "Button": "No"},
                          {"Dialog": "confirm", "Button": "Cancel"}]},
             ['Unattended: Page\'s confirm "Extras" answered Cancel, as recorded',
              'Unattended: Page\'s window.prompt "Input" answered Ok with the recorded text, as recorded',
              'prompt gave "ACME-42"',
              'Unattended: Page\'s quitWithConfirm "Quit?" answered No, as recorded', "still running"],
             ["acknowledged", "acknowledged", "Cancel", "Ok with the recorded text", "No"], True),
            ({"Dialogs": [{"Dialog": "window.prompt", "Button": "Cancel"}]}, ["prompt gave null"],
             ["acknowledged", "acknowledged", "Ok", "Cancel", "Yes"], False),
        ]
        for answers, lines, answered, stays in cases:
            with self.subTest(answers=answers):
                shell, status, report = self.run_unattended(bundle, answers=answers)
                self.assertEqual(status, 0, shell.log_text())
                self.assertLinesInOrder(shell, lines)
                self.assertEqual([dialog["answer"] for dialog in report["dialogs"]], answered)
                self.assertEqual("still running" in shell.lines, stays)
                # A recorded text may be a secret: it is in neither the log nor the report.
                self.assertNotIn("ACME-42", shell.log_text().replace('prompt gave "ACME-42"', ""))
                self.assertNotIn("ACME-42", json.dumps(report))

    def test_the_choosers_take_the_recorded_path(self):
        script = """
installer.log("folder " + JSON.stringify(installer.chooseFolder("Install where?", "/tmp")));
installer.log("file " + JSON.stringify(installer.chooseFile("Licence key file", null, ["*.key"])));
installer.quit();
"""
        bundle = self.bundle_with({"Page": ""}, {"Page": script})
        # The answers file's paths must be there, as a person's choice would be.
        folder, key = os.path.join(self.scratch, "acme"), os.path.join(self.scratch, "usb", "acme.key")
        os.makedirs(folder)
        os.makedirs(os.path.dirname(key))
        open(key, "w").close()
        cases = [
            (None, ['folder null', 'file null'], ["Cancel", "Cancel"]),
            ({"Dialogs": [{"Dialog": "chooseFolder", "Path": folder},
                          {"Dialog": "chooseFile", "Path": key}]},
             [f'folder "{folder}"', f'file "{key}"'], [folder, key]),
        ]
        for answers, lines, answered in cases:
            with self.subTest(answers=answers):
                shell, status, report = self.run_unattended(bundle, answers=answers)
                self.assertEqual(status, 0, shell.log_text())
                self.assertLinesInOrder(shell, lines)
                self.assertEqual([dialog["answer"] for dialog in report["dialogs"]], answered)

    def test_a_start_up_failure_is_acknowledged_and_reported(self):
        bundle = self.make_bundle()
        bundle.write_preferences({"Extensions": [{"Name": "Gone", "URL": "Extensions/Gone.zip"}]})
        shell, status, report = self.run_unattended(bundle)
        self.assertEqual(status, 1, shell.log_text())
        shell.wait_for_line('Unattended: the installer\'s alert "Error" acknowledged: '
                            'Could not locate an installer extension')
        self.assertRegex(report["reason"], r"^Could not locate an installer extension: Extension Gone "
                                           r"\(Extensions/Gone.zip\): nothing at .*Gone.zip: No such file")


class Outcomes(UnattendedTestCase):
    def test_the_exit_status_a_page_sets(self):
        cases = [
            ("installer.setExitStatus(3); installer.quit();", 3, "Page set the exit status 3"),
            ('installer.setExitStatus(5, "no licence key"); installer.quit();', 5, "no licence key"),
            # Refused, and the run still quits as usual.
            ('installer.setExitStatus(300); installer.setExitStatus(2.5); installer.quit();', 0, ""),
            # Set, then set back.
            ("installer.setExitStatus(7); installer.setExitStatus(0); installer.quit();", 0, ""),
        ]
        shells = []
        for script, expected, reason in cases:
            with self.subTest(script=script):
                bundle = self.bundle_with({"Page": ""}, {"Page": script})
                shell, status, report = self.run_unattended(bundle)
                shells.append(shell)
                self.assertEqual(status, expected, shell.log_text())
                self.assertEqual((report["status"], report["reason"]), (expected, reason))
        shells[2].wait_for_line("setExitStatus: 300 is no exit status (a whole number 0 to 255)")
        shells[2].wait_for_line("setExitStatus: 2.5 is no exit status (a whole number 0 to 255)")
        shells[3].wait_for_line("setExitStatus: 0")

    def test_a_page_knows_whether_anyone_is_there(self):
        script = 'document.addEventListener("pluginShow", () => { installer.log("unattended " + installer.isUnattended()); installer.quit(); });'
        bundle = self.bundle_with({"Page": script})
        for arguments, expected in ((["--unattended"], "unattended true"), ([], "unattended false")):
            with self.subTest(arguments=arguments):
                shell = self.launch([*arguments, bundle.path])
                shell.wait_for_line(expected)
                self.assertEqual(shell.wait_exit(), 0)

    def test_a_run_without_progress_ends_at_its_time_out(self):
        stuck = self.bundle_with({"Welcome": "", "Stuck": ""}, {"Welcome": "installer.forward();"})
        shell, status, report = self.run_unattended(stuck, "--timeout", "2")
        self.assertEqual(status, 124, shell.log_text())
        reason = "no progress for 2 seconds; the page shown is Stuck"
        shell.wait_for_line("Unattended: " + reason)
        self.assertEqual((report["status"], report["reason"]), (124, reason))
        self.assertEqual([page["name"] for page in report["pages"]], ["Welcome", "Stuck"])

    def test_calls_keep_a_slow_page_going(self):
        # Five seconds of a call every half second, past a time-out of two.
        slow = self.bundle_with({"Slow": ""}, {"Slow": """
let count = 0;
const tick = setInterval(() => {
  installer.log("tick " + ++count);
  if (count === 10) { clearInterval(tick); installer.quit(); }
}, 500);"""})
        shell, status, report = self.run_unattended(slow, "--timeout", "2")
        self.assertEqual(status, 0, shell.log_text())
        shell.wait_for_line("tick 10")

    def test_an_automation_script_that_throws_is_logged(self):
        bundle = self.bundle_with({"Page": ""}, {"Page": 'installer.log("before"); null.quit();'})
        shell = self.launch(["--unattended", "--timeout", "2", bundle.path])
        shell.wait_for_match(re.compile(r"^Unattended: Page's automation script failed: .*TypeError"))
        self.assertEqual(shell.wait_exit(), 124)

    def test_the_answers_files_script_runs_in_place_of_the_bundles(self):
        bundle = self.bundle_with({"Page": ""}, {"Page": 'installer.log("the bundle\'s"); installer.quit();'})
        os.makedirs(os.path.join(self.scratch, "scripts"))
        with open(os.path.join(self.scratch, "scripts", "page.js"), "w") as file:
            file.write('installer.log("the answers\' " + installer.getenv("WHO")); installer.quit();')
        shell, status, _ = self.run_unattended(
            bundle, answers={"Scripts": {"Page": "scripts/page.js"}, "Environment": {"WHO": "admin"}})
        self.assertEqual(status, 0)
        shell.wait_for_line("the answers' admin")
        self.assertNotIn("the bundle's", shell.lines)


class CommandLine(UnattendedTestCase):
    def test_mistakes_are_usage_errors(self):
        bundle = self.bundle_with({"Page": ""})
        bad = self.answers({"Dialogs": [{"Dialog": "confrim"}]}, "bad.plist")
        missing = os.path.join(self.scratch, "missing")
        cases = [
            (["--answers", bad, bundle.path], "foyer: --answers and --timeout are for --unattended runs"),
            (["--timeout", "5", bundle.path], "foyer: --answers and --timeout are for --unattended runs"),
            (["--unattended", "--timeout", "soon", bundle.path],
             "foyer: --timeout takes seconds, or a number followed by s, m or h, not soon"),
            (["--unattended", "--answers", bad, bundle.path],
             f"foyer: the answers file {bad}: Dialogs entry 1 names the unknown dialog confrim"),
            # A recording that could not be written is found before anyone answers anything.
            (["--unattended", "--record-answers", "answers.plist", bundle.path],
             "foyer: --record-answers records a person's answers; it cannot be given with --unattended"),
            (["--record-answers", os.path.join(missing, "answers.plist"), bundle.path],
             f"foyer: cannot record the answers into {missing}/answers.plist: the folder {missing} does not exist"),
            (["--record-answers", self.scratch, bundle.path],
             f"foyer: cannot record the answers into {self.scratch}: that is a folder"),
        ]
        for arguments, line in cases:
            with self.subTest(arguments=arguments):
                shell = self.launch(arguments)
                self.assertEqual(shell.wait_exit(), 2)
                shell.wait_for_line(line)

    def test_a_missing_file_is_found_before_the_run_starts(self):
        # The page waits for a script that never comes: only the check ends the run at once.
        bundle = self.bundle_with({"Page": ""})
        os.makedirs(os.path.join(self.scratch, "scripts"))
        script = os.path.join(self.scratch, "scripts", "page.js")
        folder = os.path.join(self.scratch, "gone")
        cases = [
            ({"Scripts": {"Page": "scripts/page.js"}}, f"Scripts: Page: {script} does not exist"),
            ({"Scripts": {"Page": "scripts"}}, f"Scripts: Page: {os.path.dirname(script)} is not a file"),
            ({"Dialogs": [{"Dialog": "confirm"}, {"Dialog": "chooseFolder", "Path": folder}]},
             f"Dialogs entry 2: Path {folder} does not exist"),
            ({"Dialogs": [{"Dialog": "chooseFile", "Path": os.path.dirname(script)}]},
             f"Dialogs entry 1: Path {os.path.dirname(script)} is not a file"),
        ]
        for answers, reason in cases:
            with self.subTest(answers=answers):
                path = self.answers(answers)
                shell = self.launch(["--unattended", "--timeout", "10m", "--answers", path, bundle.path])
                self.assertEqual(shell.wait_exit(), 2)
                shell.wait_for_line(f"foyer: the answers file {path}: {reason}")
                self.assertNotIn("Page pluginInit", shell.lines)

    def test_the_private_display_is_open_only_to_its_cookie(self):
        # Stays on its page until the time-out, long enough to knock on its display.
        bundle = self.bundle_with({"Page": ""})
        shell = self.launch(["--unattended", "--timeout", "5", bundle.path], environment=NO_DESKTOP)
        line = shell.lines[shell.wait_for_match(re.compile(r"^Unattended: running on the private display :\d+$"))]
        name = line.rsplit(" ", 1)[1]
        shell.wait_for_line("Page pluginShow")
        cookies = [os.path.join("/tmp", entry, "Xauthority") for entry in os.listdir("/tmp")
                   if entry.startswith("foyer-display.")]

        def knock(authority):
            return subprocess.run(["xdpyinfo", "-display", name], env={"PATH": os.environ["PATH"], "XAUTHORITY": authority},
                                  stdin=subprocess.DEVNULL, capture_output=True, timeout=30).returncode

        self.assertNotEqual(knock(os.devnull), 0)
        # Other runs may have displays of their own; one of the cookies is this one's.
        own = [cookie for cookie in cookies if knock(cookie) == 0]
        self.assertEqual(len(own), 1, cookies)
        self.assertEqual(shell.wait_exit(), 124)
        # The server went with the shell, and the cookie too.
        self.assertFalse(os.path.exists(own[0]))

    def test_a_killed_shell_takes_its_display_with_it(self):
        bundle = self.bundle_with({"Page": ""})
        shell = self.launch(["--unattended", bundle.path], environment=NO_DESKTOP)
        shell.wait_for_line("Page pluginShow")

        # The server runs in a session of its own, a child of the shell's.
        def servers():
            found = []
            for entry in filter(str.isdigit, os.listdir("/proc")):
                try:
                    with open(f"/proc/{entry}/stat") as stat:
                        parent = int(stat.read().rsplit(")", 1)[1].split()[1])
                    with open(f"/proc/{entry}/cmdline", "rb") as file:
                        if parent == shell.process.pid and file.read().split(b"\0")[0] == b"Xvfb":
                            found.append(int(entry))
                except OSError:  # gone meanwhile
                    pass
            return found

        found = servers()
        self.assertEqual(len(found), 1)
        os.kill(shell.process.pid, 9)
        shell.process.wait()
        # The server leads a process group of its own; a zombie that nobody here reaps counts as gone.
        self.assertTrue(harness.wait_until(lambda: found[0] not in harness.process_group_members(found[0])), found)

    def test_without_xvfb_the_run_cannot_start(self):
        bundle = self.bundle_with({"Page": ""}, {"Page": "installer.quit();"})
        shell, status, report = self.run_unattended(bundle, environment={**NO_DESKTOP, "PATH": "/nonexistent"})
        self.assertEqual(status, 1)
        reason = "Xvfb cannot be run; unattended use needs it (Debian's xvfb package)"
        shell.wait_for_line("Cannot start a display for the unattended run: " + reason)
        self.assertEqual((report["status"], report["reason"], report["pages"]), (1, reason, []))

    def test_help_lists_the_options(self):
        shell = self.launch(["--help"])
        self.assertEqual(shell.wait_exit(), 0)
        for option in ("--unattended", "--answers FILE", "--timeout TIME", "--report FILE", "--log FILE",
                       "--record-answers FILE"):
            self.assertTrue(any(option in line for line in shell.stdout), option)
