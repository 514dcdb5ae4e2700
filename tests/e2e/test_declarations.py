"""docs/installer.d.ts against the demo's pages, with TypeScript's compiler (Debian's
node-typescript): every page's scripts, in the order its index.html loads them, type-check in
strict mode against the declarations, and the declarations catch the mistakes authors make. No
display is needed."""

import html.parser
import json
import os
import re
import shutil
import subprocess
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
REPOSITORY = os.path.dirname(os.path.dirname(HERE))
DECLARATIONS = os.path.join(REPOSITORY, "docs", "installer.d.ts")
PAGES = os.path.join(REPOSITORY, "examples", "Demo")
SHARED = os.path.join(PAGES, "Shared")
AUTOMATION = os.path.join(REPOSITORY, "examples", "Demo.app", "Contents", "Resources", "Unattended")
GUIDE = os.path.join(REPOSITORY, "docs", "authoring.md")
COMPILER_OPTIONS = ["--noEmit", "--pretty", "false", "--strict", "--allowJs", "--checkJs", "--target", "es2020",
                    "--lib", "es2020,dom,dom.iterable"]


class Scripts(html.parser.HTMLParser):
    """The scripts a page loads, in order, and any code written into the page itself."""

    def __init__(self):
        super().__init__()
        self.sources = []
        self.inline = []
        self._in_script = False

    def handle_starttag(self, tag, attributes):
        attributes = dict(attributes)
        for name in attributes:
            if name.startswith("on"):
                self.inline.append(f"<{tag} {name}=...>")
        if tag == "script":
            self._in_script = "src" not in attributes
            if "src" in attributes:
                self.sources.append(attributes["src"])

    def handle_endtag(self, tag):
        if tag == "script":
            self._in_script = False

    def handle_data(self, data):
        if self._in_script and data.strip():
            self.inline.append(data.strip()[:40])


def pages():
    return sorted(name for name in os.listdir(PAGES)
                  if os.path.isfile(os.path.join(PAGES, name, "index.html")))


def page_scripts(name):
    parser = Scripts()
    with open(os.path.join(PAGES, name, "index.html"), encoding="utf-8") as page:
        parser.feed(page.read())
    return parser


def script_path(page, source):
    """Where a page's script comes from: its own folder, else the files every page shares."""
    for folder in (os.path.join(PAGES, page), SHARED):
        path = os.path.join(folder, source)
        if os.path.isfile(path):
            return path
    raise AssertionError(f"{page} loads {source}, which neither it nor Shared has")


def compiler():
    found = shutil.which("tsc")
    if not found:
        raise AssertionError("tsc is missing: scripts/install-deps installs node-typescript")
    return found


def type_check(files):
    result = subprocess.run([compiler(), *COMPILER_OPTIONS, DECLARATIONS, *files], capture_output=True, text=True,
                            timeout=300)
    return result.returncode, result.stdout + result.stderr


def type_check_project(folder):
    """tsc -p on a folder's jsconfig.json, as the guide has authors run it."""
    result = subprocess.run([compiler(), "-p", os.path.join(folder, "jsconfig.json"), "--pretty", "false"],
                            capture_output=True, text=True,
                            timeout=300)
    return result.returncode, result.stdout + result.stderr


def guide_configurations():
    """The jsconfig.json files of the guide's chapter 15: the pages', then the automation scripts'."""
    with open(GUIDE, encoding="utf-8") as file:
        guide = file.read()
    chapter = guide[guide.index("\n## 15. "):guide.index("\n## 16. ")]
    return [json.loads(block) for block in re.findall(r"```json\n(.*?)```", chapter, re.S)]


class DemoPages(unittest.TestCase):
    def test_there_are_pages_to_check(self):
        self.assertGreaterEqual(len(pages()), 5)

    def test_every_page_type_checks_against_the_declarations(self):
        for page in pages():
            with self.subTest(page):
                sources = page_scripts(page).sources
                self.assertTrue(sources, f"{page} loads no script")
                status, output = type_check([script_path(page, source) for source in sources])
                self.assertEqual(status, 0, output)

    def test_no_page_hides_code_from_the_check(self):
        for page in pages():
            with self.subTest(page):
                self.assertEqual(page_scripts(page).inline, [], "scripts and handlers belong in .js files")


class Projects(unittest.TestCase):
    """The jsconfig.json setups: the demo's own, and the guide's on a copy of the demo's files. Pages
    share their globals; each automation script runs as a function of its own, so two may both
    declare `next` and `status` (lib.dom's window.status)."""

    def test_the_demos_pages_and_automation_scripts_type_check_with_their_configurations(self):
        for folder in (PAGES, AUTOMATION):
            with self.subTest(os.path.relpath(folder, REPOSITORY)):
                status, output = type_check_project(folder)
                self.assertEqual(status, 0, output)

    def test_the_guides_setup_checks_pages_and_automation_scripts_and_catches_mistakes(self):
        pages_configuration, automation_configuration = guide_configurations()
        with tempfile.TemporaryDirectory() as directory:
            pages = os.path.join(directory, "pages")
            automation = os.path.join(directory, "unattended")
            shutil.copytree(PAGES, pages)
            shutil.copy2(DECLARATIONS, pages)
            os.mkdir(automation)
            for name in os.listdir(AUTOMATION):
                if name.endswith(".js"):
                    shutil.copy2(os.path.join(AUTOMATION, name), automation)
            for folder, configuration in ((pages, pages_configuration), (automation, automation_configuration)):
                with open(os.path.join(folder, "jsconfig.json"), "w") as file:
                    json.dump(configuration, file)
            for folder in (pages, automation):
                with self.subTest(os.path.basename(folder)):
                    status, output = type_check_project(folder)
                    self.assertEqual(status, 0, output)
            with open(os.path.join(automation, "Mistake.js"), "w") as file:
                file.write('const next = document.getElementById("next");\nnext.click();\ninstaller.quitt();\n')
            status, output = type_check_project(automation)
            found = set(re.findall(r"Mistake\.js\((\d+),\d+\): error (TS\d+)", output))
            self.assertEqual(found, {("2", "TS2531"), ("3", "TS2551")}, output)


class Mistakes(unittest.TestCase):
    """Each line below is a mistake the declarations must catch, with the compiler's error code."""

    CASES = [
        ("TS2554", 'installer.copyItem("/only/a/source");'),
        ("TS2551", 'installer.downlaod("http://127.0.0.1/a", "/tmp");'),
        ("TS2345", 'installer.setWindowSize("800", 600);'),
        ("TS2531", 'installer.getenv("HOME").length;'),
        ("TS2531", 'installer.extract("/a.zip", "/tmp").start();'),
        ("TS2339", 'installer.extract("/a.zip", "/tmp")?.onData;'),
        ("TS2540", 'const d = installer.download("http://127.0.0.1/a", "/tmp"); if (d) d.length = 1;'),
        ("TS2339", 'installer.plistContents("/a.plist")?.Name;'),
        # Flags are 1 and 0, never true and false.
        ("TS2367", 'if (installer.itemExists("/a") === true) installer.log("never");'),
        ("TS2551", 'document.addEventListener("downloadFailed", (event) => event.detail.eror);'),
        ("TS2339", 'installer.extensionName;'),
    ]

    def test_each_mistake_is_an_error_on_its_own_line(self):
        with tempfile.TemporaryDirectory() as directory:
            path = os.path.join(directory, "mistakes.js")
            with open(path, "w") as file:
                file.write('"use strict";\n' + "".join(f"{{ {code} }}\n" for _, code in self.CASES))
            status, output = type_check([path])
        self.assertNotEqual(status, 0)
        found = {(int(line), code) for line, code in re.findall(r"mistakes\.js\((\d+),\d+\): error (TS\d+)", output)}
        for number, (code, text) in enumerate(self.CASES, start=2):
            with self.subTest(text):
                self.assertIn((number, code), found, output)

    def test_a_framework_state_that_would_call_a_shell_object_is_an_error(self):
        # React's and Preact's useState, as their own declarations give it: a function given as
        # state is called, and a download is one.
        lines = [
            ("TS2339", 'const [held] = useState(installer.download("http://127.0.0.1/a", "/tmp")); held?.start();'),
            ("TS2339", 'const [job] = useState(installer.extract("/a.zip", "/tmp")); job?.start();'),
            (None, 'const [held] = useState(() => installer.download("http://127.0.0.1/a", "/tmp")); held?.start();'),
            (None, 'const [held, hold] = useState<InstallerDownload | null>(null); '
                   'hold(() => installer.download("http://127.0.0.1/a", "/tmp")); held?.cancel();'),
        ]
        source = ("declare function useState<S>(initial: S | (() => S)): [S, (value: S | ((previous: S) => S)) => void];\n"
                  + "".join(f"{{ {code} }}\n" for _, code in lines))
        with tempfile.TemporaryDirectory() as directory:
            path = os.path.join(directory, "state.ts")
            with open(path, "w") as file:
                file.write(source)
            _, output = type_check([path])
        found = {(int(line), code) for line, code in re.findall(r"state\.ts\((\d+),\d+\): error (TS\d+)", output)}
        expected = {(number, code) for number, (code, _) in enumerate(lines, start=2) if code}
        self.assertEqual(found, expected, output)

    def test_correct_uses_pass(self):
        correct = """// @ts-check
"use strict";
document.addEventListener("pluginInit", () => {
  const home = installer.getenv("HOME") || "/";
  if (installer.isDirectory(home) && installer.createDirectory(home + "/x")) installer.log("made");
  const download = installer.download("http://127.0.0.1:1/a.zip", home);
  if (download) {
    download.onData = (object, length) => installer.log(object.receivedLength + length);
    download.onFailure = (object, error) => installer.log(error + object.source);
    download.start();
  }
  const job = installer.extract(home + "/a.zip", home);
  if (job) {
    job.onComplete = (finished) => installer.log(finished.destination);
    job.start();
  }
  const attributes = installer.fileAttributes(home);
  const free = attributes ? attributes.objectForKey("NSFileSystemFreeSize") : undefined;
  if (typeof free === "number") installer.setWindowSize(800, 600);
  const status = installer.runCommand("/bin/true", ["a", 1], false);
  installer.setenv("STATUS", String(status));
  installer.setenv("GONE", null);
  const files = installer.filesInArchive(home + "/a.zip") || [];
  files.forEach((name) => installer.log(name));
});
document.addEventListener("downloadStarted", (event) => installer.log(event.detail.received ?? event.detail.length));
document.addEventListener("extractionFailed", (event) => installer.log(event.detail.destination));
"""
        with tempfile.TemporaryDirectory() as directory:
            path = os.path.join(directory, "correct.js")
            with open(path, "w") as file:
                file.write(correct)
            status, output = type_check([path])
        self.assertEqual(status, 0, output)
