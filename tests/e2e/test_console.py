"""A page's console reaches the log: its console API written as browsers' consoles write it,
uncaught errors, promises rejected with nobody to handle them, syntax errors and what the page
failed to load, one line each with the page's name."""

import json
import re
import unittest

import foyer_harness as harness

setUpModule = harness.setUpModule
tearDownModule = harness.tearDownModule


class Console(harness.ShellTestCase):
    def test_what_a_page_tells_its_console_is_logged_with_its_name(self):
        bundle = self.make_bundle()
        bundle.add_archive("Extensions/Chatty.zip", "Chatty", harness.page("Chatty", """
console.log("plain", 42, {a: 1});
console.info("for your information");
console.warn("careful\\nnow");
console.error("it broke");
setTimeout(() => { throw new TypeError("thrown in a timer"); }, 0);
Promise.reject(new Error("nobody caught me"));
setTimeout(() => installer.log("Chatty done"), 300);
""", body="<script>this is not JavaScript</script>"))
        bundle.write_preferences({"Extensions": [{"Name": "Chatty", "URL": "Extensions/Chatty.zip"}]})
        shell = self.launch(bundle)
        shell.wait_for_line("Chatty done")
        expected = [
            r"Chatty error: SyntaxError: .* \(index\.html:\d+\)",
            r"Chatty console\.log: plain 42 .*",
            r"Chatty console\.info: for your information",
            r"Chatty console\.warn: careful\\nnow",
            r"Chatty console\.error: it broke",
            r"Chatty error: .*nobody caught me.*",
            r"Chatty error: TypeError: thrown in a timer.*",
        ]
        for pattern in expected:
            with self.subTest(pattern):
                shell.wait_for_match(re.compile("^" + pattern + "$"))
        shell.send_signal(15)
        self.assertEqual(shell.wait_exit(), 143)

    # Each case: the page's statements, then the lines they log (after "Fmt "), in order; a
    # compiled pattern where a line holds a time.
    FORMAT_CASES = [
        ("substitutions, as React's warnings use them",
         'console.error("Warning: Invalid DOM property `%s`. Did you mean `%s`?", "class", "className");',
         ["console.error: Warning: Invalid DOM property `class`. Did you mean `className`?"]),
        ("numbers by %d, %i and %f",
         'console.log("%d/%i/%f", "42.9px", 7.8, "1.5");',
         ["console.log: 42/7/1.5"]),
        ("objects by %o and %O, styles by %c dropped",
         'console.log("%o and %O, %cstyled%c plain", "text", {a: [1, 2]}, "color: red", "");',
         ['console.log: "text" and {a: [1, 2]}, styled plain']),
        ("the arguments left over follow, spaced",
         'console.log("%s%% done", 50, "and", {more: true});',
         ["console.log: 50% done and {more: true}"]),
        ("a lone string is not a format",
         'console.log("50%% of %s");',
         ["console.log: 50%% of %s"]),
        ("maps and sets",
         'console.log(new Map([["a", 1], ["b", {c: 2}]]), new Set(["x", 3]), new Map());',
         ['console.log: Map(2) {"a" => 1, "b" => {c: 2}} Set(2) {"x", 3} Map(0) {}']),
        ("nested and cyclic objects",
         'const loop = {name: "loop", list: [1, [2, [3]], , "a-b"], "a-b": true}; loop.self = loop; console.log(loop);',
         ['console.log: {name: "loop", list: [1, [2, [3]], empty, "a-b"], "a-b": true, self: [Circular]}']),
        ("shell objects by their class, inside what holds them too",
         'console.log({answer: 42, shell: installer}, [installer], installer);',
         ["console.log: {answer: 42, shell: InstallerExtension {…}} [InstallerExtension {…}] "
          "InstallerExtension {…}"]),
        ("the engine's own values and the page's classes",
         'class Point { constructor() { this.x = 1; } }'
         ' console.log(null, undefined, -0, 10n, new Date(0), /a+/g, new RangeError("far"), Point, new Point(),'
         ' new Uint8Array([1, 2]), document.body);',
         ["console.log: null undefined -0 10n 1970-01-01T00:00:00.000Z /a+/g RangeError: far [class Point] "
          'Point {x: 1} Uint8Array(2) [1, 2] <body id="page">']),
        ("a table, a line a row",
         'console.table([{name: "a", size: 1}, {name: "bb", ok: true}]); console.table(["x"]);',
         ["console.log: (index) | name | size | ok",
          "console.log: --------+------+------+-----",
          'console.log: 0       | "a"  | 1',
          'console.log: 1       | "bb" |      | true',
          "console.log: (index) | Values",
          "console.log: --------+-------",
          'console.log: 0       | "x"']),
        ("counters",
         'console.count(); console.count(); console.count("apples"); console.countReset(); console.count();'
         ' console.countReset("pears");',
         ["console.info: default: 1", "console.info: default: 2", "console.info: apples: 1",
          "console.info: default: 1", "console.warn: Count for 'pears' does not exist"]),
        ("timers",
         'console.time("load"); console.timeLog("load", "halfway"); console.timeEnd("load"); console.timeEnd("load");',
         [re.compile(r"^Fmt console\.info: load: \d+(\.\d+)? ms halfway$"),
          re.compile(r"^Fmt console\.info: load: \d+(\.\d+)? ms$"),
          "console.warn: Timer 'load' does not exist"]),
        ("groups indent what is inside them",
         'console.group("Outer"); console.log("in"); console.groupCollapsed("Inner %d", 2); console.warn("deeper");'
         ' console.groupEnd(); console.groupEnd(); console.groupEnd(); console.log("out");',
         ["console.log: Outer", "console.log:   in", "console.log:   Inner 2", "console.warn:     deeper",
          "console.log: out"]),
        ("assertions that fail",
         'console.assert(true, "never"); console.assert(false, "broke %s", "here"); console.assert(0, {x: 1});',
         ["console.error: Assertion failed: broke here", "console.error: Assertion failed: {x: 1}"]),
        ("a trace, a line a frame",
         'function inner() { console.trace("here", 1); } function outer() { inner(); } outer();',
         ["console.log: Trace: here 1",
          re.compile(r"^Fmt console\.log:     at inner \(index\.html:\d+:\d+\)$"),
          re.compile(r"^Fmt console\.log:     at outer \(index\.html:\d+:\d+\)$")]),
        ("dir and dirxml",
         'console.dir({d: [1]}); console.dirxml(document.body);',
         ["console.log: {d: [1]}", 'console.log: <body id="page">']),
        ("built-ins the page replaced change nothing",
         'Array.prototype.push = Map.prototype.forEach = JSON.stringify = String.prototype.slice = () => {'
         ' throw new Error("replaced"); }; console.log("%s: %o", "still", new Map([["k", [1]]]));',
         ['console.log: still: Map(1) {"k" => [1]}']),
    ]

    def test_the_console_writes_values_as_browsers_do(self):
        bundle = self.make_bundle()
        script = "\n".join(f"{statements}\ninstaller.log({json.dumps('case ' + name)});"
                           for name, statements, _ in self.FORMAT_CASES)
        bundle.add_archive("Extensions/Fmt.zip", "Fmt", harness.page(
            "Fmt", script + '\ninstaller.log("Fmt done");', body='<p>text</p>').replace("<body>", '<body id="page">'))
        bundle.write_preferences({"Extensions": [{"Name": "Fmt", "URL": "Extensions/Fmt.zip"}]})
        shell = self.launch(bundle)
        shell.wait_for_line("Fmt done")
        position = 0
        for name, _, lines in self.FORMAT_CASES:
            with self.subTest(name):
                for line in lines:
                    if isinstance(line, str):
                        position = shell.wait_for_line("Fmt " + line, start=position, timeout=0) + 1
                    else:
                        position = shell.wait_for_match(line, start=position, timeout=0) + 1
                position = shell.wait_for_line("case " + name, start=position, timeout=0)
        shell.send_signal(15)
        self.assertEqual(shell.wait_exit(), 143)

    def test_what_a_page_failed_to_load_is_logged_once_with_its_url(self):
        bundle = self.make_bundle()
        body = """
<link rel="stylesheet" href="missing.css">
<style>@font-face { font-family: Gone; src: url(gone.woff2); } p { font-family: Gone; }</style>
<p>text</p><img src="missing.png"><img src="missing.png">
<script src="nothere.js"></script>
<script src="App.js"></script>
<script src="Scripts/helper.js"></script>
<script type="module" src="main.js"></script>
<script type="module" src="bundled.js"></script>
"""
        files = {
            "Loads/app.js": "installer.log('app.js ran');",
            "Loads/scripts/helper.js": "",
            "Loads/main.js": "import './gone.js';",
            "Loads/bundled.js": "import './util';",
            "Loads/util.js": "",
        }
        bundle.add_archive("Extensions/Loads.zip", "Loads",
                           harness.page("Loads", 'window.addEventListener("load", () => installer.log("Loads loaded"));',
                                        body=body), files=files)
        bundle.write_preferences({"Extensions": [{"Name": "Loads", "URL": "Extensions/Loads.zip"}]})
        shell = self.launch(bundle)
        shell.wait_for_line("Loads loaded")
        url = r"file:/+[^ ]*/Loads/"
        cases = [
            ("a missing style sheet", r"the style sheet " + url + r"missing\.css \(.+\)"),
            ("a missing image", r"the image " + url + r"missing\.png \(.+\)"),
            ("a missing font", r"the font " + url + r"gone\.woff2 \(.+\)"),
            ("a missing script", r"the script " + url + r"nothere\.js \(.+\)"),
            ("a script named in another case",
             r"the script " + url + r"App\.js \(.+; there is app\.js: file names differ in case\)"),
            ("a folder named in another case",
             r"the script " + url + r"Scripts/helper\.js \(.+; there is scripts/helper\.js: file names differ in case\)"),
            ("a missing import", r"the script " + url + r"gone\.js \(.+\)"),
            ("an import without its extension",
             r"the file " + url + r"util \(.+; there is util\.js: an import names its file in full\)"),
        ]
        for name, pattern in cases:
            with self.subTest(name):
                shell.wait_for_match(re.compile("^Loads error: could not load " + pattern + "$"))
        shell.send_signal(15)
        self.assertEqual(shell.wait_exit(), 143)
        self.assertEqual(len(re.findall(r"could not load the image .*missing\.png", shell.log_text())), 1,
                         "an image asked for twice is logged once")


if __name__ == "__main__":
    unittest.main()
