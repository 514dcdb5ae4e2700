"""What stays apart from what: a web process that dies while the first page loads or while a
download waits for its page, a remote document in a process of its own without `installer`,
strangers' idle connections to the bridge, and a value nested deeper than a page can be given.

Every wait here is short: a shell that hangs fails its test within seconds, not minutes."""

import contextlib
import glob
import json
import os
import re
import resource
import select
import signal
import socket
import subprocess
import time
import unittest

import foyer_harness as harness

setUpModule = harness.setUpModule
tearDownModule = harness.tearDownModule

WAIT = 20
RECOVERY_LINE = "The pages' web process ended unexpectedly; loading the pages again"


def wait_until(condition, timeout=WAIT):
    return harness.wait_until(condition, timeout)


def bridge_socket(shell):
    """The path of the shell's bridge socket, as this process can reach it (a /tmp of its own
    holds it, and the path through the directory's descriptor stays short enough for a socket
    address). Gives (path, the directory's descriptor to close)."""
    found = glob.glob(os.path.join(shell.private_tmp, "foyer-bridge.*", "socket"))
    if len(found) != 1:
        raise AssertionError(f"no single bridge socket: {found}")
    directory = os.open(os.path.dirname(found[0]), os.O_PATH | os.O_DIRECTORY)
    return f"/proc/self/fd/{directory}/socket", directory


def bridge_peers(shell):
    """The processes at the far end of the shell's bridge connections, from `ss`."""
    output = subprocess.run(["ss", "-xpn"], capture_output=True, text=True, check=True).stdout
    owners, peers = {}, []
    shell_pid = shell.shell_pid()
    for line in output.splitlines()[1:]:
        fields = line.split()
        if len(fields) < 8:
            continue
        local, inode, peer = fields[4], fields[5], fields[7]
        pids = {int(pid) for pid in re.findall(r"pid=(\d+)", line)}
        owners.setdefault(inode, set()).update(pids)
        if "foyer-bridge." in local and local.endswith("/socket") and shell_pid in pids and peer not in ("0", "*"):
            peers.append(peer)
    return set().union(*(owners.get(peer, set()) for peer in peers)) if peers else set()


class IsolationTestCase(harness.ShellTestCase):
    def run_pages(self, pages, preferences=None, private_tmp=True):
        """A bundle of pages, each (name, script) or (name, script, body), in order; gives the shell."""
        bundle = self.make_bundle()
        entries = []
        for name, script, *body in pages:
            bundle.add_archive(f"Extensions/{name}.zip", name, harness.page(name, script, *body))
            entries.append({"Name": name, "URL": f"Extensions/{name}.zip"})
        bundle.write_preferences({**(preferences or {}), "Extensions": entries})
        return self.launch(bundle, private_tmp=private_tmp)

    def expect_orderly_end(self, shell, names, start=0):
        position = start
        for name in names:
            position = shell.wait_for_line(f"{name} pluginUninit", timeout=WAIT, start=position) + 1
        shell.wait_exit(WAIT)
        if shell.private_tmp:
            self.assertEqual(shell.temporary_directories(), [], "the temporary directory is removed")

    def only_web_process(self, shell):
        self.assertTrue(wait_until(lambda: len(harness.web_processes(shell)) == 1), "one web process serves the pages")
        return harness.web_processes(shell)[0]


class CrashRecovery(IsolationTestCase):
    def test_the_first_page_is_shown_when_its_process_dies_while_it_loads(self):
        # The first load of the first page takes three seconds, spent in its parsing.
        slow = """<script>
if (!installer.getenv("LOADED_ONCE")) {
  installer.setenv("LOADED_ONCE", "1");
  installer.log("A loading slowly");
  const end = Date.now() + 3000;
  while (Date.now() < end) {}
}
</script>"""
        shell = self.run_pages([("A", "", slow), ("B", "")])
        shell.wait_for_line("A loading slowly", timeout=WAIT)
        os.kill(self.only_web_process(shell), signal.SIGKILL)
        crash = shell.wait_for_line(RECOVERY_LINE, timeout=WAIT)
        shell.wait_for_line("A pluginShow", timeout=WAIT, start=crash)
        start = len(shell.lines)
        shell.send_signal(signal.SIGTERM)
        self.expect_orderly_end(shell, ["A", "B"], start=start)
        self.assertEqual(shell.lines.count("A pluginShow"), 1)

    def test_a_download_held_back_for_a_slow_page_is_cancelled_when_the_process_dies(self):
        size = 256 * 1024 * 1024
        destination = os.path.join(self.scratch, "held.bin")
        body = harness.Resource(size=size)
        with harness.download_server({"/held.bin": body}) as (base, _):
            # Each data notice keeps the page busy for 100 ms: held back for it, the transfer would
            # take minutes.
            shell = self.run_pages([("Slow", """
document.addEventListener("pluginShow", () => {
  if (installer.getenv("STARTED")) return;
  installer.setenv("STARTED", "1");
  const download = installer.download(%s, %s);
  let chunks = 0;
  download.onData = () => {
    if (++chunks === 10) installer.log("ten chunks");
    const end = Date.now() + 100;
    while (Date.now() < end) {}
  };
  download.start();
});
""" % (json.dumps(base + "/held.bin"), json.dumps(destination)))], private_tmp=False)
            shell.wait_for_line("ten chunks", timeout=WAIT)
            self.assertFalse(body.body_sent.is_set(), "the transfer waits for the page")
            os.kill(self.only_web_process(shell), signal.SIGKILL)
            crash = shell.wait_for_line(RECOVERY_LINE, timeout=WAIT)
            # Held back for a document that is gone, the transfer neither hangs nor goes on: it ends
            # as a cancel would, and its partial file goes.
            shell.wait_for_line(f"Slow: the document that made download {base}/held.bin is gone; it is cancelled",
                                timeout=WAIT)
            self.assertTrue(wait_until(lambda: not os.path.exists(destination)), "the partial file is removed")
            self.assertFalse(body.body_sent.is_set(), "the transfer did not go on")
            # The page that was shown comes back before it can hear of the quit.
            shell.wait_for_line("Slow pluginShow", timeout=WAIT, start=crash)
            start = len(shell.lines)
            shell.send_signal(signal.SIGTERM)
            self.expect_orderly_end(shell, ["Slow"], start=start)


class RemoteDocuments(IsolationTestCase):
    def test_a_remote_document_gets_no_installer_and_a_process_without_the_bridge(self):
        remote = b"""<!DOCTYPE html><html><body style="background:#00a000"><h1>Remote</h1><script>
fetch("/report?installer=" + typeof installer + "&relay=" + typeof _onDownloadData);
</script></body></html>"""
        go = os.path.join(self.scratch, "go")
        with harness.download_server({"/remote.html": harness.Resource(remote, content_type="text/html")}) as (base, requests):
            shell = self.run_pages([
                ("Leaver", """
document.addEventListener("pluginShow", () => {
  const timer = setInterval(() => {
    if (!installer.itemExists(%s)) return;
    clearInterval(timer);
    window.location.href = %s;
  }, 50);
});
""" % (json.dumps(go), json.dumps(base + "/remote.html"))),
                ("Staying", ""),
            ])
            shell.wait_for_line("Leaver pluginShow", timeout=WAIT)
            shell.wait_for_line("Staying pluginInit", timeout=WAIT)
            pages_process = self.only_web_process(shell)
            self.assertEqual(bridge_peers(shell), {pages_process})
            with open(go, "w"):
                pass
            reported = lambda: any(path.startswith("/report?") for _, path, _ in requests)
            self.assertTrue(wait_until(reported), f"the remote page reported; the log was:\n{shell.log_text()}")
            reports = [path for _, path, _ in requests if path.startswith("/report?")]
            self.assertEqual(reports, ["/report?installer=undefined&relay=undefined"])
            processes = harness.web_processes(shell)
            self.assertIn(pages_process, processes)
            remote_processes = [pid for pid in processes if pid != pages_process]
            self.assertEqual(len(remote_processes), 1, "the remote document runs in a web process of its own")
            peers = bridge_peers(shell)
            self.assertNotIn(remote_processes[0], peers, "the remote document's process has no bridge connection")
            self.assertIn(pages_process, peers, "the pages' process keeps its connection")
            start = len(shell.lines)
            shell.send_signal(signal.SIGTERM)
            self.expect_orderly_end(shell, ["Staying"], start=start)


class IdleConnections(IsolationTestCase):
    TICKER = """
let ticks = 0;
document.addEventListener("pluginShow", () => setInterval(() => installer.log("tick " + (++ticks) + " " + installer.getenv("X")), 1000));
"""

    def ticks(self, shell):
        return [line for line in shell.lines if re.match(r"^tick \d+ present$", line)]

    def wait_for_ticks(self, shell, count):
        """Waits for `count` more ticks than there are now."""
        target = len(self.ticks(shell)) + count
        self.assertTrue(wait_until(lambda: len(self.ticks(shell)) >= target),
                        f"the page's calls stopped; the log was:\n{shell.log_text()}")

    def test_thousands_of_idle_connections_neither_stop_the_pages_nor_the_quit(self):
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        self.addCleanup(resource.setrlimit, resource.RLIMIT_NOFILE, (soft, hard))
        # The shell starts with the usual desktop limit of descriptors: fewer than the strangers.
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(soft, 1024), hard))
        shell = self.run_pages([("Ticker", self.TICKER)], preferences={"Environment": {"X": "present"}})
        resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, 8192)), hard))
        shell.wait_for_line("tick 1 present", timeout=WAIT)
        path, directory = bridge_socket(shell)
        self.addCleanup(os.close, directory)
        connections = []
        self.addCleanup(lambda: [connection.close() for connection in connections])
        deadline = time.monotonic() + WAIT
        while len(connections) < 3000:
            connection = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            connection.setblocking(False)
            try:
                connection.connect(path)
            except BlockingIOError:
                # The shell has not yet taken the ones before off its queue.
                connection.close()
                self.assertLess(time.monotonic(), deadline,
                                f"the shell took {len(connections)} connections and then no more")
                time.sleep(0.005)
                continue
            connections.append(connection)
        self.wait_for_ticks(shell, 2)
        for connection in connections:
            connection.close()
        connections.clear()
        self.wait_for_ticks(shell, 2)
        start = len(shell.lines)
        shell.send_signal(signal.SIGTERM)
        self.expect_orderly_end(shell, ["Ticker"], start=start)

    def test_a_connection_that_sends_nothing_is_closed_soon(self):
        shell = self.run_pages([("Ticker", self.TICKER)], preferences={"Environment": {"X": "present"}})
        shell.wait_for_line("tick 1 present", timeout=WAIT)
        path, directory = bridge_socket(shell)
        self.addCleanup(os.close, directory)
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as connection:
            connection.connect(path)
            readable, _, _ = select.select([connection], [], [], 10)
            self.assertTrue(readable, "the shell still holds a silent connection after 10 seconds")
            with contextlib.suppress(ConnectionResetError):
                self.assertEqual(connection.recv(1), b"", "the shell closes it without a word")
        self.wait_for_ticks(shell, 1)
        start = len(shell.lines)
        shell.send_signal(signal.SIGTERM)
        self.expect_orderly_end(shell, ["Ticker"], start=start)


class DeepValues(IsolationTestCase):
    def test_a_list_nested_too_deep_arrives_as_null_and_a_shallower_one_whole(self):
        def nested(depth):
            value = ["bottom"]
            for _ in range(depth - 1):
                value = [value]
            return value

        path = harness.write_plist(os.path.join(self.scratch, "deep.plist"), {"deep": nested(100), "shallow": nested(20)})
        shell = self.run_pages([("Reader", harness.reporting_script({"path": path}, """
    const list = installer.plistContents(S.path);
    say("deep", list.objectForKey("deep"));
    say("shallow", list.objectForKey("shallow"));
"""))], private_tmp=False)
        shell.wait_for_line("script done", timeout=WAIT)
        self.assertEqual(shell.wait_exit(WAIT), 0)
        self.assertIn(harness.said("deep", None), shell.lines)
        self.assertIn(harness.said("shallow", nested(20)), shell.lines)
        self.assertNotIn("script error", shell.log_text())
        self.assertEqual(len([line for line in shell.lines if re.search("nested", line, re.IGNORECASE)]), 1,
                         f"one log line says the value was nested too deep; the log was:\n{shell.log_text()}")


if __name__ == "__main__":
    unittest.main()
