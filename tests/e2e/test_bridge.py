"""The page bridge: synchronous calls, re-entrancy, the delivery rule, what scripts can reach, and
documents outside the installer getting nothing."""

import json
import os
import re
import threading
import unittest

import foyer_harness as harness

setUpModule = harness.setUpModule
tearDownModule = harness.tearDownModule

INSTALLER_CALLS = [
    "log", "forward", "canGoForward", "back", "canGoBack", "goTo", "getenv", "setenv", "unsetenv",
    "runningApplications", "runCommand", "openBrowser", "osName", "osVersion", "osLanguage", "osMemory",
    "osProcessors", "createDirectory", "itemExists", "isFile", "isDirectory", "copyItem", "moveItem",
    "removeItem", "symlink", "fileAttributes", "fileContents", "plistContents", "showItem", "writeFile",
    "attach", "detach", "diskImageInfo", "diskInfo", "filesInArchive", "extract", "download",
    "visibleExtension", "setWindowSize", "quitWithConfirm", "quit", "bundlePath", "alert", "confirm", "hide",
    "show", "setTitle", "findApplicationByBundleId", "applicationIsRunning", "quitApplicationByBundleId",
    "terminateApplicationByBundleId",
]


class Bridge(harness.ShellTestCase):
    def run_pages(self, pages, preferences=None, private_tmp=False):
        """A bundle of pages (name to script) in order; gives the running shell."""
        bundle = self.make_bundle()
        entries = []
        for name, script in pages:
            bundle.add_archive(f"Extensions/{name}.zip", name, harness.page(name, script))
            entries.append({"Name": name, "URL": f"Extensions/{name}.zip"})
        bundle.write_preferences({**(preferences or {}), "Extensions": entries})
        return self.launch(bundle, private_tmp=private_tmp)

    def test_ten_thousand_synchronous_calls_each_give_their_result(self):
        shell = self.run_pages([("Calls", """
document.addEventListener("pluginShow", () => {
  let failures = 0;
  for (let i = 0; i < 10000; ++i) {
    const value = "value " + i + " \\u00e9\\u2028'\\"\\\\";
    installer.setenv("KEY" + (i % 7), value);
    if (installer.getenv("KEY" + (i % 7)) !== value)
      ++failures;
  }
  installer.log("calls done with " + failures + " failures");
  installer.quit();
});
""")])
        shell.wait_for_line("calls done with 0 failures", timeout=120)
        self.assertEqual(shell.wait_exit(), 0)

    def test_an_event_the_call_causes_runs_inside_the_call(self):
        shell = self.run_pages([("A", """
let hidden = false;
document.addEventListener("pluginHide", () => { hidden = true; installer.log("A hide sees " + installer.visibleExtension()); });
document.addEventListener("pluginShow", () => {
  if (window.moved) return;
  window.moved = true;
  // Once B has loaded: a page that has not yet hears of its showing only when it has.
  const move = () => {
    if (!installer.getenv("B_READY"))
      return setTimeout(move, 10);
    installer.forward();
    installer.log("forward returned after hide: " + hidden);
  };
  move();
});
"""), ("B", """
document.addEventListener("pluginInit", () => installer.setenv("B_READY", "1"));
document.addEventListener("pluginShow", () => setTimeout(() => installer.quit(), 200));
""")])
        self.assertLinesInOrder(shell, ["A hide sees A", "B pluginShow", "forward returned after hide: true"])
        shell.wait_exit()

    def test_a_notification_waits_until_the_script_has_returned(self):
        # An extraction job's start notification, queued while the script goes on making calls.
        bundle = self.make_bundle()
        harness.make_archive(os.path.join(self.scratch, "payload.zip"), "payload", files={"payload/file.txt": "x"})
        script = """
document.addEventListener("extractionStarted", () => installer.log("event: started"));
document.addEventListener("extractionCompleted", () => { installer.log("event: completed"); installer.quit(); });
document.addEventListener("pluginShow", () => {
  const job = installer.extract(%s, installer.getenv("TMPDIR") + "/out");
  job.start();
  for (let i = 0; i < 500; ++i)
    installer.getenv("PATH");
  installer.log("script end");
});
""" % json.dumps(os.path.join(self.scratch, "payload.zip"))
        bundle.add_archive("Extensions/Job.zip", "Job", harness.page("Job", script))
        bundle.write_preferences({"Extensions": [{"Name": "Job", "URL": "Extensions/Job.zip"}]})
        shell = self.launch(bundle)
        self.assertLinesInOrder(shell, ["script end", "event: started", "event: completed"])
        shell.wait_exit()

    def test_a_shell_object_keeps_one_wrapper_and_gets_a_new_one_once_collected(self):
        plist = os.path.join(self.scratch, "nested.plist")
        harness.write_plist(plist, {"inner": {"depth": 2}})
        shell = self.run_pages([("Identity", """
document.addEventListener("pluginShow", async () => {
  const outer = installer.plistContents(%s);
  let first = outer.objectForKey("inner");
  installer.log("held: " + (first === outer.objectForKey("inner")) + " " + first.objectForKey("depth"));
  // Once the page lets go and its collector takes the wrapper, the same shell object comes back
  // in a new one that works and is again the only one.
  const gone = new WeakRef(first);
  // Told of the collection without touching the wrapper: a deref() just before the allocations
  // would leave a copy of it on the stack for the collector, which scans the stack conservatively,
  // to find, and keep it alive round after round.
  let collected = false;
  // Held by the window: a registry that is itself collected calls nobody.
  window.registry = new FinalizationRegistry(() => { collected = true; });
  window.registry.register(first, "wrapper");
  first = null;
  // Garbage that lives a while and large buffers: only a full collection takes an older object.
  let kept = [];
  for (let round = 0; round < 2000 && !collected; ++round) {
    kept.push(new Uint8Array(4 << 20), Array.from({ length: 20000 }, (_, i) => ({ i })));
    if (kept.length > 8)
      kept = kept.slice(2);
    await new Promise(resolve => setTimeout(resolve, 5));
  }
  kept = null;
  const again = outer.objectForKey("inner");
  installer.log("collected: " + (collected && gone.deref() === undefined) + ", again: " + again.objectForKey("depth")
      + " " + (again === outer.objectForKey("inner")));
  installer.quit();
});
""" % json.dumps(plist))])
        shell.wait_for_line("held: true 2")
        shell.wait_for_line("collected: true, again: 2 true", timeout=120)
        self.assertEqual(shell.wait_exit(), 0)

    def test_scripts_reach_exactly_the_published_names(self):
        shell = self.run_pages([("Names", """
document.addEventListener("pluginShow", () => {
  const names = %s;
  const missing = names.filter(name => typeof installer[name] !== "function" || !(name in installer));
  installer.log("missing: " + JSON.stringify(missing));
  installer.log("hidden fields visible: " + ["extensionName", "extensionURL", "view", "appDelegate"].filter(name => name in installer).length);
  installer.log("selector call gives " + typeof installer["goTo:"]("Names"));
  installer.getEnvironmentKey("PATH");
  installer.load();
  installer.getEnv("PATH");
  installer.fileAttributes("/").objectForkey("NSFileType");
  installer.log("same object: " + (installer === window.installer) + ", same method: " + (installer.log === installer.log));
  installer.log("window name: " + window.name);
  installer.log("void gives " + typeof installer.log("x") + ", missing gives " + installer.getenv("NO_SUCH_NAME"));
  installer.quit();
});
""" % json.dumps(INSTALLER_CALLS))])
        self.assertLinesInOrder(shell, [
            "missing: []",
            "hidden fields visible: 0",
            'invokeUndefinedMethodFromWebScript:(goTo:) withArguments:(("Names"))',
            # The next line names the page and, where a name is close, the call that was meant.
            "Names: InstallerExtension has no method goTo:; did you mean goTo?",
            "selector call gives undefined",
            'invokeUndefinedMethodFromWebScript:(getEnvironmentKey) withArguments:(("PATH"))',
            "Names: InstallerExtension has no method getEnvironmentKey",
            "invokeUndefinedMethodFromWebScript:(load) withArguments:(())",
            "Names: InstallerExtension has no method load",
            'invokeUndefinedMethodFromWebScript:(getEnv) withArguments:(("PATH"))',
            "Names: InstallerExtension has no method getEnv; did you mean getenv?",
            'invokeUndefinedMethodFromWebScript:(objectForkey) withArguments:(("NSFileType"))',
            "Names: Dictionary has no method objectForkey; did you mean objectForKey?",
            "same object: true, same method: true",
            "window name: Names",
            "void gives undefined, missing gives null",
        ])
        for index, line in enumerate(shell.lines):
            if line.startswith("invokeUndefinedMethodFromWebScript:"):
                self.assertTrue(shell.lines[index + 1].startswith("Names: "), "the page's line comes right after")
        shell.wait_exit()

    def test_a_shell_method_is_a_function_like_any_other(self):
        shell = self.run_pages([("Methods", """
document.addEventListener("pluginShow", () => {
  const getenv = installer.getenv;
  const home = installer.getenv("HOME");
  const attributes = installer.fileAttributes("/");
  const objectForKey = attributes.objectForKey;
  installer.log("methods: " + JSON.stringify([getenv instanceof Function, typeof getenv,
      getenv.call(null, "HOME") === home, getenv.apply(installer, ["HOME"]) === home,
      getenv.bind(installer)("HOME") === home, Reflect.apply(getenv, undefined, ["HOME", "ignored"]) === home,
      typeof objectForKey.call(null, "NSFileSystemSize"), installer.fileAttributes("/").objectForKey === objectForKey]));
  let refused;
  try { new getenv("HOME"); refused = false; } catch (error) { refused = error instanceof TypeError; }
  installer.log("constructing refused: " + refused);
  installer.quit();
});
""")])
        # Each wrapper has its own methods: another dictionary's objectForKey is another function.
        shell.wait_for_line('methods: [true,"function",true,true,true,true,"number",false]')
        shell.wait_for_line("constructing refused: true")
        self.assertEqual(shell.wait_exit(), 0)

    def test_a_web_page_reached_by_a_link_gets_no_installer(self):
        reports = []
        arrived = threading.Event()
        remote_page = b"""<!DOCTYPE html><html><body><script>
fetch("/report?" + typeof window.installer + "," + typeof window._onDownloadStart);
</script></body></html>"""

        def answer(path):
            if path.startswith("/report?"):
                reports.append(path.split("?", 1)[1])
                arrived.set()
            return remote_page if path == "/page.html" else b"ok"

        url = self.enterContext(harness.http_server(answer, content_type="text/html")) + "/page.html"
        shell = self.run_pages([("Linker", """
document.addEventListener("pluginShow", () => { location.href = %s; });
""" % json.dumps(url))])
        shell.wait_for_line(f"Refused the installer object to {url}")
        self.assertTrue(arrived.wait(harness.LINE_TIMEOUT), "the remote page ran")
        self.assertEqual(reports, ["undefined,undefined"])
        shell.send_signal(15)
        shell.wait_exit()

    def test_the_bridge_sockets_never_reach_a_child(self):
        shell = self.run_pages([("Fds", """
document.addEventListener("pluginShow", () => installer.log("shown"));
""")])
        shell.wait_for_line("shown")
        pid = shell.shell_pid()
        leaking = []
        for fd in os.listdir(f"/proc/{pid}/fd"):
            if int(fd) <= 2:
                continue
            try:
                with open(f"/proc/{pid}/fdinfo/{fd}") as info:
                    flags = next(line for line in info if line.startswith("flags:")).split()[1]
                target = os.readlink(f"/proc/{pid}/fd/{fd}")
            except (OSError, StopIteration):
                continue
            # Libraries open what they like (/dev/urandom); the bridge's sockets must not leak.
            if target.startswith("socket:") and not int(flags, 8) & 0o2000000:
                leaking.append((fd, target))
        self.assertEqual(leaking, [], "sockets without close-on-exec")
        shell.send_signal(15)
        shell.wait_exit()


if __name__ == "__main__":
    unittest.main()
