"""A page that waits: its own confirm(), prompt(), print() and window.close() wherever its script
runs, quitting while a dialog is open, a page that never answers, callbacks read when their
notification is delivered, a stopped download that stays silent, and a received length that
always adds up.

Every wait here is short: a shell that hangs fails its test within seconds, not minutes."""

import contextlib
import json
import os
import re
import signal
import time
import unittest

import foyer_harness as harness

tearDownModule = harness.tearDownModule

WAIT = 20
TITLE = "Waiting Test"


def setUpModule():
    harness.setUpModule()
    harness.dialog_probe()


# Logs "<label> = <JSON>", as harness.said() expects.
SAY = """
const say = (label, value) => installer.log(label + " = " + JSON.stringify(value === undefined ? "undefined" : value));
"""

# Every kind of page dialog in turn; the answers are logged and the page then quits.
ASK_EVERYTHING = SAY + """
function askEverything() {
  const answers = [];
  answers.push(confirm("Go on with the installation?"));
  answers.push(prompt("Install where?", "/opt/app"));
  installer.log("print returned " + typeof print());
  installer.log("close returned " + typeof window.close());
  say("answers", answers);
  setTimeout(() => installer.quit(), 100);
}
"""

# A button over the whole page, for a click the test makes.
CLICK_TARGET = '<button id="target" style="position:fixed;left:0;top:0;width:100%;height:100%">Click</button>'


class WaitingTestCase(harness.ShellTestCase):
    def run_pages(self, pages, files=None, private_tmp=True):
        """A bundle of pages, each (name, script) or (name, script, body), in order, with `files`
        (archive member to content) beside them; gives the running shell."""
        bundle = self.make_bundle(title=TITLE)
        entries = []
        for name, script, *body in pages:
            extra = {member: content for member, content in (files or {}).items() if member.startswith(name + "/")}
            bundle.add_archive(f"Extensions/{name}.zip", name, harness.page(name, script, *body), extra)
            entries.append({"Name": name, "URL": f"Extensions/{name}.zip"})
        bundle.write_preferences({"Extensions": entries})
        return self.launch(bundle, private_tmp=private_tmp, environment={"GTK_MODULES": harness.dialog_probe()})

    def wait_line(self, shell, line, start=0):
        return shell.wait_for_line(line, timeout=WAIT, start=start)

    def next_dialog(self, shell, start=0):
        """The next dialog shown from log index `start` on: (what it shows, the index after it)."""
        index = shell.wait_for_match(harness.DIALOG, timeout=WAIT, start=start)
        return json.loads(shell.lines[index][len("dialog "):]), index + 1

    def answer(self, shell, title, key):
        harness.press_key(harness.find_window(title, shell, timeout=WAIT), key)

    def click_until(self, shell, line):
        """Clicks the middle of the shell's window until the page logs `line`."""
        window = harness.find_window(TITLE, shell, timeout=WAIT)
        deadline = time.monotonic() + WAIT
        while line not in shell.lines:
            self.assertLess(time.monotonic(), deadline, f"no {line!r} after clicking; the log was:\n{shell.log_text()}")
            harness.click(window, 200, 200)
            with_timeout = min(2, max(deadline - time.monotonic(), 0.1))
            try:
                shell.wait_for_line(line, timeout=with_timeout)
            except AssertionError:
                pass

    def expect_orderly_end(self, shell, names, start=0, status=0):
        """Each page hears "pluginUninit" after `start`, in order; the shell ends (with `status`
        unless None) and its temporary directory is gone."""
        position = start
        for name in names:
            position = self.wait_line(shell, f"{name} pluginUninit", start=position) + 1
        exit_status = shell.wait_exit(WAIT)
        if status is not None:
            self.assertEqual(exit_status, status)
        self.assertEqual(shell.temporary_directories(), [], "the temporary directory is removed")
        self.assertFalse([line for line in shell.lines if line.startswith("Failed to remove temporary directory")])


class PageDialogs(WaitingTestCase):
    def test_confirm_and_prompt_show_the_shells_alerts_and_return_the_answer(self):
        shell = self.run_pages([("Asker", SAY + """
document.addEventListener("pluginShow", () => {
  say("confirm OK", confirm("Install now?"));
  say("confirm Cancel", confirm("Install now?"));
  say("prompt OK", prompt("Your name?", "Ada"));
  say("prompt Cancel", prompt("Your name?", "Ada"));
  say("prompt without default", prompt("Your name?"));
  say("prompt typed", prompt("Your name?"));
  installer.quit();
});
""")])
        # (title, message, keys to type or None, key pressed, log line expected)
        steps = [
            ("Confirm", "Install now?", None, "Return", harness.said("confirm OK", True)),
            ("Confirm", "Install now?", None, "Escape", harness.said("confirm Cancel", False)),
            ("Input", "Your name?", None, "Return", harness.said("prompt OK", "Ada")),
            ("Input", "Your name?", None, "Escape", harness.said("prompt Cancel", None)),
            ("Input", "Your name?", None, "Return", harness.said("prompt without default", "")),
            ("Input", "Your name?", "Grace Hopper", "Return", harness.said("prompt typed", "Grace Hopper")),
        ]
        position = 0
        for title, message, typed, key, expected in steps:
            shown, position = self.next_dialog(shell, position)
            self.assertEqual((shown["title"], shown["buttons"]), (title, ["OK", "Cancel"]), expected)
            self.assertIn(message, shown["texts"])
            self.assertNotIn(expected, shell.lines, "the script waits while its dialog is open")
            if typed:
                harness.type_text(harness.find_window(title, shell, timeout=WAIT), typed)
            self.answer(shell, title, key)
            position = self.wait_line(shell, expected, start=position) + 1
        self.expect_orderly_end(shell, ["Asker"], start=position)

    def test_pages_still_loading_hear_their_events_while_a_dialog_is_open(self):
        # The first page asks at once, while the others may still be loading in the same web
        # process; each of them must hear "pluginInit" before the answer. The loads race the
        # dialog, so a few rounds.
        loaders = [f"Loader{number}" for number in range(6)]
        dialogs = [("the page's confirm()", 'confirm("Really?")', "Confirm"),
                   ("the shell's confirm", 'installer.confirm("Question", "Really?")', "Question")]
        for dialog, expression, title in dialogs:
            for round in range(4):
                with self.subTest(dialog=dialog, round=round):
                    shell = self.run_pages(
                        [("Asker", 'document.addEventListener("pluginShow", () => {'
                                   ' %s; installer.log("answered"); installer.quit(); });' % expression)]
                        + [(name, "") for name in loaders])
                    harness.find_window(title, shell, timeout=WAIT)
                    for name in loaders:
                        self.wait_line(shell, f"{name} pluginInit")
                    self.assertNotIn("answered", shell.lines)
                    self.answer(shell, title, "Return")
                    self.expect_orderly_end(shell, ["Asker"] + loaders)

    def test_dialogs_answer_wherever_the_script_runs(self):
        archive = harness.make_archive(os.path.join(self.scratch, "payload.zip"), "payload",
                                       files={"payload/a.txt": "alpha"})
        resource = harness.Resource(harness.pattern(300 * 1024))

        def download_with(callback, index):
            destination = os.path.join(self.scratch, f"download{index}.bin")
            return """
document.addEventListener("pluginShow", () => {
  const download = installer.download(URL + "/file.bin", %s);
  download.%s = askEverything;
  download.start();
});
""" % (json.dumps(destination), callback)

        def extraction(index):
            destination = os.path.join(self.scratch, f"unpacked{index}")
            os.mkdir(destination)
            return """
document.addEventListener("pluginShow", () => {
  const job = installer.extract(%s, %s);
  job.onComplete = askEverything;
  job.start();
});
""" % (json.dumps(archive), json.dumps(destination))

        # The page that leaves calls its dialogs in its "pluginHide" listener, which runs inside its
        # own "forward" call; it moves once the next page has loaded.
        leaving = """
document.addEventListener("pluginHide", askEverything);
document.addEventListener("pluginShow", () => {
  const move = () => installer.getenv("NEXT_READY") ? installer.forward() : setTimeout(move, 20);
  move();
});
"""
        next_page = ("Next", 'document.addEventListener("pluginInit", () => installer.setenv("NEXT_READY", "1"));')
        cases = [
            ("a pluginShow listener", lambda index: [("Asker", 'document.addEventListener("pluginShow", askEverything);')]),
            ("a pluginHide listener", lambda index: [("Asker", leaving), next_page]),
            ("a download's onStart", lambda index: [("Asker", download_with("onStart", index))]),
            ("a download's onComplete", lambda index: [("Asker", download_with("onComplete", index))]),
            ("an extraction job's onComplete", lambda index: [("Asker", extraction(index))]),
        ]
        with harness.download_server({"/file.bin": resource}) as (base, _):
            for index, (place, pages) in enumerate(cases):
                with self.subTest(place):
                    preamble = "const URL = %s;\n" % json.dumps(base) + ASK_EVERYTHING
                    page_list = pages(index)
                    page_list[0] = (page_list[0][0], preamble + page_list[0][1])
                    shell = self.run_pages(page_list)
                    shown, position = self.next_dialog(shell)
                    self.assertEqual((shown["title"], shown["buttons"]), ("Confirm", ["OK", "Cancel"]))
                    self.answer(shell, "Confirm", "Return")
                    shown, position = self.next_dialog(shell, position)
                    self.assertEqual((shown["title"], shown["buttons"]), ("Input", ["OK", "Cancel"]))
                    self.answer(shell, "Input", "Return")
                    for line in ["Refused print() to Asker", "print returned undefined",
                                 "Ignored window.close() of Asker", "close returned undefined",
                                 harness.said("answers", [True, "/opt/app"])]:
                        position = self.wait_line(shell, line, start=position) + 1
                    self.expect_orderly_end(shell, [name for name, _ in page_list], start=position)

    def test_an_inner_frames_dialogs_answer_at_once_and_beforeunload_never_holds_the_quit(self):
        frame = """<!DOCTYPE html><html><body><script>
parent.postMessage(JSON.stringify([confirm("From the frame?"), prompt("From the frame?", "given")]), "*");
</script></body></html>"""
        shell = self.run_pages([("Framed", SAY + """
window.onbeforeunload = () => "Stay on this page?";
window.addEventListener("beforeunload", event => { event.preventDefault(); event.returnValue = "Stay?"; return "Stay?"; });
window.addEventListener("message", event => say("inner frame answers", JSON.parse(event.data)));
document.addEventListener("pluginShow", () => {
  document.body.insertAdjacentHTML("beforeend", '<iframe src="frame.html"></iframe>');
  document.getElementById("target").addEventListener("click", () => {
    installer.log("clicked");
    installer.quit();
  });
});
""", CLICK_TARGET)], files={"Framed/frame.html": frame})
        index = self.wait_line(shell, harness.said("inner frame answers", [False, None]))
        # A click first: engines hold a beforeunload prompt back from pages the user never touched.
        self.click_until(shell, "clicked")
        self.expect_orderly_end(shell, ["Framed"], start=index)
        self.assertFalse([line for line in shell.lines if harness.DIALOG.match(line)], "no dialog was shown")



class QuittingWhileWaiting(WaitingTestCase):
    def test_every_way_of_quitting_while_a_dialog_is_open(self):
        quit_file = os.path.join(self.scratch, "quit-now")
        # The hidden page keeps running while the shown one waits, and quits once the test says.
        quitter = """
setInterval(() => { if (installer.itemExists(%s)) installer.quit(); }, 50);
""" % json.dumps(quit_file)
        dialogs = [
            ("the page's confirm()", 'confirm("Really install?")', "Confirm"),
            ("the page's prompt()", 'prompt("Install where?", "/opt/app")', "Input"),
            ("the shell's confirm", 'installer.confirm("Shell question", "Really install?")', "Shell question"),
            ("the shell's alert", 'installer.alert("Shell notice", "Please wait")', "Shell notice"),
        ]

        def make_quit_file(shell):
            with open(quit_file, "w"):
                pass

        ways = [
            ("SIGTERM", lambda shell: shell.send_signal(signal.SIGTERM)),
            ("the window's close button", lambda shell: harness.close_window(harness.find_window(TITLE, shell, timeout=WAIT))),
            ("installer.quit() from another page's timer", make_quit_file),
        ]
        for dialog, expression, title in dialogs:
            for way, action in ways:
                with self.subTest(dialog=dialog, way=way):
                    with contextlib.suppress(FileNotFoundError):
                        os.remove(quit_file)
                    shell = self.run_pages([
                        # At once, the other page perhaps still loading. Not from a timer: while
                        # a timer's callback waits in a dialog, WebKit fires no other timer of
                        # the process, and the other page's would never run.
                        ("Asker", 'document.addEventListener("pluginShow", () => {'
                         ' %s; installer.log("dialog returned"); });' % expression),
                        ("Quitter", quitter),
                    ])
                    self.wait_line(shell, "Quitter pluginInit")
                    harness.find_window(title, shell, timeout=WAIT)
                    start = len(shell.lines)
                    action(shell)
                    self.expect_orderly_end(shell, ["Asker", "Quitter"], start=start, status=None)


class PagesThatNeverAnswer(WaitingTestCase):
    def test_sigterm_ends_the_shell_while_a_page_loops_for_ever(self):
        cases = [
            ("in a pluginShow listener",
             'document.addEventListener("pluginShow", () => { installer.log("looping"); while (true) {} });'),
            ("in the pluginUninit listener",
             'document.addEventListener("pluginShow", () => installer.log("looping"));\n'
             'document.addEventListener("pluginUninit", () => { while (true) {} });'),
        ]
        for place, script in cases:
            with self.subTest(place):
                shell = self.run_pages([("Spinner", script)])
                self.wait_line(shell, "looping")
                shell.send_signal(signal.SIGTERM)
                try:
                    shell.process.wait(15)
                except Exception:
                    self.fail(f"the shell was still running 15 seconds after SIGTERM; the log was:\n{shell.log_text()}")
                shell.wait_exit(WAIT)
                self.assertEqual(shell.temporary_directories(), [], "the temporary directory is removed")
                named = [line for line in shell.lines if line != "Spinner pluginUninit"
                         and re.search(r"\bSpinner\b", line) and "pluginUninit" in line]
                self.assertTrue(named, f"a log line names the page that did not answer; the log was:\n{shell.log_text()}")


class CallbacksReadAtDelivery(WaitingTestCase):
    def test_callbacks_set_or_cleared_after_start_are_the_ones_used(self):
        archive = harness.make_archive(os.path.join(self.scratch, "payload.zip"), "payload",
                                       files={f"payload/file{n}.txt": "x" * 100 for n in range(20)})
        kinds = {
            # (how the object is made, its callbacks, the events of its start and completion)
            "extraction": ("installer.extract(%s, DESTINATION)" % json.dumps(archive), ["onStart", "onComplete"],
                           ["extractionStarted", "extractionCompleted"]),
            "download": ("installer.download(URL, DESTINATION)", ["onStart", "onData", "onComplete"],
                         ["downloadStarted", "downloadComplete"]),
        }
        places = {
            "a pluginShow listener": ('document.addEventListener("pluginShow", run);', ""),
            "a timer": ('document.addEventListener("pluginShow", () => setTimeout(run, 50));', ""),
            "a click handler": ('document.addEventListener("pluginShow", () => '
                                'document.getElementById("target").addEventListener("click", run));', CLICK_TARGET),
        }
        resource = harness.Resource(harness.pattern(400 * 1024))
        with harness.download_server({"/file.bin": resource}) as (base, _):
            index = 0
            for kind, (make, callbacks, events) in kinds.items():
                for place, (trigger, body) in places.items():
                    for change in ("set", "cleared"):
                        index += 1
                        with self.subTest(kind=kind, place=place, change=change):
                            destination = os.path.join(self.scratch, f"{kind}{index}")
                            if kind == "extraction":
                                os.mkdir(destination)
                            script = """
const URL = %s, DESTINATION = %s, CALLBACKS = %s, EVENTS = %s, SET_LATER = %s;
const heard = new Set();
function note(line) {
  if (heard.has(line)) return;
  heard.add(line);
  installer.log(line);
  if (/Complete(d)?$/.test(line)) setTimeout(() => installer.quit(), 300);
}
window.addEventListener("error", event => installer.log("script error: " + event.message));
for (const type of EVENTS) document.addEventListener(type, () => note("event " + type));
function run() {
  if (window.ran) return;
  window.ran = true;
  installer.log("running");
  try {
    const job = %s;
    if (!SET_LATER)
      for (const name of CALLBACKS) job[name] = () => note("callback " + name);
    job.start();
    for (let i = 0; i < 300; ++i)
      installer.getenv("X");
    for (const name of CALLBACKS)
      job[name] = SET_LATER ? () => note("callback " + name) : null;
  } catch (error) {
    installer.log("script error: " + error);
  }
}
%s
""" % (json.dumps(base + "/file.bin"), json.dumps(destination), json.dumps(callbacks), json.dumps(events),
       json.dumps(change == "set"), make, trigger)
                            shell = self.run_pages([("Notified", script, body)], private_tmp=False)
                            if body:
                                self.wait_line(shell, "Notified pluginShow")
                                self.click_until(shell, "running")
                            if change == "set":
                                for name in callbacks:
                                    self.wait_line(shell, f"callback {name}")
                            else:
                                for event in events:
                                    self.wait_line(shell, f"event {event}")
                            self.assertEqual(shell.wait_exit(WAIT), 0)
                            unwanted = ("event ", "script error") if change == "set" else ("callback ", "script error")
                            self.assertFalse([line for line in shell.lines if line.startswith(unwanted)])


class StoppedDownloads(WaitingTestCase):
    def test_a_paused_or_cancelled_download_is_silent_afterwards(self):
        body = harness.pattern(8 * 1024 * 1024)
        # Where the page stops the transfer: in its onData, in its data event (no callbacks), or in
        # a timer, once three data notices have come.
        places = ["onData", "event", "timer"]
        with harness.download_server({"/slow.bin": harness.Resource(body, etag='"v1"', pace=0.02)}) as (base, _):
            index = 0
            for action in ("pause", "cancel"):
                for place in places:
                    index += 1
                    with self.subTest(action=action, place=place):
                        destination = os.path.join(self.scratch, f"slow{index}.bin")
                        shell = self.run_pages([("Stopper", """
const ACTION = %s, PLACE = %s;
let stopped = false, chunks = 0, download = null;
function late(what) { if (stopped) installer.log("late " + what); }
function stop() {
  if (stopped || download === null) return;
  download[ACTION]();
  installer.log("stopped");
  stopped = true;
  setTimeout(() => { installer.log("quiet for two seconds"); installer.quit(); }, 2000);
}
for (const name of ["downloadStarted", "downloadSuccess", "downloadFailed", "downloadComplete"])
  document.addEventListener(name, event => {
    late("event " + name);
    if (PLACE === "event" && name === "downloadStarted" && event.detail.received !== undefined && ++chunks === 3)
      stop();
  });
document.addEventListener("pluginShow", () => {
  download = installer.download(%s, %s);
  if (PLACE === "onData")
    download.onData = () => { late("onData"); if (++chunks === 3) stop(); };
  if (PLACE === "timer") {
    download.onData = () => { late("onData"); ++chunks; };
    const timer = setInterval(() => { if (chunks >= 3) { clearInterval(timer); stop(); } }, 5);
  }
  download.start();
});
""" % (json.dumps(action), json.dumps(place), json.dumps(base + "/slow.bin"), json.dumps(destination)))],
                            private_tmp=False)
                        stopped = self.wait_line(shell, "stopped")
                        self.wait_line(shell, "quiet for two seconds", start=stopped)
                        self.assertEqual(shell.wait_exit(WAIT), 0)
                        self.assertEqual([line for line in shell.lines if line.startswith("late ")], [])

    def test_the_received_length_is_the_sum_of_the_chunks_through_pauses(self):
        body = harness.pattern(6 * 1024 * 1024 + 5)
        destination = os.path.join(self.scratch, "resumed.bin")
        with harness.download_server({"/resumed.bin": harness.Resource(body, etag='"v1"', pace=0.005)}) as (base, requests):
            shell = self.run_pages([("Counter", SAY + """
let sum = 0, chunks = 0, pauses = 0, mismatches = 0;
document.addEventListener("pluginShow", () => {
  const download = installer.download(%s, %s);
  download.onData = (object, length) => {
    sum += length;
    ++chunks;
    if (object.receivedLength !== sum) {
      ++mismatches;
      installer.log("mismatch: receivedLength " + object.receivedLength + ", lengths " + sum);
    }
    if (pauses < 3 && chunks %% 4 === 0) {
      ++pauses;
      object.pause();
      setTimeout(() => object.resume(), 100);
    }
  };
  download.onComplete = object => {
    say("complete", {pauses, mismatches, sum, receivedLength: object.receivedLength});
    installer.quit();
  };
  download.start();
});
""" % (json.dumps(base + "/resumed.bin"), json.dumps(destination)))], private_tmp=False)
            size = len(body)
            self.wait_line(shell, harness.said("complete", {"pauses": 3, "mismatches": 0, "sum": size,
                                                            "receivedLength": size}))
            self.assertEqual(shell.wait_exit(WAIT), 0)
            ranges = [headers.get("range") for method, _, headers in requests if method == "GET"]
            self.assertEqual(ranges[0], None)
            self.assertTrue(all(ranges[1:]), f"a resumed transfer continues where it stopped: {ranges}")
        with open(destination, "rb") as file:
            self.assertTrue(file.read() == body, "the file is the source, byte for byte")


if __name__ == "__main__":
    unittest.main()
