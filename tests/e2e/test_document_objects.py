"""Shell objects belong to the document that made them: once it is gone (its web process killed, or
the page reloaded), the document in its place hears nothing of them, a download it left running is
cancelled, its partial file removed, and a command it left running ends with its whole group."""

import json
import os
import re
import signal
import time
import unittest

import foyer_harness as harness

setUpModule = harness.setUpModule
tearDownModule = harness.tearDownModule

Resource = harness.Resource
download_server = harness.download_server

PAGE = "Docs"
# Slow enough to be running long after the first document is gone: 64 KiB each 50 ms, 32 MiB.
SIZE = 32 * 1024 * 1024
PACE = 0.05
# How long the new document is watched for notices of the old download.
QUIET_SECONDS = 3

# Every load makes an extraction job (never started) and a download, each callback and event
# logged under the load's own label; only the first load starts its download, and it ends its
# document by `ENDING` once its download has been heard of a few times.
SCRIPT = """
const S = %s;
const load = Number(installer.getenv("DOC_LOADS") || "0") + 1;
installer.setenv("DOC_LOADS", String(load));
const label = "load" + load;
const heard = what => installer.log("heard " + label + " " + what);
for (const name of ["downloadStarted", "downloadFailed", "downloadSuccess", "downloadComplete",
                    "extractionStarted", "extractionFailed", "extractionSuccess", "extractionComplete",
                    "extractionProgress"])
  document.addEventListener(name, () => heard("event " + name));
let data = 0;
document.addEventListener("pluginShow", () => {
  const job = installer.extract(S.archive, S.out + load);
  for (const name of ["onStart", "onSuccess", "onFailure", "onComplete", "onProgress"])
    job[name] = () => heard("job " + name);
  const download = installer.download(S.url, S.folder + "/file" + load + ".bin");
  for (const name of ["onStart", "onSuccess", "onFailure", "onComplete"])
    download[name] = () => heard("download " + name);
  download.onData = () => {
    heard("download onData");
    if (load === 1 && ++data === 3 && S.ending === "reload")
      setTimeout(() => location.reload(), 0);
  };
  window.objects = [job, download];
  if (load === 1)
    download.start();
  installer.log("made " + label);
});
"""

# The same with a command object: the first load starts one whose group sleeps, and ends its
# document by `ENDING` once the command has told its group.
COMMAND_SCRIPT = """
const S = %s;
const load = Number(installer.getenv("DOC_LOADS") || "0") + 1;
installer.setenv("DOC_LOADS", String(load));
const label = "load" + load;
const heard = what => installer.log("heard " + label + " " + what);
for (const name of ["commandOutput", "commandComplete"])
  document.addEventListener(name, () => heard("event " + name));
document.addEventListener("pluginShow", () => {
  const command = installer.command("/bin/sh", ["-c", "echo $$; sleep 30"]);
  command.onOutput = (self, line) => {
    heard("command onOutput " + line);
    if (load === 1 && S.ending === "reload")
      setTimeout(() => location.reload(), 0);
  };
  command.onComplete = () => heard("command onComplete");
  window.objects = [command];
  if (load === 1)
    command.start();
  installer.log("made " + label);
});
"""


class DocumentObjects(harness.ShellTestCase):
    def run_command_case(self, ending):
        bundle = self.make_bundle()
        bundle.add_archive(f"Extensions/{PAGE}.zip", PAGE,
                           harness.page(PAGE, COMMAND_SCRIPT % json.dumps({"ending": ending})))
        bundle.write_preferences({"Extensions": [{"Name": PAGE, "URL": f"Extensions/{PAGE}.zip"}]})
        shell = self.launch(bundle)
        told = shell.wait_for_match(re.compile(r"^heard load1 command onOutput \d+$"))
        group = int(shell.lines[told].rsplit(" ", 1)[1])
        if ending == "kill":
            # A reloading page may have ended its group already; here the test ends the document.
            self.assertTrue(harness.wait_until(lambda: len(harness.process_group_members(group)) >= 2),
                            "the command's group sleeps")
            processes = harness.web_processes(shell)
            self.assertEqual(len(processes), 1)
            os.kill(processes[0], signal.SIGKILL)
        ended = shell.wait_for_line("made load2")
        gone = f"{PAGE}: the document that made command /bin/sh is gone; it is cancelled"
        shell.wait_for_line(gone)
        self.assertTrue(harness.wait_until(lambda: harness.process_group_members(group) == []),
                        "the command's whole group has ended")
        time.sleep(1)
        lines = list(shell.lines)
        self.assertEqual(lines.count(gone), 1)
        self.assertEqual([line for line in lines if line.startswith("heard load2 ")], [],
                         "the new document hears nothing of the old command, its end neither")
        self.assertFalse([line for line in lines[ended:] if line.startswith("heard load1 ")])
        shell.send_signal(signal.SIGTERM)
        self.assertEqual(shell.wait_exit(), 143)

    def run_case(self, ending):
        folder = os.path.join(self.scratch, "downloads")
        os.makedirs(folder)
        archive = harness.make_archive(os.path.join(self.scratch, "payload.zip"), "Payload", "<p>payload</p>")
        resource = Resource(size=SIZE, pace=PACE)
        with download_server({"/slow.bin": resource}) as (base, requests):
            url = base + "/slow.bin"
            values = {"url": url, "folder": folder, "archive": archive,
                      "out": os.path.join(self.scratch, "out"), "ending": ending}
            bundle = self.make_bundle()
            bundle.add_archive(f"Extensions/{PAGE}.zip", PAGE,
                               harness.page(PAGE, SCRIPT % json.dumps(values).replace("<", "\\u003c")))
            bundle.write_preferences({"Extensions": [{"Name": PAGE, "URL": f"Extensions/{PAGE}.zip"}]})
            shell = self.launch(bundle)
            shell.wait_for_line("heard load1 download onStart")
            shell.wait_for_line("heard load1 download onData")
            if ending == "kill":
                self.assertTrue(harness.wait_until(lambda: shell.lines.count("heard load1 download onData") >= 3))
                processes = harness.web_processes(shell)
                self.assertEqual(len(processes), 1)
                os.kill(processes[0], signal.SIGKILL)
            ended = shell.wait_for_line("made load2")
            gone = f"{PAGE}: the document that made download {url} is gone; it is cancelled"
            shell.wait_for_line(gone)
            time.sleep(QUIET_SECONDS)
            self.assertFalse(resource.body_sent.is_set(), "the old download did not run to its end")
            lines = list(shell.lines)
            self.assertTrue(shell.is_running)

        self.assertEqual(lines.count(gone), 1, "one line for the old download")
        self.assertEqual([line for line in lines if line.startswith("heard load2 ")], [],
                         "the new document's objects hear nothing of the old download")
        self.assertFalse([line for line in lines[ended:] if line.startswith("heard load1 ")],
                         "the old document hears nothing once the new one is there")
        self.assertFalse([line for line in lines if "extraction job" in line and "is gone" in line],
                         "an unstarted job has no work to end")
        self.assertEqual(os.listdir(folder), [], "no partial file is left")
        self.assertFalse([headers for _, _, headers in requests if "range" in headers],
                         "nothing resumes the old download")
        shell.send_signal(signal.SIGTERM)
        self.assertEqual(shell.wait_exit(), 143)

    def test_a_killed_web_process_ends_the_old_documents_download(self):
        self.run_case("kill")

    def test_a_reload_ends_the_old_documents_download(self):
        self.run_case("reload")

    def test_a_killed_web_process_ends_the_old_documents_command_group(self):
        self.run_command_case("kill")

    def test_a_reload_ends_the_old_documents_command_group(self):
        self.run_command_case("reload")


if __name__ == "__main__":
    unittest.main()
