"""Hostile input and faults: archives that reach outside their destination, a bridge socket
reached without the token, a full disk, a stalled server, SIGTERM, and the security decisions of
the Linux design. Load (a million calls, many jobs and downloads at once) is in test_load.py."""

import contextlib
import hashlib
import io
import json
import os
import re
import select
import shutil
import signal
import socket
import struct
import subprocess
import tarfile
import threading
import time
import unittest
import zipfile

import foyer_harness as harness

setUpModule = harness.setUpModule
tearDownModule = harness.tearDownModule

# A million by default; a quicker run may ask for fewer.
MILLION = int(os.environ.get("FOYER_HOSTILE_CALLS") or 1_000_000)


# ---------------------------------------------------------------------------------------------
# Archives that tar and zip writers would not make on their own


def tar_archive(path, members):
    """members: (name, kind, payload) with kind "file" (payload: bytes), "dir", "symlink" or
    "hardlink" (payload: the target), "chr" or "blk" (payload: (major, minor)), "fifo", or
    "setid" (a file with both set-id bits). Names may be bytes that are not UTF-8."""
    with tarfile.open(path, "w", format=tarfile.GNU_FORMAT, encoding="utf-8", errors="surrogateescape") as archive:
        for name, kind, payload in members:
            if isinstance(name, bytes):
                name = name.decode("utf-8", "surrogateescape")
            info = tarfile.TarInfo(name)
            info.mode = 0o644
            data = None
            if kind in ("file", "setid"):
                data = payload
                if kind == "setid":
                    info.mode = 0o6755
            elif kind == "dir":
                info.type = tarfile.DIRTYPE
                info.mode = 0o755
            elif kind == "symlink":
                info.type, info.linkname = tarfile.SYMTYPE, payload
            elif kind == "hardlink":
                info.type, info.linkname = tarfile.LNKTYPE, payload
            elif kind in ("chr", "blk"):
                info.type = tarfile.CHRTYPE if kind == "chr" else tarfile.BLKTYPE
                info.devmajor, info.devminor = payload
            elif kind == "fifo":
                info.type = tarfile.FIFOTYPE
            else:
                raise ValueError(kind)
            if data is None:
                archive.addfile(info)
            else:
                info.size = len(data)
                archive.addfile(info, io.BytesIO(data))
    return path


def zip_bomb(path, expanded_size):
    """One entry of zeros, deflated about a thousand to one."""
    chunk = b"\0" * (1 << 20)
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED, compresslevel=9) as archive:
        with archive.open("zeros.bin", "w", force_zip64=True) as entry:
            for _ in range(expanded_size // len(chunk)):
                entry.write(chunk)
    return path


def entries_beneath(directory):
    """(relative path, kind) of everything beneath a directory, links not followed."""
    found = []
    for root, directories, files in os.walk(directory):
        for name in directories + files:
            path = os.path.join(root, name)
            mode = os.lstat(path).st_mode
            kind = ("dir" if stat_is(mode, 0o040000) else "link" if stat_is(mode, 0o120000)
                    else "file" if stat_is(mode, 0o100000) else "special")
            found.append((os.path.relpath(path, directory), kind))
    return sorted(found)


def stat_is(mode, kind):
    return mode & 0o170000 == kind


# ---------------------------------------------------------------------------------------------
# The shell from outside: its memory, its bridge socket


def resident_kilobytes(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


class MemoryWatch:
    """Samples a process's resident size until stopped; keeps the largest."""

    def __init__(self, pid):
        self.pid = pid
        self.largest = resident_kilobytes(pid)
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while not self._stop.wait(0.05):
            with contextlib.suppress(OSError):
                self.largest = max(self.largest, resident_kilobytes(self.pid))

    def stop(self):
        self._stop.set()
        self._thread.join()
        return self.largest


def bridge_socket_path(pid):
    """The path of the bridge socket that the shell listens on, from its descriptors."""
    inodes = set()
    for fd in os.listdir(f"/proc/{pid}/fd"):
        with contextlib.suppress(OSError):
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
            if target.startswith("socket:["):
                inodes.add(target[8:-1])
    with open("/proc/net/unix") as table:
        next(table)
        for line in table:
            fields = line.split()
            if len(fields) >= 8 and fields[6] in inodes and fields[5] == "01" and "/foyer-bridge." in fields[7]:
                return fields[7]
    raise AssertionError("the shell listens on no bridge socket")


HEADER = struct.Struct("<IHHQ")  # payload size, kind, flags, id


def message_kinds():
    """The bridge's message kinds by name, numbered as BridgeMessage.h's enum numbers them."""
    with open(os.path.join(harness.REPOSITORY, "platform", "web", "bridge", "BridgeMessage.h")) as header:
        enum = re.search(r"enum class MessageKind : uint16_t \{(.*?)\};", header.read(), re.S).group(1)
    names = re.findall(r"^\s*(\w+)(?: = \d+)?,", enum, re.M)
    first = int(re.search(r"^\s*\w+ = (\d+),", enum, re.M).group(1))
    return {name: first + index for index, name in enumerate(names)}


def message_type(name):
    """A message's payload type, as its declaration in Messages.h gives it."""
    with open(os.path.join(harness.REPOSITORY, "platform", "web", "bridge", "Messages.h")) as header:
        declaration = re.search(r"struct %s \{.*?type = \"([^\"]+)\";" % name, header.read(), re.S)
    return declaration.group(1).encode()


KINDS = message_kinds()
HELLO, INVOKE, LOG, REPLY = KINDS["Hello"], KINDS["Invoke"], KINDS["Log"], KINDS["Reply"]


def string_tuple_variant(text):
    """A "v" holding "(s)", serialised as GVariant does: the string, its NUL, then the type."""
    return text.encode() + b"\0" + b"\0" + b"(s)"


def frame(kind, payload, identifier=1, size=None):
    return HEADER.pack(len(payload) if size is None else size, kind, 0, identifier) + payload


def connect(path):
    connection = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    connection.settimeout(harness.LINE_TIMEOUT)
    connection.connect(path)
    return connection


def is_closed_by_peer(connection, timeout=harness.LINE_TIMEOUT):
    """Whether the other end closes the connection (reads nothing more) within the time-out."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        ready, _, _ = select.select([connection], [], [], max(deadline - time.monotonic(), 0))
        if not ready:
            break
        try:
            if not connection.recv(65536):
                return True
        except (ConnectionResetError, BrokenPipeError):
            return True
    return False


HEARTBEAT = """
let beats = 0;
document.addEventListener("pluginShow", () => setInterval(() => installer.log("alive " + (++beats)), 100));
"""


class HostileTestCase(harness.ShellTestCase):
    def run_pages(self, pages, private_tmp=False, **arguments):
        """A bundle of pages (name, script) in order; gives the running shell."""
        bundle = self.make_bundle()
        entries = []
        for name, script in pages:
            bundle.add_archive(f"Extensions/{name}.zip", name, harness.page(name, script))
            entries.append({"Name": name, "URL": f"Extensions/{name}.zip"})
        bundle.write_preferences({"Extensions": entries})
        return self.launch(bundle, private_tmp=private_tmp, **arguments)

    def wait_alive(self, shell):
        """The shown page still gets its timers and its calls answered."""
        start = len(shell.lines)
        shell.wait_for_match(re.compile(r"^alive \d+$"), start=start)
        self.assertTrue(shell.is_running)

    def quit(self, shell):
        shell.send_signal(signal.SIGTERM)
        self.assertEqual(shell.wait_exit(), 143)


# ---------------------------------------------------------------------------------------------


class HostileArchives(HostileTestCase):
    def make_case(self, name, members, builder=None):
        """A directory of its own per case: the archive, the destination and a file beside it."""
        root = os.path.join(self.scratch, "cases", name)
        os.makedirs(os.path.join(root, "dest"))
        sentinel = os.path.join(root, "outside.txt")
        with open(sentinel, "w") as file:
            file.write("untouched")
        os.chmod(sentinel, 0o600)
        source = os.path.join(self.scratch, "archives", name + (".zip" if builder else ".tar"))
        os.makedirs(os.path.dirname(source), exist_ok=True)
        if builder:
            builder(source)
        else:
            tar_archive(source, members(root) if callable(members) else members)
        return {"name": name, "root": root, "source": source, "destination": os.path.join(root, "dest")}

    def assertNothingOutside(self, case):
        root = case["root"]
        self.assertEqual(sorted(os.listdir(root)), ["dest", "outside.txt"], case["name"])
        status = os.lstat(os.path.join(root, "outside.txt"))
        self.assertEqual((status.st_nlink, status.st_mode & 0o7777, status.st_size), (1, 0o600, 9), case["name"])
        with open(os.path.join(root, "outside.txt")) as file:
            self.assertEqual(file.read(), "untouched", case["name"])
        self.assertNotIn("special", [kind for _, kind in entries_beneath(case["destination"])], case["name"])

    def test_hostile_archives_through_jobs(self):
        absolute_target = os.path.join(self.scratch, "absolute-target.txt")
        cases = [
            # (case, expected notification, what lands in the destination)
            (self.make_case("dot_dot", [("ok.txt", "file", b"ok"), ("../escaped.txt", "file", b"x")]),
             "failure", [("ok.txt", "file")]),
            (self.make_case("absolute", [(absolute_target, "file", b"x")]), "failure", []),
            (self.make_case("symlink_then_file", [("link", "symlink", ".."), ("link/escaped.txt", "file", b"x")]),
             "failure", [("link", "link")]),
            (self.make_case("absolute_symlink_then_file", lambda root: [
                ("link", "symlink", root), ("link/escaped.txt", "file", b"x")]), "failure", [("link", "link")]),
            (self.make_case("hardlink_up", [("hard", "hardlink", "../outside.txt")]), "failure", []),
            (self.make_case("hardlink_absolute_then_data", lambda root: [
                ("hard", "hardlink", os.path.join(root, "outside.txt")), ("hard", "file", b"overwritten")]),
             "failure", []),
            (self.make_case("character_device", [("null", "chr", (1, 3))]), "failure", []),
            (self.make_case("block_device", [("disk", "blk", (7, 0))]), "failure", []),
            (self.make_case("fifo", [("ok.txt", "file", b"ok"), ("pipe", "fifo", None)]), "failure",
             [("ok.txt", "file")]),
            (self.make_case("set_id", [("tool", "setid", b"#!/bin/sh\n")]), "success", [("tool", "file")]),
            (self.make_case("not_utf8", [(b"caf\xe9.txt", "file", b"latin-1")]), "success", None),
            (self.make_case("duplicates", [("same", "file", b"first"), ("same", "symlink", "../outside.txt"),
                                           ("same", "file", b"third")]), "success", [("same", "file")]),
            (self.make_case("bomb", None, lambda path: zip_bomb(path, 256 << 20)), "success", [("zeros.bin", "file")]),
        ]
        shell = self.run_pages([("Jobs", """
const cases = %s;
function run(index) {
  if (index === cases.length) { installer.log("all cases done"); return; }
  const c = cases[index];
  installer.log("case " + c.name + " lists " + JSON.stringify(installer.filesInArchive(c.source)));
  const job = installer.extract(c.source, c.destination);
  job.onStart = () => installer.log("case " + c.name + " start");
  job.onFailure = () => installer.log("case " + c.name + " failure");
  job.onSuccess = () => installer.log("case " + c.name + " success");
  job.onComplete = () => { installer.log("case " + c.name + " complete"); setTimeout(() => run(index + 1), 0); };
  job.start();
}
document.addEventListener("pluginShow", () => run(0));
""" % json.dumps([case for case, _, _ in cases]))])
        shell.wait_for_line("case bomb start", timeout=120)
        watch = MemoryWatch(shell.shell_pid())
        baseline = resident_kilobytes(shell.shell_pid())
        shell.wait_for_line("all cases done", timeout=120)
        largest = watch.stop()
        self.quit(shell)

        for case, expected, landed in cases:
            name = case["name"]
            with self.subTest(name):
                lines = [line.split(" ", 2)[2] for line in shell.lines if line.startswith(f"case {name} ")
                         and not line.startswith(f"case {name} lists")]
                self.assertEqual(lines, ["start", expected, "complete"])
                self.assertNothingOutside(case)
                if landed is not None:
                    self.assertEqual(entries_beneath(case["destination"]), landed)
        self.assertFalse(os.path.exists(absolute_target))
        self.assertEqual(os.stat(os.path.join(cases[9][0]["destination"], "tool")).st_mode & 0o7000, 0,
                         "no set-id bit survives")
        # A name that is not UTF-8 is listed with a replacement character and lands beneath.
        self.assertIn('case not_utf8 lists ["caf\ufffd.txt"]', shell.lines)
        self.assertEqual([kind for _, kind in entries_beneath(cases[10][0]["destination"])], ["file"])
        with open(os.path.join(cases[11][0]["destination"], "same")) as file:
            self.assertEqual(file.read(), "third")
        self.assertEqual(os.path.getsize(os.path.join(cases[12][0]["destination"], "zeros.bin")), 256 << 20)
        # The engine streams block by block: a quarter of a gigabyte costs the shell little memory.
        self.assertLess(largest - baseline, 64 * 1024, "the shell's memory during the zip bomb (KiB)")
        refusals = [line for line in shell.lines if line == "Failed to write archive header to disk"]
        self.assertEqual(len(refusals), 9)

    def test_hostile_extension_archives_stop_start_up(self):
        outside = os.path.join(self.scratch, "outside")
        os.makedirs(outside)
        sentinel = os.path.join(outside, "sentinel.txt")
        with open(sentinel, "w") as file:
            file.write("untouched")
        page = harness.page("Welcome").encode()
        cases = [
            # name, the hostile members, the entry the start-up line names as refused
            ("dot_dot", [("../escaped.txt", "file", b"x")], "../escaped.txt"),
            ("absolute", [(os.path.join(outside, "absolute.txt"), "file", b"x")], os.path.join(outside, "absolute.txt")),
            ("symlink_then_file", [("Welcome/out", "symlink", outside), ("Welcome/out/escaped.txt", "file", b"x")],
             "Welcome/out/escaped.txt"),
            ("hardlink_to_outside", [("Welcome/hard", "hardlink", sentinel), ("Welcome/hard", "file", b"over")],
             "Welcome/hard"),
            ("device_node", [("Welcome/null", "chr", (1, 3))], "Welcome/null"),
        ]
        for name, members, refused in cases:
            with self.subTest(name):
                bundle = self.make_bundle()
                archive = tar_archive(os.path.join(bundle.path, "Welcome.tar"),
                                      [("Welcome/index.html", "file", page), *members])
                bundle.write_preferences({"Extensions": [{"Name": "Welcome", "URL": archive}]})
                shell = self.launch(bundle, private_tmp=True)
                harness.answer_alert(shell=shell)
                self.assertEqual(shell.wait_exit(), 1, "a start-up failure")
                self.assertIn("Failed to write archive header to disk", shell.lines)
                self.assertTrue(any(line.startswith(f"Extension Welcome ({archive}): ")
                                    and f" does not unpack: entry {refused} refused" in line for line in shell.lines),
                                f"the start-up line names {refused}")
                self.assertNotIn("Welcome pluginInit", shell.lines)
                # Only the display's socket directory is left in the shell's /tmp.
                self.assertEqual(os.listdir(shell.private_tmp), [".X11-unix"])
                self.assertEqual(sorted(os.listdir(outside)), ["sentinel.txt"])
                status = os.stat(sentinel)
                self.assertEqual(status.st_nlink, 1)
                with open(sentinel) as file:
                    self.assertEqual(file.read(), "untouched")


# ---------------------------------------------------------------------------------------------


class BridgeSocket(HostileTestCase):
    def test_a_process_without_the_token_reaches_nothing(self):
        shell = self.run_pages([("Page", HEARTBEAT)])
        self.wait_alive(shell)
        path = bridge_socket_path(shell.shell_pid())
        self.assertEqual(os.stat(os.path.dirname(path)).st_mode & 0o777, 0o700)
        attempts = {
            "a call before any handshake": frame(LOG, string_tuple_variant("logged without a token")),
            "an empty token": frame(HELLO, string_tuple_variant("")) + frame(LOG, string_tuple_variant("logged without a token"), 2),
            "a token of the right length": frame(HELLO, string_tuple_variant("0" * 64))
            + frame(LOG, string_tuple_variant("logged without a token"), 2),
            "a method call": frame(INVOKE, b"\0" * 24 + b"\0" + message_type("Invoke")),
        }
        for description, data in attempts.items():
            with self.subTest(description), connect(path) as connection:
                connection.sendall(data)
                self.assertTrue(is_closed_by_peer(connection), "the shell closes the connection")
        self.wait_alive(shell)
        self.assertNotIn("logged without a token", shell.lines)
        self.quit(shell)

    def test_a_stranger_streaming_replies_is_closed_at_the_first(self):
        shell = self.run_pages([("Page", HEARTBEAT)])
        self.wait_alive(shell)
        path = bridge_socket_path(shell.shell_pid())
        replies = b"".join(frame(REPLY, b"\0()", identifier) for identifier in range(1, 4097))
        sent = 0
        with connect(path) as connection:
            connection.settimeout(10)
            with contextlib.suppress(BrokenPipeError, ConnectionResetError, socket.timeout):
                # Far more than the handshake's window would let through, were replies read on.
                while sent < 256 << 20:
                    connection.sendall(replies)
                    sent += len(replies)
            self.assertTrue(is_closed_by_peer(connection), "the shell closes the connection")
        self.assertLess(sent, 8 << 20, "the shell stopped reading at the first reply")
        self.wait_alive(shell)
        self.quit(shell)

    def test_malformed_and_oversized_messages_close_only_that_connection(self):
        shell = self.run_pages([("Page", HEARTBEAT)])
        self.wait_alive(shell)
        path = bridge_socket_path(shell.shell_pid())
        attempts = {
            "an unknown kind": HEADER.pack(0, 999, 0, 1),
            "a payload size past the limit": HEADER.pack(0xFFFFFFFF, LOG, 0, 1),
            "bytes that are no message": os.urandom(4096),
            "a payload that is no valid variant": frame(HELLO, b"\xff" * 40),
        }
        for description, data in attempts.items():
            with self.subTest(description), connect(path) as connection:
                connection.sendall(data)
                self.assertTrue(is_closed_by_peer(connection), "the shell closes the connection")

        # A message half sent, then the connection gone.
        with connect(path) as connection:
            connection.sendall(HEADER.pack(1 << 20, HELLO, 0, 1) + b"\0" * 1000)

        # Announced large but within the limit: the shell must not buffer it for a stranger.
        pid = shell.shell_pid()
        watch = MemoryWatch(pid)
        baseline = resident_kilobytes(pid)
        sent = 0
        with connect(path) as connection:
            connection.settimeout(10)
            connection.sendall(HEADER.pack(200 << 20, HELLO, 0, 1))
            chunk = b"\0" * (1 << 20)
            with contextlib.suppress(BrokenPipeError, ConnectionResetError, socket.timeout):
                while sent < 200 << 20:
                    connection.sendall(chunk)
                    sent += len(chunk)
        largest = watch.stop()
        self.assertLess(sent, 32 << 20, "the shell stopped reading long before the announced size")
        self.assertLess(largest - baseline, 32 * 1024, "the shell's memory (KiB)")

        self.wait_alive(shell)
        self.quit(shell)


# ---------------------------------------------------------------------------------------------


@contextlib.contextmanager
def small_file_system(directory, size="4m"):
    """A tmpfs of the given size mounted at `directory`, where the machine lets us."""
    os.makedirs(directory, exist_ok=True)
    if os.geteuid() != 0 or not shutil.which("mount"):
        raise unittest.SkipTest("mounting a small file system needs root")
    result = subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size},mode=0755", "tmpfs", directory],
                            capture_output=True, text=True)
    if result.returncode != 0:
        raise unittest.SkipTest(f"cannot mount a small file system here: {result.stderr.strip()}")
    try:
        yield directory
    finally:
        subprocess.run(["umount", "-l", directory], capture_output=True)


NOTIFICATION_LOGGER = """
function track(object, label) {
  const say = what => installer.log(label + " " + what);
  object.onStart = () => say("start");
  object.onFailure = (o, error) => say("failure");
  object.onSuccess = () => say("success");
  object.onComplete = () => say("complete");
  return object;
}
"""


class Faults(HostileTestCase):
    def test_a_full_disk_fails_an_extraction_and_a_download(self):
        full = self.enterContext(small_file_system(os.path.join(self.scratch, "full")))
        big = os.path.join(self.scratch, "big.zip")
        with zipfile.ZipFile(big, "w", zipfile.ZIP_STORED) as archive:
            archive.writestr("first.bin", os.urandom(1 << 20))
            archive.writestr("second.bin", os.urandom(8 << 20))
        out = os.path.join(full, "out")
        os.mkdir(out)
        destination = os.path.join(full, "big.bin")
        with harness.http_server({"/big.bin": os.urandom(8 << 20)}) as base:
            shell = self.run_pages([("Disk", NOTIFICATION_LOGGER + """
document.addEventListener("pluginShow", () => {
  const job = track(installer.extract(%s, %s), "job");
  job.onComplete = () => {
    installer.log("job complete " + installer.isFile(%s));
    // The space the job took goes again, so the download meets the same full disk.
    installer.removeItem(%s);
    track(installer.download(%s, %s), "download").start();
  };
  job.start();
});
""" % (json.dumps(big), json.dumps(out), json.dumps(os.path.join(out, "second.bin")), json.dumps(out),
       json.dumps(base + "/big.bin"), json.dumps(destination)))])
            shell.wait_for_line("download complete")
            # The entry that did not fit never gets its name: what was written of it goes again.
            self.assertLinesInOrder(shell, ["job start", "job failure", "job complete 0",
                                            "download start", "download failure", "download complete"])
            # Removed once the page has handled its failure and completion, which it logs first.
            harness.wait_until(lambda: not os.listdir(full))
            self.assertEqual(os.listdir(full), [], "the partial download is removed")
            self.quit(shell)

    def test_a_server_that_stalls_mid_body_fails_at_the_time_out(self):
        stalling = harness.Resource(size=4 << 20, stall=256 << 10)
        base, _ = self.enterContext(harness.download_server({"/stalls.bin": stalling}))
        url = base + "/stalls.bin"
        destination = os.path.join(self.scratch, "stalled.bin")
        shell = self.run_pages([("Stall", HEARTBEAT + NOTIFICATION_LOGGER + """
document.addEventListener("pluginShow", () => {
  const download = track(installer.download(%s, %s), "download");
  download.onData = (object, length) => { if (!window.told) { window.told = true; installer.log("download data"); } };
  download.start();
});
""" % (json.dumps(url), json.dumps(destination)))])
        shell.wait_for_line("download data")
        began = time.monotonic()
        shell.wait_for_line("download complete", timeout=120)
        self.assertLinesInOrder(shell, ["download start", "download data", "download failure", "download complete"])
        self.assertGreater(time.monotonic() - began, 20, "failed by its idle time-out, not at once")
        # Removed once the page has handled its failure and completion, which it logs first.
        harness.wait_until(lambda: not os.path.exists(destination))
        self.assertFalse(os.path.exists(destination), "the partial file is removed")
        self.wait_alive(shell)
        self.quit(shell)

    def test_sigterm_tells_every_page_and_removes_the_temporary_directory(self):
        stalling = harness.Resource(size=4 << 20, stall=64 << 10)
        base, _ = self.enterContext(harness.download_server({"/stalls.bin": stalling}))
        big = os.path.join(self.scratch, "big.zip")
        with zipfile.ZipFile(big, "w", zipfile.ZIP_STORED) as archive:
            for n in range(200):
                archive.writestr(f"big/file{n}.bin", os.urandom(256 << 10))
        work = """
document.addEventListener("pluginShow", () => {
  installer.log(PAGE_NAME + " tmp " + installer.getenv("TMPDIR"));
  const job = installer.extract(%s, installer.getenv("TMPDIR"));
  job.onStart = () => installer.log("extraction running");
  job.start();
  const download = installer.download(%s, installer.getenv("TMPDIR") + "/stalled.bin");
  download.onData = () => { if (!window.told) { window.told = true; installer.log("download running"); } };
  download.start();
});
""" % (json.dumps(big), json.dumps(base + "/stalls.bin"))
        shell = self.run_pages([("A", work), ("B", ""), ("C", "")], private_tmp=True)
        index = shell.wait_for_match(re.compile(r"^A tmp "))
        temporary = shell.lines[index].split(" ", 2)[2]
        shell.wait_for_line("extraction running")
        shell.wait_for_line("download running")
        for name in "BC":
            shell.wait_for_line(f"{name} pluginInit")
        shell.send_signal(signal.SIGTERM)
        self.assertEqual(shell.wait_exit(), 143)
        self.assertLinesInOrder(shell, ["A pluginUninit", "B pluginUninit", "C pluginUninit"])
        self.assertEqual([line for line in shell.lines if line.endswith("pluginUninit")],
                         ["A pluginUninit", "B pluginUninit", "C pluginUninit"])
        self.assertTrue(temporary.startswith("/tmp/Installer."))
        self.assertEqual(os.listdir(shell.private_tmp), [".X11-unix"],
                         "the temporary directory and the bridge's directory are gone")


# ---------------------------------------------------------------------------------------------


class SecurityDecisions(HostileTestCase):
    def test_documents_outside_the_temporary_directory_get_no_installer(self):
        reports = []
        arrived = threading.Event()

        def answer(path):
            if path.startswith("/report?"):
                reports.append(path.split("?", 1)[1])
                arrived.set()
            return (b"<!DOCTYPE html><script>new Image().src = '/report?remote,' + typeof window.installer"
                    b" + ',' + typeof window._onExtractionStart;</script>")

        base = self.enterContext(harness.http_server(answer, content_type="text/html"))
        # A file of the user's own, outside the directory the extensions were unpacked into.
        local = os.path.join(self.scratch, "local.html")
        with open(local, "w") as file:
            file.write("<!DOCTYPE html><script>new Image().src = %s + '/report?local,' + typeof window.installer;</script>"
                       % json.dumps(base))
        for target, expected in ((f"file://{local}", "local,undefined"), (f"{base}/page.html", "remote,undefined,undefined")):
            with self.subTest(target):
                reports.clear()
                arrived.clear()
                shell = self.run_pages([("Linker", 'document.addEventListener("pluginShow", () => { location.href = %s; });'
                                         % json.dumps(target))])
                shell.wait_for_line(f"Refused the installer object to {target}")
                self.assertTrue(arrived.wait(harness.LINE_TIMEOUT), "the document ran")
                self.assertEqual(reports, [expected])
                self.quit(shell)

    def test_a_digest_mismatch_stops_start_up(self):
        archive = harness.archive_bytes("Welcome", harness.page("Welcome"))
        tampered = archive + b"\0"
        with harness.http_server({"/Welcome.zip": tampered}) as base:
            bundle = self.make_bundle()
            bundle.write_preferences({"Extensions": [
                {"Name": "Welcome", "URL": f"{base}/Welcome.zip", "SHA256": hashlib.sha256(archive).hexdigest()}]})
            shell = self.launch(bundle)
            alert = harness.find_window("Error", shell)
            harness.press_key(alert, "Return")
            self.assertEqual(shell.wait_exit(), 1, "a start-up failure")
        self.assertNotIn("Welcome pluginInit", shell.lines)
        self.assertNotIn("Failed to write archive header to disk", shell.lines)


if __name__ == "__main__":
    unittest.main()
