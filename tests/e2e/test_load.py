"""Load: a page that makes a million calls and holds a million objects, and ten extraction jobs and
twenty downloads from three pages at once; the shell stays bounded and answers every one."""

import json
import os
import re
import sys
import unittest

import foyer_harness as harness
from test_hostile import MILLION, HostileTestCase, MemoryWatch, resident_kilobytes

setUpModule = harness.setUpModule
tearDownModule = harness.tearDownModule


class Load(HostileTestCase):
    def test_a_million_calls_and_a_million_objects_leave_the_shell_bounded(self):
        # A million calls take a minute or two on a quiet machine and more on a busy one: nothing
        # here is timed, so the shell gets as long as the wait below.
        shell = self.run_pages([("Calls", """
const total = %d;
const chunk = 10000;
let made = 0;
const job = installer.extract("/nonexistent.zip", "/nonexistent");
const kept = [];
function step() {
  // Half of the calls hand the shell a new page function that the page keeps; the other half get
  // a new shell object that the page drops.
  for (let i = 0; i < chunk; i += 2) {
    const callback = function () {};
    kept.push(callback);
    job.onComplete = callback;
    installer.extract("/nonexistent.zip", "/nonexistent");
  }
  made += chunk;
  if (made %% 100000 === 0)
    installer.log("calls " + made);
  if (made < total) {
    setTimeout(step, 0);
    return;
  }
  // A million objects of the page's own, held by it and handed to the shell at once.
  const many = [];
  for (let i = 0; i < 1000000; ++i)
    many.push({ index: i });
  job.onStart = many;
  installer.log("page holds " + (kept.length + many.length) + " objects; last callback kept: " + (job.onComplete === callback()));
  function callback() { return kept[kept.length - 1]; }
}
document.addEventListener("pluginShow", () => { installer.log("baseline"); setTimeout(step, 0); });
""" % MILLION)], time_limit=600)
        shell.wait_for_line("baseline")
        pid = shell.shell_pid()
        baseline = resident_kilobytes(pid)
        watch = MemoryWatch(pid)
        index = shell.wait_for_match(re.compile(r"^page holds \d+ objects"), timeout=600)
        largest = watch.stop()
        self.assertEqual(shell.lines[index], f"page holds {MILLION // 2 + 1000000} objects; last callback kept: true")
        sys.stderr.write(f"  the shell grew by {(largest - baseline) // 1024} MiB at most\n")
        self.assertLess(largest - baseline, 200 * 1024, "the shell's memory (KiB)")
        self.quit(shell)

    def test_ten_extraction_jobs_and_twenty_downloads_from_three_pages(self):
        archives, destinations, expected_trees = [], [], []
        for index in range(10):
            files = {f"job{index}/file{n}.txt": f"job {index} file {n} " * (50 + n) for n in range(40)}
            archives.append(harness.make_archive(os.path.join(self.scratch, f"job{index}.zip"), f"job{index}", files=files))
            destination = os.path.join(self.scratch, f"out{index}")
            os.mkdir(destination)
            destinations.append(destination)
            expected_trees.append((files, destination))
        served = {f"/file{index}.bin": os.urandom(64 * 1024 * (index + 1)) for index in range(20)}
        download_directory = os.path.join(self.scratch, "downloads")
        os.mkdir(download_directory)

        with harness.http_server(served) as base:
            work = {"A": ([0, 1, 2, 3], range(0, 7)), "B": ([4, 5, 6], range(7, 14)), "C": ([7, 8, 9], range(14, 20))}
            pages = []
            for name, (jobs, downloads) in work.items():
                plan = {
                    "jobs": [[index, archives[index], destinations[index]] for index in jobs],
                    "downloads": [[index, f"{base}/file{index}.bin", os.path.join(download_directory, f"file{index}.bin")]
                                  for index in downloads],
                }
                pages.append((name, """
const plan = %s;
let left = plan.jobs.length + plan.downloads.length;
function done() { if (--left === 0) installer.log(PAGE_NAME + " all done"); }
document.addEventListener("pluginInit", () => {
  for (const [index, source, destination] of plan.jobs) {
    const job = installer.extract(source, destination);
    const say = what => installer.log("job" + index + " " + what);
    job.onStart = () => say("start");
    job.onFailure = () => say("failure");
    job.onSuccess = () => say("success");
    job.onComplete = () => { say("complete"); done(); };
    job.start();
  }
  for (const [index, url, destination] of plan.downloads) {
    const download = installer.download(url, destination);
    const say = what => installer.log("download" + index + " " + what);
    download.onStart = () => say("start");
    download.onData = (object, length) => say("data " + length);
    download.onFailure = (object, error) => say("failure " + error);
    download.onSuccess = () => say("success");
    download.onComplete = () => { say("complete"); done(); };
    download.start();
  }
});
""" % json.dumps(plan)))
            shell = self.run_pages(pages)
            for name in work:
                shell.wait_for_line(f"{name} all done", timeout=180)
            self.quit(shell)

        def notifications(prefix):
            return [line.split(" ", 1)[1] for line in shell.lines if line.startswith(prefix + " ")]

        for index in range(10):
            with self.subTest(job=index):
                self.assertEqual(notifications(f"job{index}"), ["start", "success", "complete"])
                files, destination = expected_trees[index]
                for member, content in files.items():
                    with open(os.path.join(destination, member)) as file:
                        self.assertEqual(file.read(), content)
        for index in range(20):
            with self.subTest(download=index):
                seen = notifications(f"download{index}")
                self.assertEqual((seen[0], seen[-2:]), ("start", ["success", "complete"]))
                chunks = seen[1:-2]
                self.assertTrue(all(chunk.startswith("data ") for chunk in chunks), seen)
                data = served[f"/file{index}.bin"]
                self.assertEqual(sum(int(chunk.split()[1]) for chunk in chunks), len(data))
                with open(os.path.join(download_directory, f"file{index}.bin"), "rb") as file:
                    self.assertEqual(file.read(), data)


if __name__ == "__main__":
    unittest.main()
