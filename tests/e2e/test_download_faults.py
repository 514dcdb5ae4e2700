"""Downloads when things go wrong around them: the shell quits mid-download, the destination's
folder goes away, the connection breaks off and the server continues (or ignores) the range."""

import json
import os
import re
import shutil
import signal
import unittest

import foyer_harness as harness

setUpModule = harness.setUpModule
tearDownModule = harness.tearDownModule

GATE = 256 * 1024

pattern = harness.pattern
Resource = harness.Resource
download_server = harness.download_server

# Logs one line when the download ends: what the page heard, summed up.
SUMMARY = """
let starts = 0, sum = 0, successes = 0, failures = [];
function follow(download) {
  download.onStart = () => ++starts;
  download.onData = (object, length) => { sum += length; };
  download.onSuccess = () => ++successes;
  download.onFailure = (object, error) => failures.push(error + " / file: " + installer.itemExists(object.destination));
  download.onComplete = object => {
    installer.log("summary " + JSON.stringify({starts, sum, received: object.receivedLength, successes, failures,
                                               destination: object.destination,
                                               exists: installer.itemExists(object.destination)}));
    installer.quit();
  };
  download.start();
}
"""


def summary_of(shell):
    index = shell.wait_for_match(re.compile(r"^summary "))
    return json.loads(shell.lines[index].split(" ", 1)[1])


class DownloadFaults(harness.ShellTestCase):
    def run_page(self, script):
        bundle = self.make_bundle()
        bundle.add_archive("Extensions/Faults.zip", "Faults", harness.page("Faults", script))
        bundle.write_preferences({"Extensions": [{"Name": "Faults", "URL": "Extensions/Faults.zip"}]})
        return self.launch(bundle)

    def download_page(self, url, destination, at_gate=""):
        """A page that downloads `url` to `destination`, running `at_gate` once it has heard GATE bytes."""
        return self.run_page(SUMMARY + """
document.addEventListener("pluginShow", () => {
  const download = installer.download(%s, %s);
  follow(download);
  const onData = download.onData;
  let isAtGate = false;
  download.onData = (object, length) => {
    onData(object, length);
    if (!isAtGate && object.receivedLength >= %d) {
      isAtGate = true;
      installer.log("at gate, file: " + installer.itemExists(object.destination));
      %s
    }
  };
});
""" % (json.dumps(url), json.dumps(destination), GATE, at_gate))

    # ---- Quitting

    def test_a_quit_signal_mid_download_removes_the_partial_file(self):
        body = pattern(4 * 1024 * 1024 + 5)
        cases = [
            # signal, what the page does at the gate
            (signal.SIGTERM, ""),
            (signal.SIGINT, ""),
            (signal.SIGHUP, ""),
            # A paused download's file would outlive what could continue it.
            (signal.SIGTERM, "object.pause();"),
        ]
        for number, at_gate in cases:
            with self.subTest(signal=signal.Signals(number).name, at_gate=at_gate):
                directory = os.path.join(self.scratch, f"{number}-{len(at_gate)}")
                os.mkdir(directory)
                destination = os.path.join(directory, "app.bin")
                resource = Resource(body, etag='"v1"', gate=GATE)
                with download_server({"/app.bin": resource}) as (base, _):
                    shell = self.download_page(base + "/app.bin", destination, at_gate)
                    shell.wait_for_line("at gate, file: 1")
                    shell.send_signal(number)
                    shell.wait_exit()
                    self.assertEqual(os.listdir(directory), [], "no partial file is left")
                    self.assertFalse([line for line in shell.lines if line.startswith("summary ")],
                                     "a quit tells the page nothing")

                    # The next run writes under the same name: the gate is used up.
                    again = self.download_page(base + "/app.bin", destination)
                    self.assertEqual(again.wait_exit(), 0)
                    self.assertEqual(summary_of(again)["destination"], destination)
                with open(destination, "rb") as file:
                    self.assertTrue(file.read() == body)

    # ---- The destination goes away

    def test_a_download_whose_folder_goes_away_fails(self):
        cases = [
            ("removed", lambda folder: shutil.rmtree(folder)),
            ("moved to the trash", lambda folder: os.rename(folder, folder + ".trashed")),
        ]
        for description, take_away in cases:
            with self.subTest(description):
                folder = os.path.join(self.scratch, description.replace(" ", "-"))
                os.mkdir(folder)
                destination = os.path.join(folder, "app.bin")
                resource = Resource(pattern(2 * 1024 * 1024), etag='"v1"', gate=GATE)
                with download_server({"/app.bin": resource}) as (base, _):
                    shell = self.download_page(base + "/app.bin", destination)
                    shell.wait_for_line("at gate, file: 1")
                    take_away(folder)
                    resource.released.set()
                    self.assertEqual(shell.wait_exit(), 0)
                summary = summary_of(shell)
                self.assertEqual(summary["successes"], 0)
                self.assertEqual(summary["failures"], [
                    "The destination was moved or removed before the download finished / file: 0"])
                self.assertEqual(summary["exists"], 0)
                self.assertFalse(os.path.exists(destination))

    # ---- Broken connections

    def test_a_broken_connection_is_continued_and_each_byte_reported_once(self):
        size = 3 * 1024 * 1024 + 11
        cases = [
            # what the server does, the Range of each GET it receives, the status of each answer
            ("drops twice mid-body", dict(breaks=(700 * 1024, 2 * 1024 * 1024)),
             [None, f"bytes={700 * 1024}-", f"bytes={2 * 1024 * 1024}-"]),
            ("ignores Range and sends the whole body again", dict(breaks=(1024 * 1024,), honours_ranges=False),
             [None, f"bytes={1024 * 1024}-"]),
        ]
        for description, faults, expected_ranges in cases:
            with self.subTest(description):
                body = pattern(size, seed=3)
                destination = os.path.join(self.scratch, description.replace(" ", "-") + ".bin")
                with download_server({"/app.bin": Resource(body, etag='"v1"', **faults)}) as (base, requests):
                    url = base + "/app.bin"
                    shell = self.run_page(SUMMARY + """
document.addEventListener("pluginShow", () => follow(installer.download(%s, %s)));
""" % (json.dumps(url), json.dumps(destination)))
                    self.assertEqual(shell.wait_exit(), 0)
                    gets = [headers for method, _, headers in requests if method == "GET"]
                self.assertEqual(summary_of(shell), {"starts": 1, "sum": size, "received": size, "successes": 1,
                                                     "failures": [], "destination": destination, "exists": 1})
                with open(destination, "rb") as file:
                    self.assertTrue(file.read() == body, "the file is the source, byte for byte")
                self.assertEqual([headers.get("range") for headers in gets], expected_ranges)
                self.assertEqual({headers.get("if-range") for headers in gets[1:]}, {'"v1"'})
                retries = [line for line in shell.lines if line.startswith(f"Download of {url} broke off at ")]
                self.assertEqual(len(retries), len(expected_ranges) - 1, "one line per retry")


if __name__ == "__main__":
    unittest.main()
