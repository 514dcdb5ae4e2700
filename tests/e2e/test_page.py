"""The extension page: its globals, its lifecycle events' form, its frames and history, and the
window requests the shell refuses."""

import json
import os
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


if __name__ == "__main__":
    unittest.main()
