"""A quit signal while files are being unpacked, by an extraction job into the user's folder or by
start-up into the temporary directory: no file ever has an entry's name without that entry's whole
contents (or, for a file that was there before, its old ones), and no file is left under a
temporary name. Each run gets two processors, so that the archives take long enough to unpack for
the signal to land while they do; the signal is sent once the first file has appeared."""

import base64
import glob
import json
import os
import shutil
import signal
import stat
import tempfile
import threading
import time
import unittest
import zipfile

import foyer_harness as harness

ENTRIES = 128
ENTRY_SIZE = 512 * 1024  # 64 MB in all
EXTENSION = "Big"

archives = {}  # kind: path
expected = {}  # entry name beneath the payload folder: contents


def setUpModule():
    harness.setUpModule()
    directory = tempfile.mkdtemp(prefix="interrupted-archives-", dir=harness.scratch_base())
    archives["directory"] = directory
    for index in range(ENTRIES):
        # Text that deflate shrinks by a quarter: decoding it, not copying, sets the pace.
        expected[f"f{index:03d}.bin"] = base64.b64encode(os.urandom(ENTRY_SIZE * 3 // 4))

    def write(path, prefix, extra=lambda archive: None):
        with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED, compresslevel=1) as archive:
            for name, contents in expected.items():
                archive.writestr(prefix + name, contents)
            extra(archive)
        return path

    def link(archive, name):
        info = zipfile.ZipInfo(name)
        info.external_attr = 0o120777 << 16
        archive.writestr(info, "f000.bin")

    # One whose files several threads write at once, and one that a link sends through the
    # archive library, entry after entry.
    archives["parallel"] = write(os.path.join(directory, "parallel.zip"), "payload/")
    archives["sequential"] = write(os.path.join(directory, "sequential.zip"), "payload/",
                                   lambda archive: link(archive, "payload/link"))
    page = harness.page(EXTENSION).encode()
    archives["extension parallel"] = write(os.path.join(directory, "extension-parallel.zip"), f"{EXTENSION}/payload/",
                                           lambda archive: archive.writestr(f"{EXTENSION}/index.html", page))
    archives["extension sequential"] = write(
        os.path.join(directory, "extension-sequential.zip"), f"{EXTENSION}/payload/",
        lambda archive: (archive.writestr(f"{EXTENSION}/index.html", page),
                         link(archive, f"{EXTENSION}/payload/link")))


def tearDownModule():
    shutil.rmtree(archives.get("directory", ""), ignore_errors=True)
    harness.tearDownModule()


def is_temporary(name):
    return ".foyer-" in name


def two_processors():
    processors = sorted(os.sched_getaffinity(0))
    return ",".join(map(str, processors[:2]))


class Reader(threading.Thread):
    """Reads, again and again until stopped, every file under an entry's name in the payload
    folders beneath `root`, and notes each that holds neither its entry's contents nor `old`."""

    def __init__(self, root, old=None):
        super().__init__(daemon=True)
        self.root = root
        self.old = old
        self.torn = []
        self.whole = set()
        self.stopped = threading.Event()

    def run(self):
        while not self.stopped.is_set():
            for path in glob.glob(os.path.join(self.root, "**", "payload", "*"), recursive=True):
                name = os.path.basename(path)
                if is_temporary(name) or name not in expected or path in self.whole:
                    continue
                try:
                    with open(path, "rb") as file:
                        contents = file.read()
                except OSError:
                    continue  # gone, with the temporary directory
                if contents == expected[name]:
                    self.whole.add(path)
                elif contents != self.old and (name, len(contents)) not in self.torn:
                    self.torn.append((name, len(contents)))
            time.sleep(0.001)

    def stop(self):
        self.stopped.set()
        self.join(30)


class InterruptedExtraction(harness.ShellTestCase):
    def wait_for_files(self, shell, folder_pattern, more_than=0):
        """Waits until a payload folder matching the pattern holds more than `more_than` entries."""
        deadline = time.monotonic() + harness.LINE_TIMEOUT
        while time.monotonic() < deadline:
            for folder in glob.glob(folder_pattern):
                try:
                    if len(os.listdir(folder)) > more_than:
                        return
                except OSError:
                    pass
            if not shell.is_running:
                break
            time.sleep(0.0005)
        self.fail(f"no file appeared in {folder_pattern}; the log was:\n{shell.log_text()}")

    def assert_only_whole_files(self, root, old=None):
        """Every file beneath `root` under an entry's name is whole (or old); none is temporary.
        Gives how many are whole."""
        whole = 0
        for path in harness.tree(root):
            name = os.path.basename(path)
            self.assertFalse(is_temporary(name), f"{path} is left under a temporary name")
            full = os.path.join(root, path)
            if name in expected and stat.S_ISREG(os.lstat(full).st_mode):
                with open(full, "rb") as file:
                    contents = file.read()
                self.assertTrue(contents in (expected[name], old), f"{path}: {len(contents)} bytes, not the entry's")
                whole += contents == expected[name]
        return whole

    def test_a_signal_during_a_job_leaves_only_whole_files(self):
        cases = [
            # (the signal, the archive)
            (signal.SIGTERM, "parallel"),
            (signal.SIGINT, "parallel"),
            (signal.SIGTERM, "sequential"),
            (signal.SIGINT, "sequential"),
        ]
        for number, kind in cases:
            with self.subTest(signal=number.name, archive=kind):
                destination = tempfile.mkdtemp(prefix="out-", dir=self.scratch)
                # Some files are there before: they keep their contents until the new ones are whole.
                os.mkdir(os.path.join(destination, "payload"))
                old = sorted(expected)[::3]
                for name in old:
                    with open(os.path.join(destination, "payload", name), "wb") as file:
                        file.write(b"old")
                bundle = self.make_bundle()
                bundle.add_archive("Extensions/Job.zip", "Job", harness.page("Job", """
document.addEventListener("pluginShow", () => {
  const job = installer.extract(%s, %s);
  job.onStart = () => installer.log("job started");
  job.onComplete = () => installer.log("job completed");
  job.start();
});
""" % (json.dumps(archives[kind]), json.dumps(destination))))
                bundle.write_preferences({"Extensions": [{"Name": "Job", "URL": "Extensions/Job.zip"}]})
                reader = Reader(destination, old=b"old")
                reader.start()
                shell = self.launch(["-c", two_processors(), harness.FOYER_BINARY, bundle.path], executable="taskset")
                shell.wait_for_line("job started")
                self.wait_for_files(shell, os.path.join(destination, "payload"), more_than=len(old))
                shell.send_signal(number)
                shell.wait_exit()
                reader.stop()

                self.assertNotIn("job completed", shell.lines, "the job had ended before the signal")
                whole = self.assert_only_whole_files(destination, old=b"old")
                self.assertLess(whole, ENTRIES, "the signal came after the last file")
                self.assertEqual(reader.torn, [], "a file had an entry's name before it was whole")

    def test_a_signal_during_start_up_unpacking_leaves_only_whole_files(self):
        for number, kind in ((signal.SIGTERM, "extension parallel"), (signal.SIGINT, "extension sequential")):
            with self.subTest(signal=number.name, archive=kind):
                bundle = self.make_bundle()
                os.makedirs(os.path.join(bundle.path, "Extensions"))
                os.link(archives[kind], os.path.join(bundle.path, "Extensions", f"{EXTENSION}.zip"))
                bundle.write_preferences({"Extensions": [{"Name": EXTENSION, "URL": f"Extensions/{EXTENSION}.zip"}]})
                shell = self.launch(["-c", two_processors(), harness.FOYER_BINARY, bundle.path], executable="taskset",
                                    private_tmp=True)
                reader = Reader(shell.private_tmp)
                reader.start()
                self.wait_for_files(shell, os.path.join(shell.private_tmp, "Installer.*", EXTENSION, "payload"))
                shell.send_signal(number)
                shell.wait_exit()
                reader.stop()

                self.assertNotIn(f"{EXTENSION} pluginInit", shell.lines, "the pages loaded: unpacking had ended")
                self.assertLess(len(reader.whole), ENTRIES, "every file was seen whole: unpacking had ended")
                self.assertEqual(reader.torn, [], "a file had an entry's name before it was whole")
                self.assert_only_whole_files(shell.private_tmp)
                self.assertEqual(shell.temporary_directories(), [], "termination removes the temporary directory")


if __name__ == "__main__":
    unittest.main()
