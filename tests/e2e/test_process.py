"""The page's process and application calls: runCommand's status, arguments, environment, streams
and working directory, other pages going on while one waits, openBrowser through the desktop's
default handler, and finding, testing and quitting an application by its ID."""

import json
import os
import re
import shutil
import signal
import subprocess
import time
import unittest

import foyer_harness as harness

setUpModule = harness.setUpModule
tearDownModule = harness.tearDownModule
said = harness.said


def wait_for_file(path):
    """Waits for a file that another process writes whole, one line at a time."""
    deadline = time.monotonic() + harness.LINE_TIMEOUT
    while not (os.path.exists(path) and read(path).endswith("\n")):
        if time.monotonic() > deadline:
            raise AssertionError(f"{path} was never written")
        time.sleep(0.05)


def read(path):
    with open(path, encoding="utf-8") as file:
        return file.read()


def default_system_entry():
    """An application's desktop entry in /usr/share/applications, one of the system directories
    that an unset XDG_DATA_DIRS means ("/usr/local/share/:/usr/share/"), or None."""
    directory = "/usr/share/applications"
    for name in sorted(os.listdir(directory)) if os.path.isdir(directory) else []:
        path = os.path.join(directory, name)
        if not name.endswith(".desktop") or os.path.exists(os.path.join("/usr/local/share/applications", name)):
            continue
        with open(path, errors="replace") as file:
            lines = file.read().splitlines()
        if "Type=Application" in lines and not any(line.startswith(("TryExec=", "Hidden=")) for line in lines):
            return path
    return None


class ProcessCalls(harness.ShellTestCase):
    def run_page(self, body, values=None, preferences=None, environment=None, quits=True):
        """One page that runs `body` when shown, with `S` holding `values`; gives the shell."""
        bundle = self.make_bundle()
        script = harness.reporting_script(values or {}, body, quits)
        bundle.add_archive("Extensions/Calls.zip", "Calls", harness.page("Calls", script))
        bundle.write_preferences({**(preferences or {}), "Extensions": [{"Name": "Calls", "URL": "Extensions/Calls.zip"}]})
        return self.launch(bundle, environment=environment)

    def finish(self, shell):
        shell.wait_for_line("script done")
        self.assertEqual(shell.wait_exit(), 0)

    def test_status_signals_and_the_calls_that_run_nothing(self):
        marker = os.path.join(self.scratch, "elevated-ran")
        shell = self.run_page("""
say("exit", installer.runCommand("/bin/sh", ["-c", "exit 3"], false));
say("signal", installer.runCommand("/bin/sh", ["-c", "kill -9 $$"], false));
say("terminated", installer.runCommand("/bin/sh", ["-c", "kill -TERM $$"], false));
say("elevated", installer.runCommand("/usr/bin/touch", [S.marker], true));
say("null path", installer.runCommand(null, ["-c", "exit 0"], false));
say("missing", installer.runCommand("/nonexistent/program", [], false));
say("not on PATH", installer.runCommand("sh", ["-c", "exit 0"], false));
say("empty array", installer.runCommand("/bin/sh", [], false));
say("null arguments", installer.runCommand("/bin/sh", null, false));
say("string arguments", installer.runCommand("/bin/sh", "-c 'exit 4'", false));
""", {"marker": marker})
        self.assertLinesInOrder(shell, [
            said("exit", 3),
            said("signal", 9),
            said("terminated", 15),
            said("elevated", -1),
            said("null path", -1),
            "runCommand:/nonexistent/program has failed: No such file or directory",
            said("missing", -1),
            "runCommand:sh has failed: No such file or directory",
            said("not on PATH", -1),
            # Without arguments the shell reads its standard input: the null device, at its end.
            said("empty array", 0),
            said("null arguments", 0),
            said("string arguments", 0),
        ])
        self.finish(shell)
        self.assertFalse(os.path.exists(marker), "an elevated command ran")

    def test_each_argument_arrives_as_one_and_others_as_their_text(self):
        output = os.path.join(self.scratch, "arguments")
        shell = self.run_page("""
const sparse = ["first"];
sparse[2] = "third";
say("strings", installer.runCommand("/bin/sh", ["-c", 'printf "[%s]" "$@" > "$0"', S.output + ".strings",
    "a b  c", "", "*", "$HOME", "it's", "line\\nbreak", "caf\\u00e9"], false));
say("others", installer.runCommand("/bin/sh", ["-c", 'printf "[%s]" "$@" > "$0"', S.output + ".others",
    42, 0.5, true, null, undefined, { toString() { return "an object"; } }, [1, 2]], false));
say("sparse", installer.runCommand("/bin/sh", ["-c", 'printf "[%s]" "$@" > "$0"', S.output + ".sparse"].concat(sparse), false));
say("array-like", installer.runCommand("/bin/sh", { length: 3, 0: "-c", 1: 'printf "[%s]" "$0" > /dev/null; exit 7', 2: "ignored" }, false));
say("nul", installer.runCommand("/bin/sh", ["-c", "exit 0", "cut\\u0000short"], false));
let asked = 0;
say("too long", installer.runCommand("/bin/sh", new Proxy({ length: 1e9 }, { get: (target, key) => (++asked, target[key]) }), false));
say("asked", asked);
""", {"output": output})
        self.assertLinesInOrder(shell, [said("strings", 0), said("others", 0), said("sparse", 0), said("array-like", 7)])
        shell.wait_for_line("runCommand:/bin/sh has failed: Invalid argument")
        shell.wait_for_line(said("nul", -1))
        self.assertLinesInOrder(shell, ["runCommand:/bin/sh has failed: Argument list too long", said("too long", -1), said("asked", 1)])
        self.finish(shell)
        self.assertEqual(read(output + ".strings"), "[a b  c][][*][$HOME][it's][line\nbreak][caf\u00e9]")
        self.assertEqual(read(output + ".others"), "[42][0.5][true][null][undefined][an object][1,2]")
        self.assertEqual(read(output + ".sparse"), "[first][undefined][third]")

    def test_the_environment_is_exactly_the_dictionary(self):
        output = os.path.join(self.scratch, "environment")
        shell = self.run_page("""
installer.setenv("PAGE_SET", "x=y");
installer.unsetenv("HOME");
const names = ["PATH", "LOGNAME", "USER", "HOME", "TMPDIR", "CONFIGURED", "SPACED", "PAGE_SET"];
const expected = {};
for (const name of names) {
  const value = installer.getenv(name);
  if (value !== null) expected[name] = value;
}
say("expected", expected);
say("status", installer.runCommand("/usr/bin/awk",
    ['BEGIN { for (name in ENVIRON) printf "%s=%s\\\\n", name, ENVIRON[name] > ARGV[1] }', S.output], false));
""", {"output": output}, preferences={"Environment": {"CONFIGURED": "from preferences", "SPACED": "a b  c"}},
            environment={"FOYER_E2E_OWN_VARIABLE": "must not leak", "LOGNAME": "foyer-test", "TMPDIR": "/not/this"})
        expected_line = shell.wait_for_match(re.compile(r"^expected = "))
        expected = json.loads(shell.lines[expected_line].split(" = ", 1)[1])
        shell.wait_for_line(said("status", 0))
        self.finish(shell)
        received = dict(line.split("=", 1) for line in read(output).splitlines())
        self.assertEqual(received, expected)
        self.assertIn("TMPDIR", received)
        self.assertTrue(received["TMPDIR"].startswith("/tmp/Installer."))
        self.assertEqual(received["PAGE_SET"], "x=y")
        self.assertEqual(received["SPACED"], "a b  c")
        self.assertNotIn("HOME", received)

    def test_values_that_are_no_strings_are_kept_and_commands_get_their_text(self):
        output = os.path.join(self.scratch, "environment")
        shell = self.run_page("""
const object = { toString() { return "an object"; } };
const values = { NUMBER: 42, FRACTION: 0.5, FLAG: true, LIST: [1, "two"], OBJECT: object };
for (const [name, value] of Object.entries(values)) installer.setenv(name, value);
say("kept", Object.keys(values).map(name => [typeof installer.getenv(name), installer.getenv(name)]));
say("the same object", installer.getenv("OBJECT") === object);
say("status", installer.runCommand("/usr/bin/awk",
    ['BEGIN { for (name in ENVIRON) printf "%s=%s\\\\n", name, ENVIRON[name] > ARGV[1] }', S.output], false));
""", {"output": output})
        self.assertLinesInOrder(shell, [
            said("kept", [["number", 42], ["number", 0.5], ["boolean", True], ["object", [1, "two"]], ["object", {}]]),
            said("the same object", True),
            said("status", 0),
        ])
        self.finish(shell)
        received = dict(line.split("=", 1) for line in read(output).splitlines())
        self.assertEqual({name: received.get(name) for name in ["NUMBER", "FRACTION", "FLAG", "LIST", "OBJECT"]},
                         {"NUMBER": "42", "FRACTION": "0.5", "FLAG": "true", "LIST": "1,two", "OBJECT": "an object"})

    def test_streams_descriptors_and_far_more_output_than_a_pipe_holds(self):
        # The child's descriptors, seen from outside while it waits to be killed.
        pid_file = os.path.join(self.scratch, "pid")
        shell = self.run_page("""
say("ten megabytes", installer.runCommand("/bin/sh", ["-c", "head -c 10485760 /dev/zero; head -c 1048576 /dev/zero >&2; exit 5"], false));
say("killed", installer.runCommand("/bin/sh", ["-c", 'echo $$ > "$0.new" && mv "$0.new" "$0" && exec sleep 600', S.pidFile], false));
""", {"pidFile": pid_file})
        shell.wait_for_line(said("ten megabytes", 5))
        wait_for_file(pid_file)
        pid = int(read(pid_file))
        descriptors = {fd: os.readlink(f"/proc/{pid}/fd/{fd}") for fd in os.listdir(f"/proc/{pid}/fd")}
        os.kill(pid, signal.SIGKILL)
        shell.wait_for_line(said("killed", 9))
        self.finish(shell)
        self.assertEqual(sorted(descriptors), ["0", "1", "2"], f"the child got descriptors of the shell: {descriptors}")
        self.assertEqual(descriptors["0"], "/dev/null")
        self.assertTrue(descriptors["1"].startswith("pipe:"), descriptors["1"])
        self.assertEqual(descriptors["2"], "/dev/null")

    def test_relative_paths_resolve_against_the_temporary_directory(self):
        shell = self.run_page("""
say("touched", installer.runCommand("/usr/bin/touch", ["relative-marker"], false));
say("tmpdir", installer.getenv("TMPDIR"));
""", quits=False)
        shell.wait_for_line(said("touched", 0))
        temporary = json.loads(shell.lines[shell.wait_for_match(re.compile(r"^tmpdir = "))].split(" = ", 1)[1])
        shell.wait_for_line("script done")
        self.assertTrue(os.path.isfile(os.path.join(temporary, "relative-marker")))
        shell.send_signal(signal.SIGTERM)
        shell.wait_exit()

    def test_other_pages_and_notifications_go_on_while_a_page_waits(self):
        # The child ends only when the test says so, and the test says so only once the other
        # page has answered and the waiting page's own job has finished during the wait.
        go = os.path.join(self.scratch, "go")
        archive = harness.make_archive(os.path.join(self.scratch, "payload.zip"), "payload", files={"payload/file.txt": "x"})
        bundle = self.make_bundle()
        waiting = """
document.addEventListener("pluginShow", () => {
  const job = installer.extract(%s, installer.getenv("TMPDIR") + "/unpacked");
  job.onComplete = () => installer.log("Waiting: job completed");
  job.start();
  installer.log("Waiting: runs the command");
  const status = installer.runCommand("/bin/sh", ["-c", 'while [ ! -e "$0" ]; do sleep 0.05; done; exit 3', %s], false);
  installer.log("Waiting: returned " + status);
  installer.quit();
});
""" % (json.dumps(archive), json.dumps(go))
        other = """
let ticks = 0;
setInterval(() => installer.log("Other: answered " + (installer.getenv("TMPDIR") !== null) + " " + ++ticks), 100);
"""
        bundle.add_archive("Extensions/Waiting.zip", "Waiting", harness.page("Waiting", waiting))
        bundle.add_archive("Extensions/Other.zip", "Other", harness.page("Other", other))
        bundle.write_preferences({"Extensions": [{"Name": "Waiting", "URL": "Extensions/Waiting.zip"},
                                                 {"Name": "Other", "URL": "Extensions/Other.zip"}]})
        shell = self.launch(bundle)
        started = shell.wait_for_line("Waiting: runs the command")
        answered = shell.wait_for_match(re.compile(r"^Other: answered true \d+$"), start=started)
        completed = shell.wait_for_line("Waiting: job completed", start=started)
        with open(go, "w"):
            pass
        returned = shell.wait_for_line("Waiting: returned 3", start=started)
        self.assertLess(answered, returned)
        self.assertLess(completed, returned)
        shell.wait_exit()


class OpenBrowser(harness.ShellTestCase):
    def test_the_url_goes_to_the_desktops_default_handler_for_its_scheme(self):
        opened = os.path.join(self.scratch, "opened")
        data = os.path.join(self.scratch, "data")
        config = os.path.join(self.scratch, "config")
        os.makedirs(os.path.join(data, "applications"))
        os.makedirs(config)
        handler = os.path.join(self.scratch, "handler")
        with open(handler, "w") as file:
            file.write(f'#!/bin/sh\nprintf "%s\\n" "$1" >> {opened}\n')
        os.chmod(handler, 0o755)
        with open(os.path.join(data, "applications", "org.foyer.TestBrowser.desktop"), "w") as file:
            file.write(f"[Desktop Entry]\nType=Application\nName=Test Browser\nExec={handler} %u\n"
                       "MimeType=x-scheme-handler/foyertest;\n")
        with open(os.path.join(config, "mimeapps.list"), "w") as file:
            file.write("[Default Applications]\nx-scheme-handler/foyertest=org.foyer.TestBrowser.desktop\n")
        bundle = self.make_bundle()
        script = """
document.addEventListener("pluginShow", () => {
  installer.openBrowser("not a url");
  installer.openBrowser(null);
  installer.openBrowser("foyertest://installer/page?step=2");
  installer.log("opened");
});
"""
        bundle.add_archive("Extensions/Open.zip", "Open", harness.page("Open", script))
        bundle.write_preferences({"Extensions": [{"Name": "Open", "URL": "Extensions/Open.zip"}]})
        # The user's own directories come first; the system's stay (the web engine needs their MIME data).
        shell = self.launch(bundle, environment={"XDG_DATA_HOME": data, "XDG_CONFIG_HOME": config})
        self.assertLinesInOrder(shell, ["openBrowser: not a url", "openBrowser: (null)",
                                        "openBrowser: foyertest://installer/page?step=2", "opened"])
        wait_for_file(opened)
        self.assertEqual(read(opened), "foyertest://installer/page?step=2\n")
        shell.send_signal(signal.SIGTERM)
        shell.wait_exit()


class Applications(harness.ShellTestCase):
    def setUp(self):
        super().setUp()
        self.data = os.path.join(self.scratch, "data")
        os.makedirs(os.path.join(self.data, "applications"))
        self.program = os.path.join(self.scratch, "bin", "foyer-e2e-app")
        os.makedirs(os.path.dirname(self.program))
        shutil.copy("/bin/sleep", self.program)
        self.entry = os.path.join(self.data, "applications", "org.foyer.E2eApp.desktop")
        with open(self.entry, "w") as file:
            file.write(f"[Desktop Entry]\nType=Application\nName=E2E App\nExec={self.program} 600\n")

    def start_application(self, ignores_quit=False):
        """A process of the test application, ended and reaped whatever the test does."""
        process = subprocess.Popen(
            [self.program, "600"], stdin=subprocess.DEVNULL,
            preexec_fn=(lambda: signal.signal(signal.SIGTERM, signal.SIG_IGN)) if ignores_quit else None)
        self.addCleanup(process.wait)
        self.addCleanup(lambda: process.poll() is None and process.kill())
        return process

    def test_found_running_quit_then_not_running(self):
        first = self.start_application()
        bundle = self.make_bundle()
        script = """
document.addEventListener("pluginShow", () => {
  const say = (label, value) => installer.log(label + " = " + JSON.stringify(value === undefined ? "undefined" : value));
  say("found", installer.findApplicationByBundleId("org.foyer.E2eApp"));
  say("missing", installer.findApplicationByBundleId("org.foyer.NotInstalled"));
  say("outside", installer.findApplicationByBundleId("../applications/org.foyer.E2eApp"));
  const listed = installer.runningApplications();
  say("listed", Array.isArray(listed) && listed.filter(id => id === "org.foyer.E2eApp").length);
  say("running", installer.applicationIsRunning("org.foyer.E2eApp"));
  say("quit", installer.quitApplicationByBundleId("org.foyer.E2eApp"));
  say("running after quit", installer.applicationIsRunning("org.foyer.E2eApp"));
  say("quit again", installer.quitApplicationByBundleId("org.foyer.E2eApp"));
  say("terminate none", installer.terminateApplicationByBundleId("org.foyer.E2eApp"));
  installer.quit();
});
"""
        bundle.add_archive("Extensions/Apps.zip", "Apps", harness.page("Apps", script))
        bundle.write_preferences({"Extensions": [{"Name": "Apps", "URL": "Extensions/Apps.zip"}]})
        shell = self.launch(bundle, environment={"XDG_DATA_HOME": self.data})
        self.assertLinesInOrder(shell, [
            f"URL of bundleID: org.foyer.E2eApp is {self.entry}",
            said("found", self.entry),
            said("missing", None),
            said("outside", None),
            said("listed", 1),
            said("running", 1),
            said("quit", 1),
            said("running after quit", 0),
            said("quit again", 0),
            said("terminate none", 0),
        ])
        self.assertEqual(shell.wait_exit(), 0)
        self.assertNotIn("URL of bundleID: org.foyer.NotInstalled", shell.log_text())
        self.assertEqual(first.wait(harness.EXIT_TIMEOUT), -signal.SIGTERM)

    def test_found_paths_are_clean_whatever_the_data_directories_look_like(self):
        system = os.path.join(self.scratch, "system")
        os.makedirs(os.path.join(system, "applications"))
        system_entry = os.path.join(system, "applications", "org.foyer.SystemApp.desktop")
        with open(system_entry, "w") as file:
            file.write("[Desktop Entry]\nType=Application\nName=System App\nExec=/bin/true\n")
        cases = [
            # description, environment, identifier, its desktop entry
            ("the user's directory with a trailing slash", {"XDG_DATA_HOME": self.data + "/"}, "org.foyer.E2eApp",
             self.entry),
            ("the system directories with trailing slashes", {"XDG_DATA_DIRS": system + "/:/usr/share/"},
             "org.foyer.SystemApp", system_entry),
        ]
        default = default_system_entry()
        if default:
            cases.append(("the default system directories", {"XDG_DATA_DIRS": None},
                          os.path.basename(default)[:-len(".desktop")], default))
        for description, environment, identifier, expected in cases:
            with self.subTest(description):
                bundle = self.make_bundle()
                script = harness.reporting_script(identifier, 'say("found", installer.findApplicationByBundleId(S));')
                bundle.add_archive("Extensions/Apps.zip", "Apps", harness.page("Apps", script))
                bundle.write_preferences({"Extensions": [{"Name": "Apps", "URL": "Extensions/Apps.zip"}]})
                shell = self.launch(bundle, environment=environment)
                self.assertLinesInOrder(shell, [f"URL of bundleID: {identifier} is {expected}", said("found", expected)])
                self.assertEqual(shell.wait_exit(), 0)

    def test_one_that_ignores_quitting_is_terminated(self):
        stubborn = self.start_application(ignores_quit=True)
        bundle = self.make_bundle()
        script = """
document.addEventListener("pluginShow", () => {
  installer.log("terminate = " + installer.terminateApplicationByBundleId("org.foyer.E2eApp"));
  installer.log("running = " + installer.applicationIsRunning("org.foyer.E2eApp"));
  installer.quit();
});
"""
        bundle.add_archive("Extensions/Apps.zip", "Apps", harness.page("Apps", script))
        bundle.write_preferences({"Extensions": [{"Name": "Apps", "URL": "Extensions/Apps.zip"}]})
        shell = self.launch(bundle, environment={"XDG_DATA_HOME": self.data})
        self.assertLinesInOrder(shell, ["terminate = 1", "running = 0"])
        self.assertEqual(shell.wait_exit(), 0)
        self.assertEqual(stubborn.wait(harness.EXIT_TIMEOUT), -signal.SIGKILL)


if __name__ == "__main__":
    unittest.main()
