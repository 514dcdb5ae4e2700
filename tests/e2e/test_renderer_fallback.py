"""A web process that crashes before any page was drawn is what a DMA-BUF renderer that cannot
start looks like: the shell logs one line and starts again with WebKit's DMA-BUF renderer off
(WEBKIT_DISABLE_DMABUF_RENDERER=1), with the same arguments, and removes what the first run made.
A crash after a page was drawn, or with the renderer already off, is the page's: the pages load
again as before. The crash is a SIGKILL the test sends to the web process while its page is
still loading (its script keeps it busy)."""

import os
import re
import signal
import time

import foyer_harness as harness
from test_demo import screenshot

setUpModule = harness.setUpModule
tearDownModule = harness.tearDownModule

RESTART = ("The web view's DMA-BUF renderer failed before the first page was drawn; starting again "
           "without it (WEBKIT_DISABLE_DMABUF_RENDERER=1)")
RELOAD = "The pages' web process ended unexpectedly; loading the pages again"
BUSY = """
installer.log("One parsing");
const until = Date.now() + 3000;
while (Date.now() < until) {}
"""


def web_processes(shell):
    found = []
    for member in harness.process_group_members(shell.group):
        try:
            with open(f"/proc/{member}/stat") as stat:
                if stat.read().split("(", 1)[1].startswith("WebKitWebProces"):
                    found.append(member)
        except OSError:
            pass
    return found


def crash_web_processes(shell):
    deadline = time.monotonic() + harness.LINE_TIMEOUT
    while not (processes := web_processes(shell)):
        if time.monotonic() > deadline:
            raise AssertionError("no web process")
        time.sleep(0.05)
    for process in processes:
        os.kill(process, signal.SIGKILL)


def environment_of(pid):
    with open(f"/proc/{pid}/environ", "rb") as file:
        return dict(entry.split(b"=", 1) for entry in file.read().split(b"\0") if b"=" in entry)


class RendererFallback(harness.ShellTestCase):
    def test_a_crash_before_the_first_page_is_drawn_starts_again_without_the_renderer(self):
        bundle = self.make_bundle()
        bundle.write_preferences({"Extensions": bundle.add_pages(["One"], script=lambda name: BUSY)})
        shell = self.launch(bundle, private_tmp=True, environment={"WEBKIT_DISABLE_DMABUF_RENDERER": None})
        shell.wait_for_line("One parsing")
        pid = shell.shell_pid()
        crash_web_processes(shell)
        restarted = shell.wait_for_line(RESTART)
        shell.wait_for_line("One pluginShow", start=restarted)
        self.assertEqual(shell.shell_pid(), pid, "the same process, started again")
        self.assertEqual(environment_of(pid).get(b"WEBKIT_DISABLE_DMABUF_RENDERER"), b"1")
        self.assertEqual(len([name for name in os.listdir(shell.private_tmp) if name.startswith("Installer.")]), 1,
                         "the first run's temporary directory is gone")
        self.assertEqual(shell.lines.count(RESTART), 1)
        self.assertNotIn(RELOAD, shell.lines)
        shell.send_signal(15)
        self.assertEqual(shell.wait_exit(), 143)

    def test_other_crashes_load_the_pages_again(self):
        cases = [
            # what the environment says of the renderer, whether the page is drawn first
            ("on", True),
            ("off", False),
        ]
        for renderer, drawn_first in cases:
            with self.subTest(renderer=renderer, drawn_first=drawn_first):
                bundle = self.make_bundle()
                script = (lambda name: "") if drawn_first else (lambda name: BUSY)
                bundle.write_preferences({"Extensions": bundle.add_pages(["One"], script=script)})
                shell = self.launch(bundle, environment={
                    "WEBKIT_DISABLE_DMABUF_RENDERER": None if renderer == "on" else "1"})
                harness.find_window("Foyer Test", shell)
                shell.wait_for_line("One pluginShow" if drawn_first else "One parsing")
                if drawn_first:
                    # Taken once the page's text is on the screen.
                    screenshot("renderer-fallback-drawn")
                crash_web_processes(shell)
                shell.wait_for_line(RELOAD)
                shell.wait_for_line("One pluginShow", start=shell.lines.index(RELOAD))
                self.assertNotIn(RESTART, shell.lines)
                shell.send_signal(15)
                self.assertEqual(shell.wait_exit(), 143)
