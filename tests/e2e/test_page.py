"""The extension page: its globals, its lifecycle events' form, its frames and history, and the
window requests the shell refuses."""

import json
import os
import re
import signal
import unittest

import foyer_harness as harness

setUpModule = harness.setUpModule
tearDownModule = harness.tearDownModule


class Page(harness.ShellTestCase):
    def run_page(self, script, files=None, name="Page"):
        bundle = self.make_bundle()
        bundle.add_archive(f"Extensions/{name}.zip", name, harness.page(name, script),
                           files={f"{name}/{path}": content for path, content in (files or {}).items()})
        bundle.write_preferences({"Extensions": [{"Name": name, "URL": f"Extensions/{name}.zip"}]})
        return self.launch(bundle)

    def test_lifecycle_event_form(self):
        shell = self.run_page("""
document.addEventListener("pluginInit", event => installer.log("init " + JSON.stringify({
  type: event.type, bubbles: event.bubbles, cancelable: event.cancelable, detail: event.detail,
  custom: event instanceof CustomEvent, onDocument: event.target === document})));
document.addEventListener("pluginShow", () => installer.quit());
""")
        shell.wait_for_line('init {"type":"pluginInit","bubbles":false,"cancelable":false,"detail":null,'
                            '"custom":true,"onDocument":true}')
        shell.wait_exit()

    def test_window_requests_are_refused_and_reads_give_the_view_frame(self):
        shell = self.run_page("""
document.addEventListener("pluginShow", () => {
  const before = [window.outerWidth, window.outerHeight];
  window.resizeTo(300, 200);
  window.moveTo(10, 10);
  window.resizeBy(5, 5);
  window.moveBy(1, 1);
  installer.log("size kept " + (window.outerWidth === before[0] && window.outerHeight === before[1]));
  installer.log("frame " + window.outerWidth + "x" + window.outerHeight);
  installer.quit();
});
""")
        start = shell.wait_for_line("Page pluginShow")
        self.assertLinesInOrder(shell, ["webViewFrame:", "webViewFrame:"] + ["webView:setFrame: called"] * 4 +
                                ["webViewFrame:", "webViewFrame:", "size kept true"], start=start)
        shell.wait_for_line("frame 620x450")
        shell.wait_exit()

    def test_frames_inside_the_page_get_no_installer(self):
        # Each file is an origin of its own, so the frame reports through messages.
        frame = """<!DOCTYPE html><html><body><script>
parent.postMessage("iframe installer: " + typeof window.installer + ", relay: " + typeof window._onExtractionStart, "*");
alert("from the frame");
parent.postMessage("iframe alert returned", "*");
</script></body></html>"""
        shell = self.run_page("""
window.addEventListener("message", event => installer.log(event.data));
installer.log("main relay functions: " + ["_onExtractionStart", "_onExtractionFailure", "_onExtractionSuccess",
  "_onExtractionComplete", "_onDownloadStart", "_onDownloadData", "_onDownloadFailure", "_onDownloadSuccess",
  "_onDownloadComplete"].filter(name => typeof window[name] === "function").length);
document.addEventListener("pluginShow", () => {
  const frame = document.createElement("iframe");
  frame.src = "frame.html";
  document.body.appendChild(frame);
  setTimeout(() => installer.quit(), 1500);
});
""", files={"frame.html": frame})
        self.assertLinesInOrder(shell, ["main relay functions: 9", "iframe installer: undefined, relay: undefined",
                                        "iframe alert returned"])
        shell.wait_exit()

    def test_history_moves_are_refused_and_a_new_document_gets_the_globals_again(self):
        second = harness.page("Second", """
document.addEventListener("DOMContentLoaded", () => {
  installer.log("second document has installer: " + (typeof installer.log === "function"));
  history.back();
  setTimeout(() => { installer.log("still on " + location.pathname.split("/").pop()); installer.quit(); }, 1500);
});
""")
        shell = self.run_page("""
document.addEventListener("pluginShow", () => { if (location.pathname.endsWith("index.html")) location.href = "second.html"; });
""", files={"second.html": second})
        self.assertLinesInOrder(shell, ["second document has installer: true", "still on second.html"])
        shell.wait_exit()
        self.assertEqual(shell.lines.count("Page pluginInit"), 1)

    def test_a_reloaded_first_page_hears_init_and_show_again(self):
        shell = self.run_page("""
document.addEventListener("pluginShow", () => {
  const loads = Number(installer.getenv("LOADS") || "0") + 1;
  installer.setenv("LOADS", String(loads));
  if (loads === 1) location.reload();
  else installer.quit();
});
""")
        self.assertLinesInOrder(shell, ["Page pluginInit", "Page pluginShow", "Page pluginInit", "Page pluginShow"])
        shell.wait_exit()

    def test_a_page_whose_document_cannot_load(self):
        """A page whose document is missing when it loads hears nothing and is never ready; it is not
        shown as if it had loaded, no error page of the engine takes its place, and one line says
        why. An archive without index.html fails start-up (test_startup); a folder read by
        foyer --dev, which an author may still be writing, gets this far."""
        # The page that loads watches, on a timer, what the window shows.
        watcher = harness.page("Good", """
document.addEventListener("pluginShow", () => {
  if (installer.getenv("MOVE") === "forward") installer.forward();
  installer.log("moved on");
});
setTimeout(() => installer.log("shown: " + JSON.stringify(installer.visibleExtension())), 1500);
""")
        cases = [
            # description, extension list, what the window shows in the end, whether Good moves on
            ("the first page cannot load", ["Broken", "Good"], "", None),
            ("a later page cannot load", ["Good", "Broken"], "Broken", "forward"),
        ]
        for description, names, shown, move in cases:
            with self.subTest(description):
                bundle = self.make_bundle(title="Failed Load")
                bundle.add_archive("Extensions/Good.zip", "Good", watcher)
                broken = os.path.join(self.scratch, "pages", bundle.path.rsplit("/", 1)[-1], "Broken")
                os.makedirs(broken)
                with open(os.path.join(broken, "other.html"), "w") as file:
                    file.write("<p>other</p>")
                urls = {"Good": "Extensions/Good.zip", "Broken": broken}
                bundle.write_preferences({"Environment": {"MOVE": move or ""},
                                          "Extensions": [{"Name": name, "URL": urls[name]} for name in names]})
                shell = self.launch(["--dev", bundle.path])
                index = shell.wait_for_match(re.compile(r"^Failed to load extension Broken from "))
                self.assertRegex(shell.lines[index], r"^Failed to load extension Broken from "
                                 r"/tmp/Installer\.[A-Za-z0-9]{5}/Broken/index\.html: .+$")
                if move:
                    shell.wait_for_line("moved on")
                    # What the window paints is the empty view, never a text of the engine's.
                    window = harness.find_window("Failed Load", shell)
                    self.assertTrue(harness.stays_plain(window), "the window shows the empty view alone")
                shell.wait_for_line("shown: " + json.dumps(shown))
                shell.send_signal(signal.SIGTERM)
                shell.wait_exit()
                self.assertEqual(len([line for line in shell.lines if line.startswith("Failed to load extension")]), 1)
                events = [line for line in shell.lines if line.split(" ")[-1] in harness.LIFECYCLE_EVENTS]
                expected = ["Good pluginInit", "Good pluginShow", "Good pluginHide"] if move else ["Good pluginInit"]
                self.assertEqual(events[:len(expected)], expected)
                self.assertEqual(events[len(expected):], ["Good pluginUninit"])


if __name__ == "__main__":
    unittest.main()
