"""Extraction jobs: listing, unpacking on a thread of its own, and the three notifications of each
run reaching the page as callbacks or as events, never between two statements of a script."""

import json
import os
import re
import stat
import time
import unittest
import zipfile

import foyer_harness as harness

setUpModule = harness.setUpModule
tearDownModule = harness.tearDownModule

# Logs every extraction event as "event <type> <source>|<destination>".
EVENT_LOGGER = """
for (const type of ["extractionStarted", "extractionFailed", "extractionSucceeded", "extractionCompleted"])
  document.addEventListener(type, event => installer.log("event " + type + " " + event.detail.source + "|" + event.detail.destination));
"""


class Extraction(harness.ShellTestCase):
    def setUp(self):
        super().setUp()
        self.payload = harness.make_archive(os.path.join(self.scratch, "payload.zip"), "payload",
                                            files={"payload/a.txt": "alpha", "payload/sub/b.txt": "beta"})

    def run_page(self, script, private_tmp=False):
        bundle = self.make_bundle()
        bundle.add_archive("Extensions/Job.zip", "Job", harness.page("Job", EVENT_LOGGER + script))
        bundle.write_preferences({"Extensions": [{"Name": "Job", "URL": "Extensions/Job.zip"}]})
        return self.launch(bundle, private_tmp=private_tmp)

    def on_show(self, body):
        return 'document.addEventListener("pluginShow", () => {\n%s\n});' % body

    def test_notifications_as_events_callbacks_or_both(self):
        destination = os.path.join(self.scratch, "out")
        os.mkdir(destination)
        cases = [
            # (what the page sets, the lines expected in order)
            ("", [f"event extractionStarted {self.payload}|{destination}",
                  f"event extractionSucceeded {self.payload}|{destination}",
                  f"event extractionCompleted {self.payload}|{destination}"]),
            ("job.onComplete = j => installer.log('callback complete ' + (j === job) + ' ' + j.destination);",
             [f"event extractionStarted {self.payload}|{destination}",
              f"event extractionSucceeded {self.payload}|{destination}",
              f"callback complete true {destination}"]),
            # Set after "start", in the same script: still called for the start.
            ("job.start(); job.onStart = j => installer.log('callback start ' + j.source); started = true;",
             [f"callback start {self.payload}", f"event extractionSucceeded {self.payload}|{destination}",
              f"event extractionCompleted {self.payload}|{destination}"]),
        ]
        for setting, expected in cases:
            with self.subTest(setting=setting):
                shell = self.run_page(self.on_show("""
  let started = false;
  const job = installer.extract(%s, %s);
  %s
  if (!started) job.start();
  job.onFailure = null;
""" % (json.dumps(self.payload), json.dumps(destination), setting)) + """
document.addEventListener("extractionCompleted", () => installer.quit());
if (%s) setTimeout(() => installer.quit(), 3000);
""" % json.dumps("callback complete" in str(expected)))
                self.assertLinesInOrder(shell, expected)
                shell.wait_exit()
                with open(os.path.join(destination, "payload", "sub", "b.txt")) as unpacked:
                    self.assertEqual(unpacked.read(), "beta")

    def test_a_missing_source_fails_and_completes(self):
        missing = os.path.join(self.scratch, "no-such.zip")
        destination = os.path.join(self.scratch, "out")
        os.mkdir(destination)
        shell = self.run_page(self.on_show("""
  const job = installer.extract(%s, %s);
  installer.log("job made: " + (job !== null) + " " + JSON.stringify(Object.keys(job)));
  job.start();
""" % (json.dumps(missing), json.dumps(destination))) + """
document.addEventListener("extractionCompleted", () => installer.quit());
""")
        self.assertLinesInOrder(shell, ["job made: true []", f"event extractionStarted {missing}|{destination}",
                                        f"event extractionFailed {missing}|{destination}",
                                        f"event extractionCompleted {missing}|{destination}"])
        shell.wait_exit()

    def test_strings_reach_the_event_detail_unchanged(self):
        awkward = "it's a \\ \"test\" </script> \u2028 \u00e9\n line"
        destination = os.path.join(self.scratch, awkward)
        shell = self.run_page(self.on_show("""
  const job = installer.extract(%s, %s);
  job.start();
""" % (json.dumps(self.payload), json.dumps(destination).replace("</", "<\\/"))) + """
document.addEventListener("extractionCompleted", event => {
  installer.log("detail " + JSON.stringify(event.detail));
  installer.quit();
});
""")
        expected = "detail " + json.dumps({"source": self.payload, "destination": destination}, ensure_ascii=False,
                                          separators=(",", ":"))
        shell.wait_for_line(expected)
        shell.wait_exit()

    def test_start_twice_gives_two_runs_and_bad_callbacks_do_not_stop_a_job(self):
        destination = os.path.join(self.scratch, "out")
        os.mkdir(destination)
        shell = self.run_page(self.on_show("""
  const job = installer.extract(%s, %s);
  let completions = 0;
  job.onStart = () => { throw new Error("a page mistake"); };
  job.onSuccess = 42;
  job.onComplete = () => { installer.log("run complete"); if (++completions === 2) installer.quit(); };
  job.start();
  job.start();
""" % (json.dumps(self.payload), json.dumps(destination))))
        shell.wait_for_line("run complete")
        second = shell.wait_for_line("run complete", start=shell.lines.index("run complete") + 1)
        self.assertGreater(second, 0)
        shell.wait_exit()
        events = [line for line in shell.lines if line.startswith("event ")]
        self.assertEqual(events, [], "callbacks set means no events, even when they throw or are no functions")

    def test_listing(self):
        empty = os.path.join(self.scratch, "empty.zip")
        zipfile.ZipFile(empty, "w").close()
        with zipfile.ZipFile(os.path.join(self.scratch, "dirs.zip"), "w") as archive:
            archive.writestr("dir/", "")
            archive.writestr("dir/file.txt", "x")
        shell = self.run_page(self.on_show("""
  installer.log("empty " + JSON.stringify(installer.filesInArchive(%s)));
  installer.log("missing " + JSON.stringify(installer.filesInArchive(%s)));
  installer.log("dirs " + JSON.stringify(installer.filesInArchive(%s)));
  installer.quit();
""" % (json.dumps(empty), json.dumps(os.path.join(self.scratch, "missing.zip")),
       json.dumps(os.path.join(self.scratch, "dirs.zip")))))
        self.assertLinesInOrder(shell, ["empty []", "missing null", 'dirs ["dir/","dir/file.txt"]'])
        shell.wait_exit()

    def test_two_jobs_at_once_land_beneath_their_own_destinations(self):
        archives = []
        for index in range(2):
            archives.append(harness.make_archive(
                os.path.join(self.scratch, f"many{index}.zip"), f"many{index}",
                files={f"many{index}/file{n}.txt": f"{index}-{n}" * 50 for n in range(300)}))
        destinations = [os.path.join(self.scratch, f"dest{index}") for index in range(2)]
        for destination in destinations:
            os.mkdir(destination)
        shell = self.run_page(self.on_show("""
  let done = 0;
  for (const [source, destination] of %s) {
    const job = installer.extract(source, destination);
    job.onComplete = () => { if (++done === 2) installer.quit(); };
    job.start();
  }
""" % json.dumps(list(zip(archives, destinations)))))
        shell.wait_exit()
        for index, destination in enumerate(destinations):
            self.assertEqual(harness.tree(destination),
                             sorted([f"many{index}"] + [f"many{index}/file{n}.txt" for n in range(300)]))

    def test_a_large_archive_unpacks_while_the_page_keeps_running(self):
        big = os.path.join(self.scratch, "big.zip")
        block = os.urandom(150 * 1024)
        with zipfile.ZipFile(big, "w", zipfile.ZIP_STORED) as archive:
            for n in range(2000):
                archive.writestr(f"big/file{n:04}.bin", block[n % 1024:] + block[:n % 1024])
        destination = os.path.join(self.scratch, "out")
        os.mkdir(destination)
        shell = self.run_page(self.on_show("""
  let ticks = 0, ticksWhileRunning = 0, running = false;
  setInterval(() => { ++ticks; if (running) ++ticksWhileRunning; }, 10);
  const job = installer.extract(%s, %s);
  job.onStart = () => { running = true; };
  job.onComplete = () => {
    running = false;
    installer.log("timer ran during the extraction: " + (ticksWhileRunning > 5));
    installer.quit();
  };
  job.start();
""" % (json.dumps(big), json.dumps(destination))))
        shell.wait_for_line("timer ran during the extraction: true", timeout=300)
        shell.wait_exit()
        self.assertEqual(len(os.listdir(os.path.join(destination, "big"))), 2000)

    def test_quitting_during_an_extraction_ends_cleanly(self):
        big = os.path.join(self.scratch, "big.zip")
        with zipfile.ZipFile(big, "w", zipfile.ZIP_STORED) as archive:
            for n in range(400):
                archive.writestr(f"big/file{n:04}.bin", os.urandom(256 * 1024))
        shell = self.run_page(self.on_show("""
  const job = installer.extract(%s, installer.getenv("TMPDIR"));
  job.onStart = () => { installer.log("started in " + installer.getenv("TMPDIR")); setTimeout(() => installer.quit(), 50); };
  job.start();
""" % json.dumps(big)))
        index = shell.wait_for_match(re.compile(r"^started in "))
        temporary = shell.lines[index].split(" ", 2)[2]
        shell.wait_exit()
        self.assertFalse(os.path.exists(temporary), "the temporary directory is removed, and nothing wrote into it after")
        self.assertFalse([line for line in shell.lines if line.startswith("Failed to remove temporary directory")])


def zip_entry(archive, name, data=b"", mode=0o100644):
    info = zipfile.ZipInfo(name)
    info.external_attr = mode << 16 | (0x10 if stat.S_ISDIR(mode) else 0)
    info.compress_type = zipfile.ZIP_DEFLATED
    archive.writestr(info, data)


def many(archive, prefix="app"):
    """120 files of four modes in six directories, enough for every thread to have its share."""
    for index in range(120):
        zip_entry(archive, f"{prefix}/d{index % 6}/f{index:03d}.txt", (b"%d " % index) * (index * 37 % 5000),
                  (0o100755, 0o100644, 0o100600, 0o100444)[index % 4])


def damage(path, member):
    with zipfile.ZipFile(path) as archive:
        info = archive.getinfo(member)
    with open(path, "r+b") as file:
        file.seek(info.header_offset + 30 + len(member) + info.compress_size // 2)
        byte = file.read(1)
        file.seek(-1, os.SEEK_CUR)
        file.write(bytes([byte[0] ^ 0xFF]))


# name: writes the archive at the path given. The first two are written in parallel, the rest by
# one thread after another (the last: in parallel until the damaged entry fails).
ARCHIVES = {
    "files": lambda archive: many(archive),
    "directories with modes": lambda archive: (zip_entry(archive, "app/", mode=0o40750),
                                               zip_entry(archive, "app/d1/", mode=0o40700),
                                               zip_entry(archive, "app/d2/", mode=0o40555), many(archive)),
    "a directory after its files": lambda archive: (many(archive), zip_entry(archive, "app/d3/", mode=0o40700)),
    "a name twice": lambda archive: (many(archive), zip_entry(archive, "app/d0/f000.txt", b"second")),
    "a symbolic link": lambda archive: (many(archive), zip_entry(archive, "app/link", b"d0/f000.txt", 0o120777)),
    "an entry leaving the destination": lambda archive: (many(archive, "first"), zip_entry(archive, "../out.txt", b"x"),
                                                         many(archive)),
    "damaged data": lambda archive: (many(archive, "first"), zip_entry(archive, "damaged.bin", os.urandom(60000)),
                                     many(archive)),
}


class ParallelExtraction(harness.ShellTestCase):
    """A job with every processor leaves what a job on one processor (so with one thread) leaves,
    and tells its page the same."""

    def run_jobs(self, cases, destinations, processors):
        bundle = self.make_bundle()
        bundle.add_archive("Extensions/Job.zip", "Job", harness.page("Job", EVENT_LOGGER + """
document.addEventListener("pluginShow", () => {
  const jobs = %s;
  const next = () => {
    if (!jobs.length) return installer.quit();
    const [source, destination] = jobs.shift();
    const job = installer.extract(source, destination);
    job.onSuccess = () => installer.log("callback success " + source);
    document.addEventListener("extractionCompleted", next, { once: true });
    job.start();
  };
  next();
});
""" % json.dumps(list(zip(cases, destinations)))))
        bundle.write_preferences({"Extensions": [{"Name": "Job", "URL": "Extensions/Job.zip"}]})
        started = time.time()
        shell = self.launch(["-c", processors, harness.FOYER_BINARY, bundle.path], executable="taskset")
        shell.wait_exit(timeout=120)
        lines = [line for line in shell.lines if line.startswith(("event ", "callback ", "Failed to write archive"))]
        return lines, started

    def test_every_processor_gives_what_one_gives(self):
        processors = sorted(os.sched_getaffinity(0))
        if len(processors) < 2:
            self.skipTest("one processor: every extraction runs on one thread")
        sources = []
        for name, write in ARCHIVES.items():
            path = os.path.join(self.scratch, name + ".zip")
            with zipfile.ZipFile(path, "w") as archive:
                write(archive)
            sources.append(path)
        damage(sources[-1], "damaged.bin")

        results = {}
        for label, allowed in (("one", str(processors[0])), ("every", ",".join(map(str, processors)))):
            base = os.path.join(self.scratch, label)
            destinations = [os.path.join(base, "out", name) for name in ARCHIVES]
            for destination in destinations:
                os.makedirs(destination)
            lines, started = self.run_jobs(sources, destinations, allowed)
            # Lines name the destination; both runs' directories are of the same depth.
            results[label] = ([line.replace(base, "BASE") for line in lines],
                              [harness.snapshot(destination, with_times=True) for destination in destinations], started)

        one, every = results["one"], results["every"]
        self.assertEqual(one[0], every[0])
        self.assertEqual(len([line for line in one[0] if line.startswith("event extractionCompleted")]), len(ARCHIVES))
        self.assertEqual(sum(line.startswith("event extractionFailed") for line in one[0]), 2, one[0])
        for name, first, second in zip(ARCHIVES, one[1], every[1]):
            with self.subTest(archive=name):
                self.assertTrue(first)
                strip = lambda tree: {path: entry[:3] for path, entry in tree.items()}
                diff = {p: (strip(first).get(p, ())[:2] + (len(strip(first).get(p, (0, 0, b""))[2]),), strip(second).get(p, ())[:2] + (len(strip(second).get(p, (0, 0, b""))[2]),)) for p in set(first) | set(second) if strip(first).get(p) != strip(second).get(p)}
                self.assertEqual(diff, {})
                # Neither restores the archive's times: each file has the time its run wrote it.
                for tree, started in ((first, one[2]), (second, every[2])):
                    for path, entry in tree.items():
                        if stat.S_ISREG(entry[0]):
                            self.assertGreaterEqual(entry[3], started - 2, path)


if __name__ == "__main__":
    unittest.main()
