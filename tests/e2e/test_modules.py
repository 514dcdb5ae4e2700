"""Pages as bundlers write them, and pages whose "pluginShow" listener holds the pages' process in a
long call: a module script that imports a chain of files hears its page's "pluginInit" and
"pluginShow", and the window shows the entering page, not a blank, while its listener waits."""

import json
import re
import subprocess
import time
import unittest

import foyer_harness as harness

setUpModule = harness.setUpModule
tearDownModule = harness.tearDownModule

NAMES = ["First", "Second"]
IMPORTS = 40


def module_page(name, imports=IMPORTS):
    """The files of a page whose one entry module imports a chain of `imports` files, each its own
    file in the archive, and registers its listeners only once they have all run. The page's
    classic script logs the window's load event."""
    files = {f"{name}/m{imports}.js": f"export const depth = {imports};\n"}
    for index in range(1, imports):
        files[f"{name}/m{index}.js"] = f'export {{ depth }} from "./m{index + 1}.js";\n'
    files[f"{name}/main.js"] = """import { depth } from "./m1.js";
const NAME = %s;
for (const type of %s)
  document.addEventListener(type, () => installer.log(NAME + " " + type));
document.addEventListener("pluginShow", () => setTimeout(() => {
  if (installer.canGoForward()) installer.forward(); else installer.quit();
}, 0));
installer.log(NAME + " imported " + depth + " files");
""" % (json.dumps(name), json.dumps(list(harness.LIFECYCLE_EVENTS)))
    files[f"{name}/index.html"] = f"""<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>{name}</title>
<script>window.addEventListener("load", () => installer.log({json.dumps(name)} + " load"));</script>
<script type="module" src="main.js"></script>
</head><body><h1>{name}</h1></body></html>
"""
    return files


class ModuleScriptsHearTheirPagesEvents(harness.ShellTestCase):
    RUNS = 10

    def test_an_imported_module_hears_init_and_show_first_and_after_forward(self):
        bundle = self.make_bundle(title="Modules")
        entries = []
        for name in NAMES:
            bundle.add_archive(f"Extensions/{name}.zip", name, files=module_page(name))
            entries.append({"Name": name, "URL": f"Extensions/{name}.zip"})
        bundle.write_preferences({"Extensions": entries})
        for run in range(self.RUNS):
            with self.subTest(run=run):
                shell = self.launch(bundle)
                self.assertEqual(shell.wait_exit(), 0)
                events = [line for line in shell.lines if line.split(" ")[-1] in harness.LIFECYCLE_EVENTS]
                # The pages load side by side: each page's own events keep their order.
                for name, heard in (("First", ["pluginInit", "pluginShow", "pluginHide", "pluginUninit"]),
                                    ("Second", ["pluginInit", "pluginShow", "pluginUninit"])):
                    self.assertEqual([line for line in events if line.startswith(name + " ")],
                                     [f"{name} {event}" for event in heard])
                self.assertLess(events.index("First pluginHide"), events.index("Second pluginShow"))
                for name in NAMES:
                    # Every script has run, and the window's load event with its listeners, first.
                    self.assertLinesInOrder(shell, [f"{name} imported {IMPORTS} files", f"{name} load",
                                                    f"{name} pluginInit"])


# A page on a green ground, with text: what the window shows while its "pluginShow" listener waits.
DRAWN_PAGE = """<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>%(name)s</title></head>
<body style="background: %(colour)s; color: white; font: 32px sans-serif"><h1>%(name)s</h1>
<p>Waiting for the server to answer.</p>
<script>
const NAME = %(quoted)s;
document.addEventListener("pluginShow", () => {
  installer.log(NAME + " asks the server");
  const download = installer.download(%(url)s + "/" + NAME, installer.getenv("TMPDIR"));
  installer.log(NAME + " was answered: " + (download !== null));
  if (installer.canGoForward()) installer.forward(); else installer.quit();
});
</script>
</body></html>
"""
COLOURS = {"First": "#1f7a4d", "Second": "#7a1f4d"}
HEAD_DELAY = 3


HISTOGRAM_ROW = re.compile(r"^\s*(\d+):.*(#[0-9A-Fa-f]{6})")


def commonest_colour(window):
    """The colour most of the window's pixels have now, as #rrggbb."""
    capture = subprocess.run(["import", "-window", window, "miff:-"], env=harness.shell_environment(),
                             capture_output=True, check=True).stdout
    histogram = subprocess.run(["convert", "miff:-", "-depth", "8", "-format", "%c", "histogram:info:-"],
                               input=capture, capture_output=True, check=True).stdout.decode()
    rows = [match.groups() for match in map(HISTOGRAM_ROW.match, histogram.splitlines()) if match]
    return max(rows, key=lambda row: int(row[0]))[1].lower()


class AnEnteringPageIsOnTheScreenWhileItsShowListenerWaits(harness.ShellTestCase):
    def test_first_page_and_after_forward(self):
        # Each HEAD is answered after HEAD_DELAY seconds: the page's listener waits in download().
        slow = harness.Resource(head_delay=HEAD_DELAY)
        with harness.download_server({f"/{name}": slow for name in NAMES}) as (url, _):
            bundle = self.make_bundle(title="Drawn")
            entries = []
            for name in NAMES:
                html = DRAWN_PAGE % {"name": name, "quoted": json.dumps(name), "url": json.dumps(url),
                                     "colour": COLOURS[name]}
                bundle.add_archive(f"Extensions/{name}.zip", name, html)
                entries.append({"Name": name, "URL": f"Extensions/{name}.zip"})
            bundle.write_preferences({"Extensions": entries})
            shell = self.launch(bundle)
            window = harness.find_window("Drawn", shell)
            for name in NAMES:
                asked = shell.wait_for_line(f"{name} asks the server")
                time.sleep(1)
                colours, commonest = harness.colours_in_window(window), commonest_colour(window)
                # Taken while the listener still waited: the page itself is on the screen.
                self.assertNotIn(f"{name} was answered: true", shell.lines[asked:])
                self.assertGreater(colours, 1, f"{name}: the window is plain")
                self.assertEqual(commonest, COLOURS[name], f"{name}: the window shows another page")
                shell.wait_for_line(f"{name} was answered: true", start=asked)
            self.assertEqual(shell.wait_exit(), 0)


if __name__ == "__main__":
    unittest.main()
