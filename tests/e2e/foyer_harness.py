"""Runs the real shell under Xvfb for the end-to-end tests. Python standard library only.

One Xvfb serves a whole test module (setUpModule/tearDownModule below). A test makes bundles in
a scratch directory, launches the shell on one, reads its log (standard error) line by line as it
comes, answers its alerts with xdotool, and after it has exited checks that its process group
left nothing running. Pages report to the test with installer.log("..."), which is one log line.
"""

import contextlib
import ctypes
import ctypes.util
import functools
import hashlib
import http.server
import json
import os
import plistlib
import re
import select
import shutil
import signal
import socket
import ssl
import stat
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
REPOSITORY = os.path.dirname(os.path.dirname(HERE))
BUILD_DIRECTORY = os.path.abspath(os.environ.get("FOYER_BUILD_DIR") or os.path.join(REPOSITORY, "build"))
FOYER_BINARY = os.path.abspath(os.environ.get("FOYER_BINARY") or os.path.join(REPOSITORY, "build", "foyer"))

# Generous limits: they only keep a hung shell from holding the test run; nothing is timed.
LINE_TIMEOUT = 60
EXIT_TIMEOUT = 60
SHELL_TIME_LIMIT = 180

LIFECYCLE_EVENTS = ("pluginInit", "pluginShow", "pluginHide", "pluginUninit")


# ---------------------------------------------------------------------------------------------
# The display


class VirtualDisplay:
    """An Xvfb on a display number it picks itself."""

    def __init__(self):
        self.process = None
        self.name = None

    def start(self):
        read_end, write_end = os.pipe()
        self.process = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1280x1024x24", "-nolisten", "tcp", "-noreset"],
            pass_fds=(write_end,), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL, start_new_session=True)
        os.close(write_end)
        number = b""
        deadline = time.monotonic() + 30
        with os.fdopen(read_end, "rb", buffering=0) as reader:
            while not number.endswith(b"\n"):
                remaining = deadline - time.monotonic()
                ready, _, _ = select.select([reader], [], [], max(remaining, 0))
                chunk = reader.read(16) if ready else b""
                if not chunk:
                    self.stop()
                    raise RuntimeError("Xvfb did not start")
                number += chunk
        self.name = ":" + number.decode().strip()

    def stop(self):
        if self.process and self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.process = None


display = VirtualDisplay()


def setUpModule():
    if not os.access(FOYER_BINARY, os.X_OK):
        raise unittest.SkipTest(f"no shell at {FOYER_BINARY}: build it first")
    display.start()


def tearDownModule():
    display.stop()


# ---------------------------------------------------------------------------------------------
# Bundles and pages


def page(name, script="", body=""):
    """An extension page that logs "<name> <event>" for each lifecycle event it receives."""
    return f"""<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>{name}</title></head>
<body><h1>{name}</h1>{body}
<script>
const PAGE_NAME = {json.dumps(name)};
for (const type of {json.dumps(list(LIFECYCLE_EVENTS))})
  document.addEventListener(type, () => installer.log(PAGE_NAME + " " + type));
{script}
</script>
</body></html>
"""


def reporting_script(values, body, quits=True):
    """A page script that runs `body` when shown, with `S` holding `values` and `say(label, value)`
    logging each result as "<label> = <JSON>" (so a line break in a value stays on its line); it
    then logs "script done" and, unless told not to, quits."""
    return """
const S = %s;
const say = (label, value) => installer.log(label + " = " + JSON.stringify(value === undefined ? "undefined" : value));
document.addEventListener("pluginShow", () => {
  try {
%s
  } catch (error) {
    installer.log("script error: " + error);
  }
  installer.log("script done");
  %s
});
""" % (json.dumps(values), body, "installer.quit();" if quits else "")


def said(label, value):
    """The log line of `say(label, value)` in a reporting script."""
    return f"{label} = {json.dumps(value, ensure_ascii=False, separators=(',', ':'))}"


def make_archive(path, name, html=None, files=None):
    """A zip holding <name>/index.html (and any other files, by relative path)."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    entries = dict(files or {})
    if html is not None:
        entries[f"{name}/index.html"] = html
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as archive:
        for member, content in entries.items():
            archive.writestr(member, content)
    return path


def write_plist(path, value):
    with open(path, "wb") as file:
        plistlib.dump(value, file)
    return path


def tree(directory):
    """Every path beneath a directory, relative to it, sorted."""
    return sorted(os.path.relpath(os.path.join(root, name), directory)
                  for root, directories, files in os.walk(directory) for name in directories + files)


def snapshot(directory, with_times=False):
    """Every path beneath a directory: its kind, permission bits and contents (a link's target),
    and with `with_times` its modification time."""
    entries = {}
    for root, directories, files in os.walk(directory):
        for name in directories + files:
            path = os.path.join(root, name)
            status = os.lstat(path)
            if stat.S_ISREG(status.st_mode):
                with open(path, "rb") as file:
                    contents = file.read()
            elif stat.S_ISLNK(status.st_mode):
                contents = os.readlink(path).encode()
            else:
                contents = b""
            entry = (stat.S_IFMT(status.st_mode), stat.S_IMODE(status.st_mode), contents)
            entries[os.path.relpath(path, directory)] = entry + (status.st_mtime,) if with_times else entry
    return entries


def archive_bytes(name, html):
    with tempfile.TemporaryDirectory() as directory:
        path = make_archive(os.path.join(directory, "archive.zip"), name, html)
        with open(path, "rb") as archive:
            return archive.read()


class Bundle:
    """An installer bundle: Contents/Info.plist and Contents/Resources/InstallerPreferences.plist."""

    def __init__(self, directory, name="Test.app", title="Foyer Test", info=None):
        self.path = os.path.join(directory, name)
        self.title = title
        os.makedirs(os.path.join(self.path, "Contents", "Resources"), exist_ok=True)
        self.write_info({"CFBundleName": title, **(info or {})})

    @property
    def preferences_path(self):
        return os.path.join(self.path, "Contents", "Resources", "InstallerPreferences.plist")

    def write_info(self, info):
        write_plist(os.path.join(self.path, "Contents", "Info.plist"), info)

    def write_preferences(self, preferences):
        return write_plist(self.preferences_path, preferences)

    def write_raw_preferences(self, data):
        with open(self.preferences_path, "wb") as file:
            file.write(data)

    def add_archive(self, relative_path, name, html=None, files=None):
        """An archive inside the bundle directory; gives its path."""
        return make_archive(os.path.join(self.path, relative_path), name, html, files)

    def add_pages(self, names, script=None):
        """One archive per page under Extensions/, and preferences that list them in order."""
        entries = []
        for name in names:
            self.add_archive(f"Extensions/{name}.zip", name, page(name, script(name) if script else ""))
            entries.append({"Name": name, "URL": f"Extensions/{name}.zip"})
        return entries


# ---------------------------------------------------------------------------------------------
# The shell


@functools.lru_cache(maxsize=None)
def can_give_private_tmp():
    """Whether bubblewrap can run the shell with a /tmp of its own here."""
    if not shutil.which("bwrap"):
        return False
    # What the shell needs from the real /tmp would be hidden by its own.
    for needed in (FOYER_BINARY, scratch_base()):
        if os.path.realpath(needed).startswith("/tmp/"):
            return False
    with tempfile.TemporaryDirectory(dir=scratch_base()) as directory:
        probe = subprocess.run(["bwrap", "--dev-bind", "/", "/", "--bind", directory, "/tmp", "--", "true"],
                               stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        return probe.returncode == 0


def scratch_base():
    """Where tests make their files: never under /tmp, which a shell may get replaced."""
    base = os.environ.get("FOYER_E2E_SCRATCH") or os.path.join(BUILD_DIRECTORY, "e2e-scratch")
    os.makedirs(base, exist_ok=True)
    return base


def shell_environment(extra=None):
    """The shell's environment: this process's, with `extra` over it (None unsets a name)."""
    environment = {key: value for key, value in os.environ.items()
                   if not key.startswith(("WAYLAND_", "DBUS_", "XDG_SESSION"))}
    environment.update({
        "DISPLAY": display.name or "",
        "NO_AT_BRIDGE": "1",
        # A bus address that leads nowhere, so GLib autolaunches no daemon that outlives the test.
        "DBUS_SESSION_BUS_ADDRESS": "unix:path=/nonexistent",
        "GDK_BACKEND": "x11",
        "LIBGL_ALWAYS_SOFTWARE": "1",
        "WEBKIT_DISABLE_COMPOSITING_MODE": "1",
        # Off, as after the shell's own fallback: a web process that a test ends before its page
        # is drawn then means what it always did (test_renderer_fallback.py turns it on).
        "WEBKIT_DISABLE_DMABUF_RENDERER": "1",
    })
    for key, value in (extra or {}).items():
        if value is None:
            environment.pop(key, None)
        else:
            environment[key] = value
    # Receipts, and the shell kept for uninstalling, go under the run's own home, never the real one.
    if "XDG_DATA_HOME" not in (extra or {}):
        home = (extra or {}).get("HOME")
        environment["XDG_DATA_HOME"] = (os.path.join(home, ".local", "share") if home
                                        else os.path.join(scratch_base(), "data-home"))
    return environment


def process_group_members(group):
    """Live (not zombie) processes of a process group."""
    members = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as stat:
                fields = stat.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        state, process_group = fields[0], int(fields[2])
        if process_group == group and state not in ("Z", "X"):
            members.append(int(entry))
    return members


class Shell:
    """One run of the shell, in a process group of its own, under a time limit."""

    def __init__(self, arguments, environment=None, cwd=None, executable=None, private_tmp=None,
                 read_only_tmp=False, time_limit=SHELL_TIME_LIMIT):
        command = [executable or FOYER_BINARY, *arguments]
        self.private_tmp = private_tmp
        if private_tmp:
            binding = "--ro-bind" if read_only_tmp else "--bind"
            command = ["bwrap", "--dev-bind", "/", "/", binding, private_tmp, "/tmp",
                       "--bind", "/tmp/.X11-unix", "/tmp/.X11-unix", "--", *command]
        self.lines = []
        self.stdout = []
        self.timed_out = False
        self._condition = threading.Condition()
        self._ended_streams = 0
        self.process = subprocess.Popen(command, env=shell_environment(environment), cwd=cwd,
                                        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, start_new_session=True)
        self.group = self.process.pid
        self._readers = [threading.Thread(target=self._read, args=(self.process.stderr, self.lines, "log"), daemon=True),
                         threading.Thread(target=self._read, args=(self.process.stdout, self.stdout, "out"), daemon=True)]
        for reader in self._readers:
            reader.start()
        self._watchdog = threading.Timer(time_limit, self._expire)
        self._watchdog.daemon = True
        self._watchdog.start()

    def _read(self, stream, lines, label):
        for raw in stream:
            line = raw.decode("utf-8", "replace").rstrip("\n")
            sys.stderr.write(f"  [{label}] {line}\n")
            with self._condition:
                lines.append(line)
                self._condition.notify_all()
        with self._condition:
            self._ended_streams += 1
            self._condition.notify_all()

    def _expire(self):
        self.timed_out = True
        self.kill()

    def kill(self):
        for member in process_group_members(self.group) or [self.group]:
            with contextlib.suppress(ProcessLookupError, PermissionError):
                os.kill(member, signal.SIGKILL)

    def shell_pid(self):
        """The shell's own process: under bubblewrap, bubblewrap's child."""
        if not self.private_tmp:
            return self.process.pid
        # By name: /proc/<pid>/exe of a process in another mount namespace need not resolve here.
        name = os.path.basename(FOYER_BINARY)[:15]
        for member in sorted(process_group_members(self.group)):
            with contextlib.suppress(OSError):
                with open(f"/proc/{member}/stat") as stat:
                    command = stat.read().split("(", 1)[1].rsplit(")", 1)[0]
                if member != self.process.pid and command == name:
                    return member
        raise AssertionError("the shell is not running")

    def send_signal(self, number):
        os.kill(self.shell_pid(), number)

    @property
    def is_running(self):
        return self.process.poll() is None

    def log_text(self):
        with self._condition:
            return "\n".join(self.lines)

    def wait_for_line(self, text, timeout=LINE_TIMEOUT, start=0):
        """Waits for a log line equal to `text` (from index `start` on); gives its index."""
        return self._wait_for(lambda line: line == text, repr(text), timeout, start)

    def wait_for_match(self, pattern, timeout=LINE_TIMEOUT, start=0):
        """Waits for a log line that a compiled regular expression matches; gives its index."""
        return self._wait_for(pattern.search, f"matching {pattern.pattern!r}", timeout, start)

    def _wait_for(self, is_wanted, description, timeout, start):
        deadline = time.monotonic() + timeout
        with self._condition:
            while True:
                for index in range(start, len(self.lines)):
                    if is_wanted(self.lines[index]):
                        return index
                remaining = deadline - time.monotonic()
                if self._ended_streams == 2 or remaining <= 0:
                    break
                self._condition.wait(remaining)
        raise AssertionError(f"no log line {description}; the log was:\n{self.log_text()}")

    def wait_exit(self, timeout=EXIT_TIMEOUT):
        """Waits for the shell to end and for its process group to empty; gives the exit status."""
        try:
            status = self.process.wait(timeout)
        except subprocess.TimeoutExpired:
            self.kill()
            self.process.wait()
            raise AssertionError(f"the shell did not end; the log was:\n{self.log_text()}")
        self._watchdog.cancel()
        for reader in self._readers:
            reader.join(10)
        if self.timed_out:
            raise AssertionError(f"the shell ran past its time limit; the log was:\n{self.log_text()}")
        # Web processes notice their parent's end on their own; give them a moment to go.
        deadline = time.monotonic() + 15
        while process_group_members(self.group) and time.monotonic() < deadline:
            time.sleep(0.1)
        left = process_group_members(self.group)
        if left:
            self.kill()
            raise AssertionError(f"the shell left processes running: {left}")
        return status

    def cleanup(self):
        self._watchdog.cancel()
        if self.is_running:
            # A shell left running by a failed test gets to quit as usual first, so that it
            # removes its temporary directory.
            with contextlib.suppress(ProcessLookupError, AssertionError):
                os.kill(self.shell_pid(), signal.SIGTERM)
            with contextlib.suppress(subprocess.TimeoutExpired):
                self.process.wait(10)
        if self.is_running or process_group_members(self.group):
            self.kill()
            with contextlib.suppress(subprocess.TimeoutExpired):
                self.process.wait(10)
        for stream in (self.process.stdout, self.process.stderr):
            with contextlib.suppress(OSError):
                stream.close()

    # The shell's temporary directories, when it runs with a /tmp of its own.
    def temporary_directories(self):
        assert self.private_tmp, "the shell has no /tmp of its own"
        return sorted(os.path.join(self.private_tmp, entry) for entry in os.listdir(self.private_tmp)
                      if entry.startswith("Installer."))


# ---------------------------------------------------------------------------------------------
# X: windows, keys, alerts


def xdotool(*arguments, timeout=LINE_TIMEOUT):
    result = subprocess.run(["xdotool", *arguments], env=shell_environment(), capture_output=True, text=True,
                            timeout=timeout)
    return result.returncode, result.stdout.split()


def find_window(title, shell=None, timeout=LINE_TIMEOUT):
    """The id of the visible window titled exactly `title`, once there is one. Given the shell that
    is to show it, fails as soon as that shell has ended."""
    pattern = "^" + "".join("\\" + c if c in ".^$*+?()[]{}|\\" else c for c in title) + "$"
    deadline = time.monotonic() + timeout
    while True:
        status, ids = xdotool("search", "--onlyvisible", "--name", pattern)
        if status == 0 and ids:
            return ids[-1]
        if shell and not shell.is_running:
            raise AssertionError(f"the shell ended without showing {title!r}; the log was:\n{shell.log_text()}")
        if time.monotonic() > deadline:
            raise AssertionError(f"no window titled {title!r} appeared")
        time.sleep(0.1)


def press_key(window, key):
    """Focuses the window (there is no window manager to do it) and presses a key in it."""
    xdotool("windowfocus", "--sync", window)
    status, _ = xdotool("key", "--clearmodifiers", key)
    if status != 0:
        raise AssertionError(f"xdotool could not press {key}")


def answer_alert(title="Error", key="Return", shell=None):
    press_key(find_window(title, shell), key)


def window_geometry(window):
    """(x, y, width, height) of a window, as the X server has it."""
    output = subprocess.run(["xwininfo", "-id", window], env=shell_environment(), capture_output=True, text=True,
                            check=True).stdout
    values = {}
    for line in output.splitlines():
        key, _, value = line.strip().partition(":")
        values[key] = value.strip()
    return (int(values["Absolute upper-left X"]), int(values["Absolute upper-left Y"]), int(values["Width"]),
            int(values["Height"]))


def settled_geometry(window, expected, timeout=10):
    """The window's geometry once it equals `expected`, or as it stands when `timeout` runs out:
    a new window may still be placed after it shows."""
    deadline = time.monotonic() + timeout
    while True:
        geometry = window_geometry(window)
        if geometry == expected or time.monotonic() > deadline:
            return geometry
        time.sleep(0.1)


def colours_in_window(window):
    """How many colours a window's pixels have now."""
    capture = subprocess.run(["import", "-window", window, "miff:-"], env=shell_environment(), capture_output=True,
                             check=True).stdout
    return int(subprocess.run(["convert", "miff:-", "-format", "%k", "info:"], input=capture, capture_output=True,
                              check=True).stdout)


def stays_plain(window, timeout=10, duration=3):
    """Whether a window, once it shows a single colour, keeps to it for `duration` seconds. What a
    view paints comes a moment after it is put in, so a text that is to come shows in that time."""
    deadline = time.monotonic() + timeout
    while colours_in_window(window) != 1:
        if time.monotonic() > deadline:
            return False
        time.sleep(0.1)
    until = time.monotonic() + duration
    while time.monotonic() < until:
        if colours_in_window(window) != 1:
            return False
        time.sleep(0.1)
    return True


class _XClientMessageEvent(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]


class _XEvent(ctypes.Union):
    _fields_ = [("xclient", _XClientMessageEvent), ("pad", ctypes.c_long * 24)]


def close_window(window):
    """Asks a window to close as a window manager does for the user: WM_DELETE_WINDOW."""
    xlib = ctypes.CDLL(ctypes.util.find_library("X11") or "libX11.so.6")
    xlib.XOpenDisplay.restype = ctypes.c_void_p
    xlib.XOpenDisplay.argtypes = [ctypes.c_char_p]
    xlib.XInternAtom.restype = ctypes.c_ulong
    xlib.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    xlib.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long,
                                ctypes.POINTER(_XEvent)]
    xlib.XFlush.argtypes = [ctypes.c_void_p]
    xlib.XCloseDisplay.argtypes = [ctypes.c_void_p]
    connection = xlib.XOpenDisplay(display.name.encode())
    if not connection:
        raise AssertionError("cannot open the display")
    try:
        event = _XEvent()
        event.xclient.type = 33  # ClientMessage
        event.xclient.window = int(window)
        event.xclient.message_type = xlib.XInternAtom(connection, b"WM_PROTOCOLS", 0)
        event.xclient.format = 32
        event.xclient.data[0] = xlib.XInternAtom(connection, b"WM_DELETE_WINDOW", 0)
        event.xclient.data[1] = 0  # CurrentTime
        if not xlib.XSendEvent(connection, int(window), 0, 0, ctypes.byref(event)):
            raise AssertionError("XSendEvent failed")
        xlib.XFlush(connection)
    finally:
        xlib.XCloseDisplay(connection)


# ---------------------------------------------------------------------------------------------
# Servers (127.0.0.1 only, started by the test)


@contextlib.contextmanager
def http_server(files, stall=(), arrived=None, certificate=None, content_type="application/octet-stream"):
    """Serves `files` (URL path with query to bytes, or a function of it giving bytes or None) on
    127.0.0.1 as `content_type`; yields the base URL. A request for a path in `stall` sets
    `arrived` and gets no answer until the server ends. With a (certificate, key) pair it serves
    https."""
    release = threading.Event()

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            path = self.path
            if path in stall:
                if arrived:
                    arrived.set()
                release.wait(SHELL_TIME_LIMIT)
                return
            content = files(path) if callable(files) else files.get(path)
            if content is None:
                self.send_error(404)
                return
            self.send_response(200)
            self.send_header("Content-Type", content_type)
            self.send_header("Content-Length", str(len(content)))
            self.end_headers()
            self.wfile.write(content)

        def log_message(self, *arguments):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    scheme = "http"
    if certificate:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(*certificate)
        server.socket = context.wrap_socket(server.socket, server_side=True)
        server.handle_error = lambda *arguments: None  # the shell refusing the certificate
        scheme = "https"
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    try:
        yield f"{scheme}://127.0.0.1:{server.server_address[1]}"
    finally:
        release.set()
        server.shutdown()
        server.server_close()


def self_signed_certificate(directory):
    """A certificate for 127.0.0.1 that no authority signed: (certificate path, key path)."""
    if not shutil.which("openssl"):
        raise unittest.SkipTest("openssl is not installed")
    certificate, key = os.path.join(directory, "certificate.pem"), os.path.join(directory, "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=127.0.0.1",
                    "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", key, "-out", certificate],
                   check=True, capture_output=True)
    return certificate, key


def refused_port():
    """A port on 127.0.0.1 that nothing listens on."""
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


# ---------------------------------------------------------------------------------------------
# Test case


class ShellTestCase(unittest.TestCase):
    """A scratch directory per test and shells that are always cleaned up."""

    def setUp(self):
        self.scratch = tempfile.mkdtemp(prefix=f"{self.id().rsplit('.', 1)[-1]}-", dir=scratch_base())
        self.addCleanup(shutil.rmtree, self.scratch, ignore_errors=True)

    def make_bundle(self, **arguments):
        """A new bundle in the scratch directory; each gets a name of its own unless given one."""
        self._bundles = getattr(self, "_bundles", 0) + 1
        arguments.setdefault("name", f"Test{self._bundles}.app")
        return Bundle(self.scratch, **arguments)

    def launch(self, bundle_or_arguments, private_tmp=False, **arguments):
        """Starts the shell on a bundle (or with an argument list). With private_tmp the shell gets a
        /tmp of its own, so the test sees exactly the temporary directories it makes."""
        if isinstance(bundle_or_arguments, Bundle):
            command_arguments = [bundle_or_arguments.path]
        elif isinstance(bundle_or_arguments, str):
            command_arguments = [bundle_or_arguments]
        else:
            command_arguments = list(bundle_or_arguments)
        tmp = None
        if private_tmp:
            if not can_give_private_tmp():
                self.skipTest("bubblewrap cannot give the shell a /tmp of its own here")
            tmp = tempfile.mkdtemp(prefix="tmp-", dir=self.scratch)
            os.chmod(tmp, 0o1777)
            # The display's socket directory is bound into it; a read-only /tmp cannot take the
            # mount point later.
            os.mkdir(os.path.join(tmp, ".X11-unix"))
        shell = Shell(command_arguments, private_tmp=tmp, **arguments)
        self.addCleanup(shell.cleanup)
        return shell

    def assertLinesInOrder(self, shell, expected, start=0):
        """Each expected line appears, after the one before it."""
        position = start
        for line in expected:
            position = shell.wait_for_line(line, start=position) + 1
        return position


# ---------------------------------------------------------------------------------------------
# A download server (127.0.0.1 only): ranges, validators, chunked bodies, gates, pacing


def pattern(size, seed=1):
    """Bytes that differ at every offset a transfer could get wrong."""
    block = bytes((index * 131 + seed * 7 + index // 251) & 0xFF for index in range(65536))
    return (block * (size // len(block) + 1))[:size]


class Resource:
    """What the test server answers for one path.

    gate: the first whole-body answer stops after that many body bytes until the test releases
    it (or the server ends). drop: whole-body answers break the connection after that many bytes.
    pace: seconds to wait after each 64 KiB piece, for a transfer still going when a page acts.
    stall: whole-body answers send that many body bytes, then nothing more until the server ends.
    breaks: body offsets where answers, ranged ones too, break the connection, each offset once, in
    order. honours_ranges: False answers every request with the whole body (and no Accept-Ranges).
    head_delay: seconds to wait before answering a HEAD, for a page whose call waits for it.
    """

    def __init__(self, body=b"", content_type="application/octet-stream", etag=None, chunked=False, gate=None,
                 drop=None, status=200, location=None, size=None, head_length=None, pace=None, stall=None,
                 breaks=(), honours_ranges=True, head_delay=None):
        self.body = body
        self.size = len(body) if size is None else size
        self.content_type = content_type
        self.etag = etag
        self.chunked = chunked
        self.gate = gate
        self.drop = drop
        self.status = status
        self.location = location
        self.head_length = head_length
        self.pace = pace
        self.stall = stall
        self.breaks = list(breaks)
        self.honours_ranges = honours_ranges
        self.head_delay = head_delay
        # Set once an answer has sent the last byte of the body.
        self.body_sent = threading.Event()
        self.released = threading.Event()
        self.gate_reached = threading.Event()
        # Set when a gated answer has ended: broken means the client had closed the connection.
        self.gated_answer_ended = threading.Event()
        self.was_gated_answer_broken = False
        # Set when the client closed the connection while the answer waited at the gate.
        self.closed_at_gate = threading.Event()
        self._is_gate_used = False
        self._lock = threading.Lock()

    def content(self, start, end):
        if self.body or not self.size:
            return self.body[start:end]
        # A generated body: never held whole, however large.
        block = GENERATED_BLOCK
        offset = start % len(block)
        piece = block[offset:offset + (end - start)]
        while len(piece) < end - start:
            piece += block[:end - start - len(piece)]
        return piece

    def take_break(self, start):
        with self._lock:
            if self.breaks and self.breaks[0] > start:
                return self.breaks.pop(0)
            return None

    def take_gate(self):
        with self._lock:
            if self.gate is None or self._is_gate_used:
                return None
            self._is_gate_used = True
            return self.gate


GENERATED_BLOCK = pattern(1024 * 1024, seed=5)


@contextlib.contextmanager
def download_server(resources):
    """Serves `resources` (path to Resource) on 127.0.0.1 with ranges, validators, chunked bodies,
    gates and broken connections; yields (base URL, list of (method, path, headers) received)."""
    requests = []

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def do_HEAD(self):
            self.answer(is_head=True)

        def do_GET(self):
            self.answer(is_head=False)

        def answer(self, is_head):
            requests.append((self.command, self.path, {key.lower(): value for key, value in self.headers.items()}))
            self.close_connection = True
            resource = resources.get(self.path)
            if is_head and resource is not None and resource.head_delay:
                time.sleep(resource.head_delay)
            if resource is None:
                self.send_response(404)
                self.send_header("Content-Length", "0")
                self.send_header("Connection", "close")
                self.end_headers()
                return
            if resource.location:
                self.send_response(resource.status)
                self.send_header("Location", resource.location)
                self.send_header("Content-Length", "0")
                self.send_header("Connection", "close")
                self.end_headers()
                return
            start, status = 0, resource.status
            range_header, if_range = self.headers.get("Range"), self.headers.get("If-Range")
            if (resource.etag and resource.honours_ranges and range_header and range_header.startswith("bytes=")
                    and (if_range is None or if_range == resource.etag)):
                start, status = int(range_header[6:].split("-")[0]), 206
            self.send_response(status)
            if resource.content_type:
                self.send_header("Content-Type", resource.content_type)
            if resource.etag:
                self.send_header("ETag", resource.etag)
                if resource.honours_ranges:
                    self.send_header("Accept-Ranges", "bytes")
            if status == 206:
                self.send_header("Content-Range", f"bytes {start}-{resource.size - 1}/{resource.size}")
            if resource.chunked:
                self.send_header("Transfer-Encoding", "chunked")
            elif is_head and resource.head_length is not None:
                self.send_header("Content-Length", str(resource.head_length))
            else:
                self.send_header("Content-Length", str(resource.size - start))
            self.send_header("Connection", "close")
            self.end_headers()
            if is_head:
                return
            gate = resource.take_gate() if start == 0 else None
            drop = resource.drop if start == 0 else None
            stall = resource.stall if start == 0 else None
            broken_at = resource.take_break(start)
            offset = start
            try:
                while offset < resource.size:
                    end = min(resource.size, offset + 64 * 1024)
                    for point in (gate, drop, stall, broken_at):
                        if point is not None and point > offset:
                            end = min(end, point)
                    self.write(resource, resource.content(offset, end))
                    offset = end
                    if resource.pace:
                        self.wfile.flush()
                        time.sleep(resource.pace)
                    if offset in (drop, broken_at):
                        self.wfile.flush()
                        self.connection.shutdown(2)
                        return
                    if offset == stall:
                        self.wfile.flush()
                        resource.released.wait(SHELL_TIME_LIMIT)
                        return
                    if offset == gate:
                        self.wfile.flush()
                        resource.gate_reached.set()
                        self.wait_at_gate(resource)
                if resource.chunked:
                    self.wfile.write(b"0\r\n\r\n")
                self.wfile.flush()
                resource.body_sent.set()
            except OSError:
                if gate is not None:
                    resource.was_gated_answer_broken = True
            finally:
                if gate is not None:
                    resource.gated_answer_ended.set()

        def wait_at_gate(self, resource):
            deadline = time.monotonic() + SHELL_TIME_LIMIT
            while not resource.released.wait(0.01) and time.monotonic() < deadline:
                if resource.closed_at_gate.is_set():
                    continue
                readable, _, _ = select.select([self.connection], [], [], 0)
                try:
                    if readable and not self.connection.recv(1, socket.MSG_PEEK):
                        resource.closed_at_gate.set()
                except OSError:
                    resource.closed_at_gate.set()

        def write(self, resource, data):
            if resource.chunked:
                self.wfile.write(b"%x\r\n%s\r\n" % (len(data), data))
            else:
                self.wfile.write(data)

        def log_message(self, *arguments):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    try:
        yield f"http://127.0.0.1:{server.server_address[1]}", requests
    finally:
        for resource in resources.values():
            resource.released.set()
        server.shutdown()
        server.server_close()


# ---------------------------------------------------------------------------------------------
# What a dialog shows, read from inside the shell by a small GTK module (GTK_MODULES): when a
# dialog is mapped it writes one log line, "dialog " and a JSON object with the window title,
# the visible texts in order and the button titles in order.

PROBE_SOURCE = r"""
#include <gtk/gtk.h>
#include <unistd.h>

static void append_json_string(GString *out, const char *text)
{
    g_string_append_c(out, '"');
    for (const unsigned char *p = (const unsigned char *)(text ? text : ""); *p; ++p) {
        if (*p == '"' || *p == '\\')
            g_string_append_printf(out, "\\%c", *p);
        else if (*p < 0x20)
            g_string_append_printf(out, "\\u%04x", *p);
        else
            g_string_append_c(out, (char)*p);
    }
    g_string_append_c(out, '"');
}

typedef struct {
    GPtrArray *texts;
    GPtrArray *buttons;
} Found;

static void button_title(GtkWidget *widget, gpointer data)
{
    GString *title = data;
    if (GTK_IS_LABEL(widget)) {
        g_string_append(title, gtk_label_get_text(GTK_LABEL(widget)));
    } else if (GTK_IS_CONTAINER(widget))
        gtk_container_forall(GTK_CONTAINER(widget), button_title, data);
}

static void collect(GtkWidget *widget, gpointer data)
{
    Found *found = data;
    if (!gtk_widget_get_visible(widget))
        return;
    if (GTK_IS_BUTTON(widget)) {
        GString *title = g_string_new(NULL);
        gtk_container_forall(GTK_CONTAINER(widget), button_title, title);
        g_ptr_array_add(found->buttons, g_string_free(title, FALSE));
    } else if (GTK_IS_LABEL(widget)) {
        g_ptr_array_add(found->texts, g_strdup(gtk_label_get_text(GTK_LABEL(widget))));
    } else if (GTK_IS_CONTAINER(widget))
        gtk_container_forall(GTK_CONTAINER(widget), collect, data);
}

static void append_list(GString *line, const char *name, GPtrArray *items)
{
    g_string_append_printf(line, ", \"%s\": [", name);
    for (guint i = 0; i < items->len; ++i) {
        if (i)
            g_string_append(line, ", ");
        append_json_string(line, g_ptr_array_index(items, i));
    }
    g_string_append_c(line, ']');
}

static gboolean on_map(GSignalInvocationHint *hint, guint count, const GValue *values, gpointer data)
{
    GObject *object = g_value_get_object(&values[0]);
    if (!GTK_IS_DIALOG(object))
        return TRUE;
    Found found = { g_ptr_array_new_with_free_func(g_free), g_ptr_array_new_with_free_func(g_free) };
    gtk_container_forall(GTK_CONTAINER(object), collect, &found);
    GString *line = g_string_new("dialog {\"title\": ");
    append_json_string(line, gtk_window_get_title(GTK_WINDOW(object)));
    append_list(line, "texts", found.texts);
    append_list(line, "buttons", found.buttons);
    g_string_append(line, "}\n");
    ssize_t ignored = write(2, line->str, line->len);
    (void)ignored;
    g_string_free(line, TRUE);
    g_ptr_array_unref(found.texts);
    g_ptr_array_unref(found.buttons);
    return TRUE;
}

G_MODULE_EXPORT void gtk_module_init(gint *argc, gchar ***argv)
{
    g_type_class_unref(g_type_class_ref(GTK_TYPE_WIDGET));
    g_signal_add_emission_hook(g_signal_lookup("map", GTK_TYPE_WIDGET), 0, on_map, NULL, NULL);
}
"""

DIALOG = re.compile(r"^dialog \{")


@functools.lru_cache(maxsize=None)
def dialog_probe():
    """The probe module, built once for its source. Test files run side by side and shells load
    it while others start: it is built under a name of its own and renamed into place, never
    rewritten where a shell may be loading it."""
    if not shutil.which("cc") or subprocess.run(["pkg-config", "--exists", "gtk+-3.0"]).returncode != 0:
        raise unittest.SkipTest("no C compiler or GTK headers to build the dialog probe")
    directory = os.path.join(scratch_base(), "dialog-probe")
    os.makedirs(directory, exist_ok=True)
    digest = hashlib.sha256(PROBE_SOURCE.encode()).hexdigest()[:16]
    module = os.path.join(directory, f"libfoyerdialogprobe-{digest}.so")
    if os.path.exists(module):
        return module
    flags = subprocess.run(["pkg-config", "--cflags", "--libs", "gtk+-3.0"], capture_output=True, text=True,
                           check=True).stdout.split()
    with tempfile.TemporaryDirectory(dir=directory) as building:
        source, built = os.path.join(building, "probe.c"), os.path.join(building, "probe.so")
        with open(source, "w") as file:
            file.write(PROBE_SOURCE)
        subprocess.run(["cc", "-shared", "-fPIC", "-o", built, source, *flags], check=True, capture_output=True)
        os.replace(built, module)
    return module


# ---------------------------------------------------------------------------------------------
# Web processes, typing and clicking


def web_processes(shell):
    """The shell's web processes (WebKit's network process is not one)."""
    found = []
    for pid in process_group_members(shell.group):
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as command:
                if b"WebKitWebProcess" in command.read():
                    found.append(pid)
        except OSError:
            pass
    return found


def type_text(window, text):
    """Focuses the window and types `text` into whatever has the keyboard focus in it."""
    xdotool("windowfocus", "--sync", window)
    status, _ = xdotool("type", "--clearmodifiers", "--delay", "20", text)
    if status != 0:
        raise AssertionError(f"xdotool could not type {text!r}")


def click(window, x, y):
    """Presses and releases the first mouse button at (x, y) inside the window."""
    status, _ = xdotool("mousemove", "--window", window, "--sync", str(x), str(y), "click", "1")
    if status != 0:
        raise AssertionError("xdotool could not click")


def wait_until(condition, timeout=LINE_TIMEOUT, interval=0.05):
    """Whether `condition()` came true before `timeout` ran out."""
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            return False
        time.sleep(interval)
    return True
