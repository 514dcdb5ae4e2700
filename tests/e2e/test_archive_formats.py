"""Payloads in the formats Linux ships (.tar.gz, .tar.bz2, .tar.xz, .tar.zst, .tar.lz4, .tar.lzma),
read only by a bundle whose Info.plist sets FoyerCompressedArchives; the line that says why an
archive failed; and the line that says which libarchive was loaded."""

import ctypes
import json
import plistlib
import os
import re
import shutil
import subprocess

import foyer_harness as harness
from foyer_harness import page
from test_extraction import EVENT_LOGGER
from test_startup import LOADED_LIBRARY, StartupTestCase

setUpModule = harness.setUpModule
tearDownModule = harness.tearDownModule

KEY = "FoyerCompressedArchives"
HINT = ("; the archive is compressed as a whole ({}), which the shell decodes only when the bundle's Info.plist "
        "sets FoyerCompressedArchives")

# Runs each [source, destination] job in turn: the listing first, then the job, whose four
# notifications go as events and whose progress goes to a callback; the last figures are logged
# once it has completed.
JOB_RUNNER = EVENT_LOGGER + """
document.addEventListener("pluginShow", () => {
  const jobs = %s;
  const next = () => {
    if (!jobs.length) return installer.quit();
    const [source, destination] = jobs.shift();
    installer.log("list " + source + " " + JSON.stringify(installer.filesInArchive(source)));
    const job = installer.extract(source, destination);
    let figures = null;
    job.onProgress = (_job, ...told) => { figures = told; };
    document.addEventListener("extractionCompleted", () => {
      installer.log("progress " + source + " " + JSON.stringify(figures));
      next();
    }, { once: true });
    job.start();
  };
  next();
});
"""


def make_tree(root, large=False):
    """Files of the modes an installer ships (each kept whole by a umask of 022), folders, a link;
    with `large`, a file big enough for xz -T0 to write several blocks."""
    files = {"app/bin/run": (b"#!/bin/sh\necho run\n", 0o755), "app/share/readme.txt": (b"read me\n" * 100, 0o644),
             "app/share/private": (b"private\n", 0o600), "app/share/fixed.txt": (b"fixed\n", 0o444),
             "app/lib/own/only.txt": (b"own\n", 0o644)}
    if large:
        files["app/large.bin"] = (os.urandom(1 << 20) * 3 + os.urandom(1 << 20), 0o644)
    for name, (data, mode) in files.items():
        path = os.path.join(root, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as file:
            file.write(data)
        os.chmod(path, mode)
    os.chmod(os.path.join(root, "app", "lib", "own"), 0o700)
    os.symlink("share/readme.txt", os.path.join(root, "app", "readme"))
    return root


def pipe(command, source, target):
    with open(target, "wb") as output:
        subprocess.run(command + [source], stdout=output, check=True)
    os.remove(source)


def tar_then(*command):
    """A plain tar of the tree, then `command` compresses it (reading the file, writing stdout)."""
    def make(tree, path):
        subprocess.run(["tar", "-cf", path + ".plain", "-C", tree, "app"], check=True)
        pipe(list(command), path + ".plain", path)
    return make


def plain_tar(tree, path):
    subprocess.run(["tar", "-cf", path, "-C", tree, "app"], check=True)


def dot_tar(tree, path):
    # "./" first, as `tar -C folder .` writes it.
    subprocess.run(["tar", "-cf", path, "-C", tree, "."], check=True)


def zip_archive(tree, path):
    subprocess.run(["zip", "-qry", path, "app"], cwd=tree, check=True)


def truncated(make):
    def cut(tree, path):
        make(tree, path)
        with open(path, "r+b") as file:
            file.truncate(os.path.getsize(path) // 2)
    return cut


def damaged(tree, path):
    # The second entry's header checksum no longer matches its header.
    plain_tar(tree, path)
    with open(path, "r+b") as file:
        file.seek(512 + 148)
        file.write(b"9999999")


# name: (how it is made, the large tree, libarchive's reason for failing or None)
ARCHIVES = {
    "payload.zip": (zip_archive, False, None),
    "payload.tar": (plain_tar, False, None),
    "dot.tar": (dot_tar, False, None),
    "payload.tar.gz": (tar_then("gzip", "-c"), False, None),
    "payload.tar.bz2": (tar_then("bzip2", "-c"), False, None),
    "payload.tar.xz": (tar_then("xz", "-T1", "-c"), False, None),
    "blocks.tar.xz": (tar_then("xz", "-T0", "--block-size=1MiB", "-c"), True, None),
    "payload.tar.zst": (tar_then("zstd", "-q", "-c"), False, None),
    "payload.tar.lz4": (tar_then("lz4", "-q", "-c"), False, None),
    "payload.tar.lzma": (tar_then("xz", "--format=lzma", "-c"), False, None),
    "truncated.tar": (truncated(plain_tar), True, "Truncated tar archive"),
    "truncated.tar.gz": (truncated(tar_then("gzip", "-c")), False, "truncated gzip input"),
    "truncated.tar.xz": (truncated(tar_then("xz", "-T1", "-c")), False, "Lzma library error:  No progress is possible"),
    "damaged.tar": (damaged, False, "Damaged tar archive"),
}


class CompressedArchives(harness.ShellTestCase):
    def setUp(self):
        super().setUp()
        trees = {large: make_tree(os.path.join(self.scratch, "tree-large" if large else "tree"), large)
                 for large in (False, True)}
        self.sources = {}
        for name, (make, large, _) in ARCHIVES.items():
            path = os.path.join(self.scratch, "archives", name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            make(trees[large], path)
            self.sources[name] = path

    def run_jobs(self, names, info):
        """Each archive listed and unpacked by a page of a bundle with `info`; gives the shell and
        each archive's destination."""
        destinations = {name: os.path.join(self.scratch, "out", str(len(info)), name) for name in names}
        for destination in destinations.values():
            os.makedirs(destination)
        bundle = self.make_bundle(info=info)
        jobs = [[self.sources[name], destinations[name]] for name in names]
        bundle.add_archive("Extensions/Job.zip", "Job", page("Job", JOB_RUNNER % json.dumps(jobs)))
        bundle.write_preferences({"Extensions": [{"Name": "Job", "URL": "Extensions/Job.zip"}]})
        shell = self.launch(bundle)
        self.assertEqual(shell.wait_exit(timeout=120), 0, shell.log_text())
        return shell, destinations

    def job_lines(self, shell, source):
        prefixes = tuple(f"event {kind} {source}|" for kind in
                         ("extractionStarted", "extractionSucceeded", "extractionFailed", "extractionCompleted"))
        return [line.split(" ", 2)[1] for line in shell.lines if line.startswith(prefixes)]

    def test_with_the_key_every_format_unpacks_as_bsdtar_unpacks_it(self):
        shell, destinations = self.run_jobs(list(ARCHIVES), {"CFBundleName": "Formats", KEY: True})
        for name, (_, _, reason) in ARCHIVES.items():
            source, destination = self.sources[name], destinations[name]
            with self.subTest(archive=name):
                listing = shell.lines[shell.wait_for_match(re.compile("^list " + re.escape(source) + " "))]
                listed = json.loads(listing.split(" ", 2)[2])
                figures = json.loads(shell.lines[shell.wait_for_match(
                    re.compile("^progress " + re.escape(source) + " "))].split(" ", 2)[2])
                failures = [line for line in shell.lines if line.startswith(f"Extraction of {source} into ")]
                # A failing archive's names are those before the damage (bsdtar may read on past
                # a damaged header), none when not even its start can be read.
                names = subprocess.run(["bsdtar", "-tf", source], capture_output=True, text=True).stdout.splitlines()
                if reason is None or listed is None:
                    self.assertEqual(listed, names if names or reason is None else None)
                else:
                    self.assertEqual(listed, names[:len(listed)])
                if reason is None:
                    self.assertEqual(self.job_lines(shell, source),
                                     ["extractionStarted", "extractionSucceeded", "extractionCompleted"])
                    self.assertEqual(failures, [])
                    expected = os.path.join(self.scratch, "bsdtar", name)
                    os.makedirs(expected)
                    subprocess.run(["bsdtar", "-xpmf", source, "-C", expected], check=True)
                    # Neither the shell nor bsdtar -m restores the archive's times.
                    self.assertEqual(harness.snapshot(destination), harness.snapshot(expected))
                    sizes = sum(os.lstat(os.path.join(expected, n)).st_size for n in names
                                if os.path.isfile(os.path.join(expected, n))
                                and not os.path.islink(os.path.join(expected, n)))
                    self.assertEqual(figures, [len(names), len(names), sizes, sizes])
                else:
                    self.assertEqual(self.job_lines(shell, source),
                                     ["extractionStarted", "extractionFailed", "extractionCompleted"])
                    self.assertEqual(len(failures), 1, failures)
                    self.assertRegex(failures[0], "^Extraction of " + re.escape(f"{source} into {destination}")
                                     + r" failed: (entry \S+ \S+: )?" + re.escape(reason))
                    self.assertNotIn(KEY, failures[0])

    def test_the_multi_block_xz_has_several_blocks(self):
        listing = subprocess.run(["xz", "--robot", "--list", self.sources["blocks.tar.xz"]], capture_output=True,
                                 text=True, check=True).stdout
        blocks = int(next(line for line in listing.splitlines() if line.startswith("file")).split("\t")[3])
        self.assertGreater(blocks, 2)

    def test_without_the_key_a_compressed_archive_is_refused_and_the_line_names_the_key(self):
        refused = {"payload.tar.gz": "gzip", "payload.tar.xz": "xz", "payload.tar.zst": "zstd",
                   "payload.tar.bz2": "bzip2", "payload.tar.lz4": "lz4", "payload.tar.lzma": "lzma"}
        shell, destinations = self.run_jobs([*refused, "payload.tar", "payload.zip"], {"CFBundleName": "Standard"})
        for name, compression in refused.items():
            source, destination = self.sources[name], destinations[name]
            with self.subTest(archive=name):
                reason = "Unrecognized archive format" + HINT.format(compression)
                self.assertLinesInOrder(shell, [f"Listing of {source} failed: {reason}", f"list {source} null",
                                                f"event extractionStarted {source}|{destination}",
                                                f"Extraction of {source} into {destination} failed: {reason}",
                                                f"event extractionFailed {source}|{destination}",
                                                f"event extractionCompleted {source}|{destination}"])
                self.assertEqual(os.listdir(destination), [])
        for name in ("payload.tar", "payload.zip"):
            with self.subTest(archive=name):
                self.assertEqual(self.job_lines(shell, self.sources[name]),
                                 ["extractionStarted", "extractionSucceeded", "extractionCompleted"])
                self.assertEqual(sorted(os.listdir(os.path.join(destinations[name], "app"))),
                                 ["bin", "lib", "readme", "share"])


class CompressedExtensions(StartupTestCase):
    def add_tar_extension(self, bundle, name):
        folder = os.path.join(self.scratch, "pages", name)
        os.makedirs(folder)
        with open(os.path.join(folder, "index.html"), "w") as file:
            file.write(page(name, "document.addEventListener('pluginShow', () => installer.quit());"))
        os.makedirs(os.path.join(bundle.path, "Extensions"), exist_ok=True)
        archive = os.path.join(bundle.path, "Extensions", name + ".tar.gz")
        subprocess.run(["tar", "-czf", archive, "-C", os.path.dirname(folder), name], check=True)
        return archive

    def test_a_tar_gz_extension_starts_with_the_key_and_fails_start_up_without_it(self):
        for info, is_started in (({KEY: True}, True), ({}, False)):
            with self.subTest(info=info):
                bundle = self.make_bundle(info=info)
                archive = self.add_tar_extension(bundle, "Welcome")
                bundle.write_preferences({"Extensions": [{"Name": "Welcome", "URL": "Extensions/Welcome.tar.gz"}]})
                shell = self.launch(bundle, private_tmp=True)
                if is_started:
                    shell.wait_for_line("Welcome pluginShow")
                    self.assertEqual(shell.wait_exit(), 0)
                else:
                    detail = (r"Extension Welcome \(Extensions/Welcome\.tar\.gz\): " + re.escape(archive)
                              + " does not unpack: " + re.escape("Unrecognized archive format" + HINT.format("gzip")))
                    self.expect_failure(shell, ["Using internal preferences file"], [], detail)
                shutil.rmtree(os.path.join(self.scratch, "pages"))

    def test_one_line_names_the_libarchive_that_was_loaded(self):
        library = ctypes.CDLL("libarchive.so.13")
        library.archive_version_string.restype = ctypes.c_char_p
        version = library.archive_version_string().decode().split(" ")[1]
        with open("/proc/self/maps") as maps:
            loaded = {os.path.realpath(line.split()[-1]) for line in maps if "libarchive.so" in line}
        bundle = self.make_bundle()
        bundle.write_preferences({"Extensions": bundle.add_pages(["Welcome"], script=lambda name:
                                  "document.addEventListener('pluginShow', () => installer.quit());")})
        shell = self.launch(bundle)
        self.assertEqual(shell.wait_exit(), 0)
        lines = [line for line in shell.lines if "libarchive" in line or line == "Dynamic library loaded!"]
        self.assertEqual(len(lines), 1, lines)
        self.assertRegex(lines[0], LOADED_LIBRARY)
        self.assertEqual(lines[0].split(" ")[2], version)
        self.assertEqual({lines[0].split(" ")[4]}, loaded)


class MadeBundles(harness.ShellTestCase):
    def test_make_bundle_sets_the_key_unless_told_not_to(self):
        os.makedirs(os.path.join(self.scratch, "pages", "Welcome"))
        with open(os.path.join(self.scratch, "pages", "Welcome", "index.html"), "w") as file:
            file.write(page("Welcome"))
        harness.write_plist(os.path.join(self.scratch, "InstallerPreferences.plist"),
                            {"Extensions": [{"Name": "Welcome"}]})
        make_bundle = os.path.join(harness.REPOSITORY, "scripts", "make-bundle")
        for options, expected in (([], True), (["--no-compressed-archives"], None)):
            with self.subTest(options=options):
                subprocess.run([make_bundle, "--no-shell", *options, "pages", "InstallerPreferences.plist", "Made.app"],
                               cwd=self.scratch, check=True, capture_output=True)
                with open(os.path.join(self.scratch, "Made.app", "Contents", "Info.plist"), "rb") as file:
                    self.assertEqual(plistlib.load(file).get(KEY), expected)
