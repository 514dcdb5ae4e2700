"""Downloads: the "download" call, its probe, the transfer's notifications as callbacks or events,
pause, resume and cancel, failures, and memory that stays flat however large the file."""

import contextlib
import json
import os
import re
import time
import unittest

import foyer_harness as harness

setUpModule = harness.setUpModule
tearDownModule = harness.tearDownModule

GATE = 100 * 1024


pattern = harness.pattern
Resource = harness.Resource
download_server = harness.download_server


# Reports every notification a page gets, as "event <name> <detail>" or "callback <name> ...".
# Numbers in the detail keep their JavaScript type: the detail goes out as JSON.
RECORDER = """
function detailOf(event) { return JSON.stringify(event.detail); }
for (const name of ["downloadStarted", "downloadFailed", "downloadSuccess", "downloadComplete"])
  document.addEventListener(name, event => installer.log("event " + name + " " + detailOf(event)));
"""


def script_string(text):
    """A JavaScript string literal that is safe inside the page's <script> element."""
    return json.dumps(text).replace("<", "\\u003c")


def detail(source, destination, length, received_length, mime_type, **extra):
    return json.dumps({"source": source, "destination": destination, "length": length,
                       "receivedLength": received_length, "MIMEType": mime_type, **extra},
                      separators=(",", ":"), ensure_ascii=False)


class Downloads(harness.ShellTestCase):
    def run_page(self, script, names=("Downloads",), scripts=None):
        """A bundle of pages; the first runs `script` when shown. Gives the running shell."""
        bundle = self.make_bundle()
        entries = []
        for index, name in enumerate(names):
            page_script = script if index == 0 else (scripts or {}).get(name, "")
            bundle.add_archive(f"Extensions/{name}.zip", name, harness.page(name, page_script))
            entries.append({"Name": name, "URL": f"Extensions/{name}.zip"})
        bundle.write_preferences({"Extensions": entries})
        return self.launch(bundle)

    def notifications(self, shell):
        return [line for line in shell.lines if line.startswith(("event ", "callback "))]

    def data_events(self, shell):
        return [json.loads(line.split(" ", 2)[2]) for line in shell.lines
                if line.startswith("event downloadStarted ") and '"received":' in line]

    # ---- The sequence of notifications

    def test_a_page_without_callbacks_gets_every_notification_as_an_event(self):
        body = pattern(3 * 1024 * 1024 + 7)
        destination = os.path.join(self.scratch, "setup.bin")
        with download_server({"/setup.bin": Resource(body, content_type="application/x-test; charset=binary")}) as (base, _):
            url = base + "/setup.bin"
            shell = self.run_page(RECORDER + """
document.addEventListener("downloadComplete", () => installer.quit());
document.addEventListener("pluginShow", () => {
  const download = installer.download(%s, %s);
  installer.log("made: length " + download.length + ", type " + download.MIMEType + ", received " + download.receivedLength);
  download.start();
});
""" % (json.dumps(url), json.dumps(destination)))
            self.assertEqual(shell.wait_exit(), 0)

        size = len(body)
        self.assertIn(f"made: length {size}, type application/x-test, received 0", shell.lines)
        notifications = self.notifications(shell)
        self.assertEqual(notifications[0], "event downloadStarted " + detail(url, destination, size, 0, "application/x-test"))
        data = self.data_events(shell)
        self.assertGreater(len(data), 1, "one notification per chunk")
        self.assertEqual(len(notifications), len(data) + 3)
        running_total = 0
        for item in data:
            running_total += item["received"]
            self.assertEqual(item["receivedLength"], running_total, "the detail counts the chunk it reports")
            self.assertEqual((item["length"], item["destination"], item["MIMEType"]), (size, destination, "application/x-test"))
        self.assertEqual(running_total, size)
        self.assertEqual(notifications[-2:], [
            "event downloadSuccess " + detail(url, destination, size, size, "application/x-test"),
            "event downloadComplete " + detail(url, destination, size, size, "application/x-test"),
        ])
        with open(destination, "rb") as file:
            self.assertTrue(file.read() == body)
        self.assertLinesInOrder(shell, ["download:willSendRequest:redirectResponse:", "download:didReceiveResponse:nil",
                                        "download:didReceiveResponse:200"])

    def test_only_on_complete_set_gives_events_then_the_completion_callback(self):
        body = pattern(600 * 1024)
        destination = os.path.join(self.scratch, "file.bin")
        with download_server({"/file.bin": Resource(body)}) as (base, _):
            shell = self.run_page(RECORDER + """
document.addEventListener("pluginShow", () => {
  const download = installer.download(%s, %s);
  download.onComplete = object => {
    installer.log("callback onComplete " + (object === download) + " " + object.receivedLength);
    installer.quit();
  };
  download.start();
});
""" % (json.dumps(base + "/file.bin"), json.dumps(destination)))
            self.assertEqual(shell.wait_exit(), 0)
        notifications = self.notifications(shell)
        self.assertTrue(notifications[0].startswith("event downloadStarted "))
        self.assertTrue(notifications[-2].startswith("event downloadSuccess "))
        self.assertEqual(notifications[-1], f"callback onComplete true {len(body)}")
        self.assertFalse([line for line in notifications if line.startswith("event downloadComplete")])

    def test_a_callback_set_after_start_in_the_same_script_is_called(self):
        with download_server({"/file.bin": Resource(pattern(300 * 1024))}) as (base, _):
            shell = self.run_page(RECORDER + """
document.addEventListener("pluginShow", () => {
  const download = installer.download(%s, %s);
  download.start();
  for (let i = 0; i < 200; ++i)
    installer.getenv("PATH");
  download.onStart = object => installer.log("callback onStart " + (object === download) + " " + object.receivedLength);
  download.onData = (object, length) => installer.log("callback onData " + length);
  download.onSuccess = object => installer.log("callback onSuccess " + object.receivedLength);
  download.onComplete = object => { installer.log("callback onComplete"); installer.quit(); };
});
""" % (json.dumps(base + "/file.bin"), json.dumps(os.path.join(self.scratch, "file.bin"))))
            self.assertEqual(shell.wait_exit(), 0)
        notifications = self.notifications(shell)
        self.assertEqual(notifications[0], "callback onStart true 0")
        chunks = [int(line.split()[-1]) for line in notifications if line.startswith("callback onData ")]
        self.assertEqual(sum(chunks), 300 * 1024, "each call gets its chunk's length, not the total")
        self.assertEqual(notifications[-2:], [f"callback onSuccess {300 * 1024}", "callback onComplete"])
        self.assertFalse([line for line in notifications if line.startswith("event ")])

    def test_a_response_without_a_size_gives_length_minus_one_everywhere(self):
        body = pattern(700 * 1024)
        destination = os.path.join(self.scratch, "chunked.bin")
        with download_server({"/chunked": Resource(body, chunked=True)}) as (base, _):
            shell = self.run_page(RECORDER + """
document.addEventListener("downloadComplete", () => installer.quit());
document.addEventListener("pluginShow", () => {
  const download = installer.download(%s, %s);
  installer.log("made: length " + download.length);
  download.start();
});
""" % (json.dumps(base + "/chunked"), json.dumps(destination)))
            self.assertEqual(shell.wait_exit(), 0)
        self.assertIn("made: length -1", shell.lines)
        details = [json.loads(line.split(" ", 2)[2]) for line in self.notifications(shell)]
        self.assertGreater(len(details), 3)
        self.assertEqual({item["length"] for item in details}, {-1})
        self.assertEqual(details[-1]["receivedLength"], len(body))
        with open(destination, "rb") as file:
            self.assertTrue(file.read() == body)

    def test_an_existing_file_is_kept_and_the_notifications_carry_the_new_name(self):
        body = pattern(200 * 1024)
        directory = os.path.join(self.scratch, "downloads")
        os.mkdir(directory)
        existing = os.path.join(directory, "setup.zip")
        with open(existing, "wb") as file:
            file.write(b"the user's own file")
        with download_server({"/files/setup.zip": Resource(body)}) as (base, _):
            # A directory destination takes the source's last component: the existing file's name.
            shell = self.run_page(RECORDER + """
document.addEventListener("downloadComplete", event => {
  installer.log("object destination " + download.destination);
  installer.quit();
});
let download;
document.addEventListener("pluginShow", () => {
  download = installer.download(%s, %s);
  installer.log("planned destination " + download.destination);
  download.start();
});
""" % (json.dumps(base + "/files/setup.zip"), json.dumps(directory)))
            self.assertEqual(shell.wait_exit(), 0)
        renamed = os.path.join(directory, "setup-1.zip")
        self.assertIn(f"planned destination {existing}", shell.lines)
        self.assertIn(f"object destination {renamed}", shell.lines)
        destinations = [json.loads(line.split(" ", 2)[2])["destination"] for line in self.notifications(shell)]
        self.assertEqual(destinations[0], existing, "the start comes before the file is made")
        self.assertEqual(set(destinations[1:]), {renamed})
        with open(existing, "rb") as file:
            self.assertEqual(file.read(), b"the user's own file")
        with open(renamed, "rb") as file:
            self.assertTrue(file.read() == body)

    def test_strings_reach_the_detail_unchanged(self):
        # The destination's last two components read "...<" and "script>": the path holds "</script>".
        directory = os.path.join(self.scratch, "it's a \\ \"dir\"\nwith\u2028breaks<")
        os.mkdir(directory)
        destination = os.path.join(directory, "script>")
        with download_server({"/it's/file.bin?q='1'": Resource(b"abc", content_type="application/x-it's")}) as (base, _):
            url = base + "/it's/file.bin?q='1'"
            shell = self.run_page("""
const expected = {source: %s, destination: %s, MIMEType: "application/x-it's"};
document.addEventListener("downloadSuccess", event => {
  const intact = ["source", "destination", "MIMEType"].every(key => event.detail[key] === expected[key]);
  installer.log("strings intact: " + intact);
});
document.addEventListener("downloadComplete", () => installer.quit());
document.addEventListener("pluginShow", () => installer.download(expected.source, expected.destination).start());
""" % (script_string(url), script_string(destination)))
            self.assertEqual(shell.wait_exit(), 0)
        self.assertIn("strings intact: true", shell.lines)

    # ---- The probe

    def test_a_probe_that_gets_no_answer_gives_null_and_a_log_line(self):
        port = harness.refused_port()
        shell = self.run_page(RECORDER + """
document.addEventListener("pluginShow", () => {
  const download = installer.download("http://127.0.0.1:%d/file.zip", %s);
  installer.log("download gave " + download);
  setTimeout(() => installer.quit(), 200);
});
""" % (port, json.dumps(os.path.join(self.scratch, "file.zip"))))
        index = shell.wait_for_match(re.compile(r"^sendSynchronousRequest:returningResponse:error has failed: .+"))
        shell.wait_for_line("download gave null", start=index + 1)
        self.assertEqual(shell.wait_exit(), 0)
        self.assertEqual(self.notifications(shell), [])

    def test_an_unusable_url_gives_null_and_a_line_naming_the_call_and_the_url(self):
        port = harness.refused_port()
        cases = [
            # URL, the reason, the URL as the line gives it
            ("not a url", "unsupported URL", "not a url"),
            ("ftp://127.0.0.1/file.zip", "unsupported URL", "ftp://127.0.0.1/file.zip"),
            ("http://127.0.0.1:%d/line\nbreak" % port, ".+", "http://127.0.0.1:%d/line\\nbreak" % port),
            # A password in the URL stays out of the log.
            ("http://author:s3cret@127.0.0.1:%d/file.zip" % port, ".+",
             "http://author:***@127.0.0.1:%d/file.zip" % port),
        ]
        shell = self.run_page("""
document.addEventListener("pluginShow", () => {
  for (const url of %s)
    installer.log("download gave " + installer.download(url, %s));
  installer.quit();
});
""" % (json.dumps([url for url, _, _ in cases]), json.dumps(os.path.join(self.scratch, "file.zip"))))
        self.assertEqual(shell.wait_exit(), 0)
        start = 0
        for url, reason, logged in cases:
            with self.subTest(url):
                index = shell.wait_for_match(re.compile(r"^sendSynchronousRequest:returningResponse:error has failed: "
                                                        + reason + "$"), start=start)
                self.assertRegex(shell.lines[index + 1],
                                 "^" + re.escape(f"Downloads: installer.download({logged}) gives null: ") + reason + "$")
                self.assertEqual(shell.lines[index + 2], "download gave null")
                start = index + 3
        self.assertFalse([line for line in shell.lines if "s3cret" in line])

    def test_an_http_error_probe_still_gives_an_object(self):
        with download_server({"/missing": Resource(b"not found", content_type="text/html", status=404)}) as (base, requests):
            shell = self.run_page("""
document.addEventListener("pluginShow", () => {
  const download = installer.download(%s, %s);
  installer.log("object: " + (download !== null) + ", length " + download.length + ", type " + download.MIMEType);
  installer.quit();
});
""" % (json.dumps(base + "/missing"), json.dumps(os.path.join(self.scratch, "missing"))))
            self.assertEqual(shell.wait_exit(), 0)
            self.assertEqual([(method, path) for method, path, _ in requests], [("HEAD", "/missing")])
        self.assertIn("object: true, length 9, type text/html", shell.lines)

    # ---- Pause, resume, cancel

    # Pauses or cancels once the page has seen every byte the gated server sent: then no data
    # notice is still on its way to the page.
    STOP_AT_GATE = """
let seen = 0, stopped = false;
function atGate(object, length) {
  seen += length;
  return !stopped && seen >= %d && seen === object.receivedLength && (stopped = true);
}
""" % GATE

    def test_pause_then_resume_continues_the_count_and_the_file(self):
        body = pattern(2 * 1024 * 1024 + 11)
        destination = os.path.join(self.scratch, "resumable.bin")
        resource = Resource(body, etag='"v1"', gate=GATE)
        with download_server({"/resumable.bin": resource}) as (base, requests):
            shell = self.run_page(self.STOP_AT_GATE + """
document.addEventListener("pluginShow", () => {
  const download = installer.download(%s, %s);
  download.onData = (object, length) => {
    if (atGate(object, length)) {
      object.pause();
      installer.log("paused at " + object.receivedLength);
      object.resume();
    }
  };
  download.onComplete = object => {
    installer.log("complete at " + object.receivedLength);
    installer.quit();
  };
  download.start();
});
""" % (json.dumps(base + "/resumable.bin"), json.dumps(destination)))
            # The count goes on from the paused value: it ends at the whole size, not the remainder.
            self.assertLinesInOrder(shell, ["download can be resumed", f"paused at {GATE}",
                                            f"complete at {len(body)}"])
            self.assertEqual(shell.wait_exit(), 0)
            ranges = [headers.get("range") for method, _, headers in requests if method == "GET"]
            self.assertEqual(ranges, [None, f"bytes={GATE}-"])
            self.assertEqual(requests[-1][2].get("if-range"), '"v1"')
        with open(destination, "rb") as file:
            self.assertTrue(file.read() == body, "the continued file is the source, byte for byte")

    def test_no_data_notice_reaches_the_page_after_it_paused(self):
        # A fast local server keeps several notices on their way when the page pauses.
        body = pattern(32 * 1024 * 1024)
        destination = os.path.join(self.scratch, "fast.bin")
        with download_server({"/fast.bin": Resource(body, etag='"v1"')}) as (base, requests):
            shell = self.run_page("""
document.addEventListener("pluginShow", () => {
  const download = installer.download(%s, %s);
  let paused = false, late = 0;
  download.onData = object => {
    if (paused) { ++late; return; }
    paused = true;
    object.pause();
    setTimeout(() => { installer.log("late notices: " + late); installer.quit(); }, 1000);
  };
  download.start();
});
""" % (json.dumps(base + "/fast.bin"), json.dumps(destination)))
            shell.wait_for_line("late notices: 0")
            shell.wait_exit()

    def test_pause_of_a_transfer_that_cannot_continue_starts_afresh_on_resume(self):
        body = pattern(1024 * 1024 + 3)
        destination = os.path.join(self.scratch, "plain.bin")
        with download_server({"/plain.bin": Resource(body, gate=GATE)}) as (base, requests):
            shell = self.run_page(self.STOP_AT_GATE + """
document.addEventListener("pluginShow", () => {
  const download = installer.download(%s, %s);
  download.onData = (object, length) => {
    if (atGate(object, length)) {
      object.pause();
      installer.log("after pause " + object.receivedLength + " at " + object.destination);
      object.resume();
    }
  };
  download.onComplete = object => {
    installer.log("complete at " + object.receivedLength + " into " + object.destination);
    installer.quit();
  };
  download.start();
});
""" % (json.dumps(base + "/plain.bin"), json.dumps(destination)))
            self.assertLinesInOrder(shell, ["download can not be resumed", f"after pause 0 at {destination}",
                                            f"complete at {len(body)} into {destination}"])
            self.assertEqual(shell.wait_exit(), 0)
            ranges = [headers.get("range") for method, _, headers in requests if method == "GET"]
            self.assertEqual(ranges, [None, None], "the second transfer fetches from the beginning")
        with open(destination, "rb") as file:
            self.assertTrue(file.read() == body)

    def test_cancel_removes_the_file_and_sends_nothing_more(self):
        destination = os.path.join(self.scratch, "cancelled.bin")
        resource = Resource(pattern(1024 * 1024), etag='"v1"', gate=GATE)
        with download_server({"/cancelled.bin": resource}) as (base, _):
            shell = self.run_page(RECORDER + self.STOP_AT_GATE + """
document.addEventListener("pluginShow", () => {
  const download = installer.download(%s, %s);
  download.onData = (object, length) => {
    if (atGate(object, length)) {
      installer.log("file before cancel: " + installer.itemExists(object.destination));
      object.cancel();
      installer.log("cancelled, file: " + installer.itemExists(object.destination));
      object.pause();
      installer.log("cancelled at " + object.receivedLength);
    }
  };
  download.start();
});
""" % (json.dumps(base + "/cancelled.bin"), json.dumps(destination)))
            self.assertLinesInOrder(shell, ["file before cancel: 1", "cancelled, file: 0", f"cancelled at {GATE}"])
            # The shell lets go of the connection (once its main loop runs again, which a page's
            # run of calls can put off for a moment), and the server, going on, finds it closed.
            self.assertTrue(resource.closed_at_gate.wait(harness.LINE_TIMEOUT), "the shell closed the connection")
            resource.released.set()
            self.assertTrue(resource.gated_answer_ended.wait(harness.LINE_TIMEOUT))
            self.assertTrue(resource.was_gated_answer_broken, "the shell read on after the cancel")
            shell.send_signal(15)
            shell.wait_exit()
        after_cancel = shell.lines[shell.lines.index(f"cancelled at {GATE}") + 1:]
        self.assertFalse([line for line in after_cancel if line.startswith(("event ", "callback "))])
        self.assertNotIn("download can be resumed", shell.lines, "pause after cancel holds no transfer")
        self.assertFalse(os.path.exists(destination))

    # ---- Failure

    def test_a_broken_connection_fails_then_completes_and_the_partial_file_goes(self):
        destination = os.path.join(self.scratch, "broken.bin")
        with download_server({"/broken.bin": Resource(pattern(1024 * 1024), drop=300 * 1024)}) as (base, _):
            shell = self.run_page(RECORDER + """
document.addEventListener("downloadComplete", event => {
  setTimeout(() => {
    installer.log("file after the notices: " + installer.itemExists(event.detail.destination));
    installer.quit();
  }, 0);
});
document.addEventListener("pluginShow", () => {
  const download = installer.download(%s, %s);
  download.onFailure = (object, error) => {
    installer.log("callback onFailure " + (object === download) + " [" + error + "] file: " + installer.itemExists(object.destination));
  };
  download.start();
});
""" % (json.dumps(base + "/broken.bin"), json.dumps(destination)))
            self.assertEqual(shell.wait_exit(), 0)
        notifications = self.notifications(shell)
        self.assertRegex(notifications[-2], r"^callback onFailure true \[.+\] file: 1$")
        self.assertTrue(notifications[-1].startswith("event downloadComplete "))
        self.assertIn("file after the notices: 0", shell.lines)
        self.assertFalse(os.path.exists(destination))

    def test_a_redirection_is_followed(self):
        body = pattern(100 * 1024)
        destination = os.path.join(self.scratch, "moved.bin")
        with download_server({"/old": Resource(status=302, location="/new"), "/new": Resource(body)}) as (base, _):
            shell = self.run_page(RECORDER + """
document.addEventListener("downloadComplete", () => installer.quit());
document.addEventListener("pluginShow", () => installer.download(%s, %s).start());
""" % (json.dumps(base + "/old"), json.dumps(destination)))
            self.assertEqual(shell.wait_exit(), 0)
        self.assertEqual(shell.lines.count("download:willSendRequest:redirectResponse:"), 2)
        self.assertTrue(self.notifications(shell)[-2].startswith("event downloadSuccess "))
        with open(destination, "rb") as file:
            self.assertTrue(file.read() == body)

    # ---- Pages and memory

    def test_a_download_goes_on_while_its_page_is_hidden(self):
        destination = os.path.join(self.scratch, "background.bin")
        resource = Resource(pattern(1024 * 1024), gate=GATE)
        with download_server({"/background.bin": resource}) as (base, _):
            shell = self.run_page("""
document.addEventListener("pluginShow", () => {
  if (window.started) return;
  window.started = true;
  const download = installer.download(%s, %s);
  download.onComplete = object => {
    installer.log("First heard completion of " + object.receivedLength + " while " + installer.visibleExtension() + " is shown");
    installer.quit();
  };
  download.start();
  installer.forward();
});
""" % (json.dumps(base + "/background.bin"), json.dumps(destination)), names=("First", "Second"))
            shell.wait_for_line("Second pluginShow")
            self.assertTrue(resource.gate_reached.wait(harness.LINE_TIMEOUT))
            resource.released.set()
            shell.wait_for_line(f"First heard completion of {1024 * 1024} while Second is shown")
            self.assertEqual(shell.wait_exit(), 0)

    def test_a_large_download_keeps_the_shell_memory_flat(self):
        size = 200 * 1024 * 1024
        destination = os.path.join(self.scratch, "large.bin")
        with download_server({"/large.bin": Resource(size=size)}) as (base, _):
            shell = self.run_page("""
document.addEventListener("pluginShow", () => {
  const download = installer.download(%s, %s);
  let chunks = 0;
  download.onStart = () => installer.log("large download started");
  download.onData = () => { ++chunks; };
  download.onComplete = object => {
    installer.log("large download complete: " + object.receivedLength + " in " + chunks + " chunks");
    installer.quit();
  };
  download.start();
});
""" % (json.dumps(base + "/large.bin"), json.dumps(destination)))
            shell.wait_for_line("large download started")
            pid = shell.shell_pid()
            samples = []
            while shell.is_running and not any(line.startswith("large download complete") for line in shell.lines):
                with contextlib.suppress(OSError):
                    with open(f"/proc/{pid}/status") as status:
                        samples.extend(int(line.split()[1]) * 1024 for line in status if line.startswith("VmRSS:"))
                time.sleep(0.02)
            index = shell.wait_for_match(re.compile(r"^large download complete: \d+ in \d+ chunks$"))
            self.assertEqual(shell.wait_exit(), 0)
        self.assertTrue(shell.lines[index].startswith(f"large download complete: {size} in "))
        self.assertEqual(os.path.getsize(destination), size)
        self.assertGreater(len(samples), 1)
        growth = max(samples) - samples[0]
        self.assertLess(growth, 64 * 1024 * 1024, f"the shell's resident memory grew by {growth} bytes")


if __name__ == "__main__":
    unittest.main()
