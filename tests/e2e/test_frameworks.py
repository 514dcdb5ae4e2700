"""Pages written with web frameworks: the markers frameworks probe shell objects for read as
undefined and log nothing, so React, Preact, Vue and lit pages render a dictionary's values and keep a
download object in their state (as the guide shows) without a line of complaint in the log, while a
call of a name the object lacks is still logged. The libraries are the real ones, vendored under
tests/fixtures/web/."""

import json
import os
import unittest

import foyer_harness as harness

setUpModule = harness.setUpModule
tearDownModule = harness.tearDownModule

WEB_FIXTURES = os.path.join(harness.REPOSITORY, "tests", "fixtures", "web")
PAYLOAD = harness.pattern(4096, seed=3)

# The shared part of every framework page: what it renders, and how it says what the DOM shows.
COMMON = """
const S = %s;
function report(text) {
  installer.log(S.framework + " shows: " + text);
  if (text.includes("done " + S.size))
    installer.quit();
}
function whenShown(start) {
  document.addEventListener("pluginShow", () => {
    try {
      start(installer.plistContents(S.plist), installer.download(S.url, S.destination));
    } catch (error) {
      installer.log(S.framework + " failed: " + error);
    }
  });
}
"""

REACT = """
<div id="root"></div>
<script src="react/react.production.min.js"></script>
<script src="react-dom/react-dom.production.min.js"></script>
<script>%s
const e = React.createElement;
function App({ info, made }) {
  const [facts] = React.useState(info);
  const [download, setDownload] = React.useState(null);
  const [status, setStatus] = React.useState("ready");
  const shown = React.useRef(null);
  React.useEffect(() => setDownload(() => made), []);
  React.useEffect(() => {
    if (!download)
      return;
    download.onComplete = object => setStatus("done " + object.receivedLength);
    download.start();
  }, [download]);
  React.useEffect(() => report(shown.current.textContent));
  return e("p", { ref: shown }, facts.objectForKey("Title"), "|", facts.objectForKey("Window").objectForKey("Width"),
      "|", download ? download.source : "none", "|", status);
}
whenShown((info, made) => ReactDOM.createRoot(document.getElementById("root")).render(e(App, { info, made })));
</script>
"""

PREACT = """
<div id="root"></div>
<script src="preact/preact.min.umd.js"></script>
<script src="preact/hooks.umd.js"></script>
<script>%s
const { h, render } = preact;
const { useEffect, useRef, useState } = preactHooks;
function App({ info, made }) {
  const download = useRef(made);
  const [status, setStatus] = useState("ready");
  const shown = useRef(null);
  useEffect(() => {
    download.current.onComplete = object => setStatus("done " + object.receivedLength);
    download.current.start();
  }, []);
  useEffect(() => report(shown.current.textContent));
  // The dictionary itself is no virtual node: it renders nothing.
  return h("p", { ref: shown }, info.objectForKey("Title"), "|", info.objectForKey("Window").objectForKey("Width"),
      "|", download.current.source, "|", status, info);
}
whenShown((info, made) => render(h(App, { info, made }), document.getElementById("root")));
</script>
"""

VUE = """
<div id="root"></div>
<script src="vue/vue.runtime.global.prod.js"></script>
<script>%s
const { createApp, h, markRaw, onMounted, onUpdated, reactive, ref } = Vue;
whenShown((info, made) => {
  const state = reactive({ info: markRaw(info), download: markRaw(made), status: "ready" });
  createApp({
    setup() {
      const shown = ref(null);
      onMounted(() => {
        report(shown.value.textContent);
        state.download.onComplete = object => (state.status = "done " + object.receivedLength);
        state.download.start();
      });
      onUpdated(() => report(shown.value.textContent));
      return () => h("p", { ref: shown }, [state.info.objectForKey("Title"), "|",
          state.info.objectForKey("Window").objectForKey("Width"), "|", state.download.source, "|", state.status]);
    },
  }).mount("#root");
});
</script>
"""

LIT = """
<script type="importmap">{"imports": {
  "lit": "./lit/index.js",
  "lit-element/lit-element.js": "./lit-element/lit-element.js",
  "lit-html": "./lit-html/lit-html.js",
  "lit-html/is-server.js": "./lit-html/is-server.js",
  "@lit/reactive-element": "./lit-reactive-element/reactive-element.js"
}}</script>
<script>%s</script>
<script type="module">
import { LitElement, html } from "lit";
class InstallFacts extends LitElement {
  static properties = { info: { attribute: false }, download: { attribute: false }, status: {} };
  constructor() {
    super();
    this.status = "ready";
  }
  firstUpdated() {
    this.download.onComplete = object => (this.status = "done " + object.receivedLength);
    this.download.start();
  }
  updated() {
    report(this.renderRoot.querySelector("p").textContent);
  }
  render() {
    return html`<p>${this.info.objectForKey("Title")}|${this.info.objectForKey("Window").objectForKey("Width")}|${this.download.source}|${this.status}|${this.info}</p>`;
  }
}
customElements.define("install-facts", InstallFacts);
whenShown((info, made) => {
  const facts = document.createElement("install-facts");
  facts.info = info;
  facts.download = made;
  document.body.append(facts);
});
</script>
"""


def fixture_files(*libraries):
    files = {}
    for library in libraries:
        folder = os.path.join(WEB_FIXTURES, library)
        for name in os.listdir(folder):
            if name.endswith(".js"):
                with open(os.path.join(folder, name), "rb") as file:
                    files[f"{library}/{name}"] = file.read()
    return files


def complaints(shell):
    """Lines a page's probes or a framework's errors would leave."""
    return [line for line in shell.lines
            if "has no method" in line or line.startswith(("invokeUndefinedMethodFromWebScript:",
                                                           "invokeDefaultMethodWithArguments:"))
            or " error: " in line or " failed: " in line]


class Frameworks(harness.ShellTestCase):
    CASES = [
        # (framework, page body, vendored libraries, the text of the dictionary itself, which the
        # Preact and lit pages also render); each keeps its download as the guide shows:
        # setState(() => download), useRef, markRaw, a property
        ("React", REACT, ("react", "react-dom"), ""),
        ("Preact", PREACT, ("preact",), ""),
        ("Vue", VUE, ("vue",), ""),
        ("lit", LIT, ("lit", "lit-element", "lit-html", "lit-reactive-element"), "|[object Dictionary]"),
    ]

    def setUp(self):
        super().setUp()
        self.plist = harness.write_plist(os.path.join(self.scratch, "facts.plist"),
                                         {"Title": "Foyer", "Window": {"Width": 620}})

    def test_pages_render_dictionary_values_and_keep_a_download(self):
        with harness.download_server({"/payload": harness.Resource(PAYLOAD)}) as (base, _):
            url = base + "/payload"
            for framework, body, libraries, itself in self.CASES:
                with self.subTest(framework=framework):
                    values = {"framework": framework, "plist": self.plist, "url": url, "size": len(PAYLOAD),
                              "destination": os.path.join(self.scratch, framework + ".bin")}
                    bundle = self.make_bundle()
                    bundle.add_archive("Extensions/Page.zip", "Page",
                                       harness.page("Page", body=body % (COMMON % json.dumps(values))),
                                       files={f"Page/{path}": data for path, data in fixture_files(*libraries).items()})
                    bundle.write_preferences({"Extensions": [{"Name": "Page", "URL": "Extensions/Page.zip"}]})
                    shell = self.launch(bundle)
                    self.assertLinesInOrder(shell, [f"{framework} shows: Foyer|620|{url}|ready{itself}",
                                                    f"{framework} shows: Foyer|620|{url}|done {len(PAYLOAD)}{itself}"])
                    self.assertEqual(shell.wait_exit(), 0)
                    self.assertEqual(complaints(shell), [], shell.log_text())
                    with open(values["destination"], "rb") as downloaded:
                        self.assertEqual(downloaded.read(), PAYLOAD)


class ShellObjectNames(harness.ShellTestCase):
    def test_markers_read_as_undefined_and_calls_are_still_logged(self):
        plist = harness.write_plist(os.path.join(self.scratch, "facts.plist"), {"Title": "Foyer"})
        with harness.download_server({"/payload": harness.Resource(PAYLOAD)}) as (base, _):
            bundle = self.make_bundle()
            bundle.add_archive("Extensions/Page.zip", "Page", harness.page("Page", harness.reporting_script(
                {"plist": plist, "url": base + "/payload", "destination": os.path.join(self.scratch, "payload.bin")},
                """
    const info = installer.plistContents(S.plist);
    const download = installer.download(S.url, S.destination);
    const job = installer.extract(S.plist, S.destination);
    say("markers", [info[Symbol.iterator], info["@@iterator"], info.$$typeof, info._$litDirective$, info.__v_skip,
                    info.__proto__, info.nodeType, info.ref, info.then, download[Symbol.toPrimitive], download._x, job.$x,
                    installer.__k].map(value => typeof value));
    say("constructors", [info.constructor === Object, download.constructor === Function, job.constructor === Function,
                         installer.constructor === Object]);
    say("entry as property", typeof info.Title);
    say("in", ["objectForKey" in info, "Title" in info, "_x" in info, Symbol.iterator in info, "source" in download]);
    say("as a plain object", [Object.keys(info), JSON.stringify(info), Object.keys({ ...info }), String(info),
                              String(download)]);
    // What Vue's markRaw does, and what a page may keep on a shell object under its own names.
    Object.defineProperty(download, "__v_skip", { configurable: true, enumerable: false, value: true });
    download._seen = 1;
    const mark = Symbol("mark");
    info[mark] = 2;
    say("kept", [download.__v_skip, download._seen, info[mark], Object.keys(download), "_seen" in download]);
    say("deleted", [delete download._seen, download._seen === undefined]);
    say("refused", [Reflect.defineProperty(download, "start", { value: 1 }), Reflect.defineProperty(info, "count", { value: 1 }),
                    Reflect.set(info, "__proto__", null), Object.getPrototypeOf(info) === Object.prototype]);
    say("call gives", typeof info.count());
""")))
            bundle.write_preferences({"Extensions": [{"Name": "Page", "URL": "Extensions/Page.zip"}]})
            shell = self.launch(bundle)
            self.assertLinesInOrder(shell, [
                harness.said("markers", ["undefined"] * 13),
                harness.said("constructors", [True] * 4),
                harness.said("entry as property", "undefined"),
                harness.said("in", [True, False, False, False, True]),
                harness.said("as a plain object", [[], "{}", [], "[object Dictionary]", "[object DownloadObject]"]),
                harness.said("kept", [True, 1, 2, ["_seen"], True]),
                harness.said("deleted", [True, True]),
                harness.said("refused", [False, False, True, True]),
                "invokeUndefinedMethodFromWebScript:(count) withArguments:(())",
                "Page: Dictionary has no method count",
                harness.said("call gives", "undefined"),
                "script done",
            ])
            self.assertEqual(shell.wait_exit(), 0)
            self.assertEqual([line for line in shell.lines if "has no method" in line],
                             ["Page: Dictionary has no method count"])


if __name__ == "__main__":
    unittest.main()
