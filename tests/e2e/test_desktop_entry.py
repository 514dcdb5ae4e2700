"""installer.addDesktopEntry (Foyer's own): pages that install an application give it a menu entry
and an icon, and an entry that uninstalls it. Every shell here runs with HOME and XDG_DATA_HOME in
the test's own folder (for root without XDG_DATA_HOME, a /usr/local/share of the test's own), so
nothing reaches the real user's menu. The entries are checked with desktop-file-validate."""

import json
import os
import re
import shutil
import struct
import subprocess
import unittest
import zlib

import foyer_harness as harness

setUpModule = harness.setUpModule
tearDownModule = harness.tearDownModule

IDENTIFIER = "org.foyer.E2eDesktop"
BUNDLE_NAME = "Desktop Test"
SVG = '<?xml version="1.0"?>\n<svg xmlns="http://www.w3.org/2000/svg" width="16" height="16"><rect width="16" height="16"/></svg>\n'


def png(width, height):
    """A real PNG of that size, one colour."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    rows = b"".join(b"\x00" + b"\x20\x60\xa0\xff" * width for _ in range(height))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


def read_entry(path):
    """The entry's keys, their values unescaped as the Desktop Entry format's string type has them."""
    unescape = {"s": " ", "n": "\n", "t": "\t", "r": "\r", "\\": "\\"}
    with open(path, encoding="utf-8") as file:
        lines = file.read().splitlines()
    assert lines[0] == "[Desktop Entry]", lines
    keys = {}
    for line in lines[1:]:
        key, value = line.split("=", 1)
        keys[key] = re.sub(r"\\(.)", lambda match: unescape.get(match[1], match[0]), value)
    return keys


def exec_arguments(line):
    """The arguments of an Exec value (its string escapes undone) as the Desktop Entry format quotes them:
    "%%" is "%", and inside double quotes a backslash escapes `"`, "`", "$" and itself."""
    arguments, current, is_quoted, is_in_argument = [], "", False, False
    index = 0
    while index < len(line):
        character = line[index]
        if character == "%" and line[index + 1:index + 2] == "%":
            current, is_in_argument, index = current + "%", True, index + 2
            continue
        if is_quoted and character == "\\" and line[index + 1:index + 2] in ('"', "`", "$", "\\"):
            current, index = current + line[index + 1], index + 2
            continue
        if character == '"':
            is_quoted, is_in_argument = not is_quoted, True
        elif character == " " and not is_quoted:
            if is_in_argument:
                arguments.append(current)
            current, is_in_argument = "", False
        else:
            current, is_in_argument = current + character, True
        index += 1
    if is_in_argument:
        arguments.append(current)
    return arguments


class DesktopEntryTestCase(harness.ShellTestCase):
    def setUp(self):
        super().setUp()
        self.home = os.path.join(self.scratch, "home")
        self.data = os.path.join(self.scratch, "data")
        self.install = os.path.join(self.scratch, "installed")
        for folder in (self.home, self.install):
            os.makedirs(folder)
        self.files = {"Calls/icon48.png": png(48, 48), "Calls/icon32.png": png(32, 32)}

    def run_page(self, body, values=None, environment=None, wrapper=None):
        """One page running `body` with `S` holding the folders; the shell, run through `wrapper`
        when given, ends when it is done."""
        bundle = self.make_bundle(title=BUNDLE_NAME, info={"CFBundleIdentifier": IDENTIFIER})
        script = harness.reporting_script({"install": self.install, "svg": SVG, **(values or {})}, """
const here = decodeURIComponent(new URL(".", location.href).pathname);
const add = (label, entry) => say(label, installer.addDesktopEntry(entry));
""" + body)
        bundle.add_archive("Extensions/Calls.zip", "Calls", harness.page("Calls", script), files=self.files)
        bundle.write_preferences({"Extensions": [{"Name": "Calls", "URL": "Extensions/Calls.zip"}]})
        environment = {"HOME": self.home, "XDG_DATA_HOME": self.data, **(environment or {})}
        if wrapper:
            shell = self.launch([*wrapper[1:], harness.FOYER_BINARY, bundle.path], executable=wrapper[0],
                                environment=environment)
        else:
            shell = self.launch(bundle, environment=environment)
        shell.wait_for_line("script done")
        self.assertEqual(shell.wait_exit(), 0)
        self.assertNotIn("script error", shell.log_text())
        return shell

    def assertValid(self, path):
        if not shutil.which("desktop-file-validate"):
            self.fail("desktop-file-validate is missing: scripts/install-deps installs desktop-file-utils")
        result = subprocess.run(["desktop-file-validate", path], capture_output=True, text=True)
        said = [line for line in (result.stdout + result.stderr).splitlines() if line.strip()]
        self.assertEqual(result.returncode, 0, said)
        self.assertEqual(said, [], path)

    def assertInstalledIcon(self, data, relative, content):
        with open(os.path.join(data, "icons", "hicolor", relative), "rb") as file:
            self.assertEqual(file.read(), content, relative)


class Entries(DesktopEntryTestCase):
    def test_png_and_svg_entries_are_valid_and_their_icons_in_the_theme_at_their_size(self):
        shell = self.run_page("""
installer.copyItem(here + "icon48.png", S.install + "/app.png");
installer.writeFile(S.svg, S.install + "/app.svg");
add("png", { Name: "Foyer Demo", Comment: "Says where it lives", Exec: [S.install + "/my app/bin/app", "--name=it's", "%U"],
             Icon: S.install + "/app.png", Categories: ["Utility", "TextEditor"], MimeType: "text/plain;text/x-demo;",
             Terminal: false, StartupWMClass: "foyer-demo" });
add("svg", { Id: "org.foyer.E2eSvg", Name: "Drawn", Exec: "/bin/true", Icon: S.install + "/app.svg" });
// Again with another size: the theme keeps only the newer icon of the name.
installer.copyItem(here + "icon32.png", S.install + "/app32.png");
add("again", { Id: "org.foyer.E2eSvg", Name: "Smaller", Exec: "/bin/true", Icon: S.install + "/app32.png" });
""")
        applications = os.path.join(self.data, "applications")
        entry = os.path.join(applications, IDENTIFIER + ".desktop")
        other = os.path.join(applications, "org.foyer.E2eSvg.desktop")
        shell.wait_for_line(harness.said("png", entry))
        shell.wait_for_line(harness.said("svg", other))
        shell.wait_for_line(harness.said("again", other))
        for path in (entry, other):
            self.assertValid(path)

        keys = read_entry(entry)
        self.assertEqual(keys, {
            "Type": "Application", "Version": "1.4", "Name": "Foyer Demo", "Comment": "Says where it lives",
            "Exec": keys["Exec"], "Icon": IDENTIFIER, "Terminal": "false", "Categories": "Utility;TextEditor;",
            "MimeType": "text/plain;text/x-demo;", "StartupWMClass": "foyer-demo"})
        self.assertEqual(exec_arguments(keys["Exec"]), [self.install + "/my app/bin/app", "--name=it's", "%U"])
        self.assertInstalledIcon(self.data, f"48x48/apps/{IDENTIFIER}.png", png(48, 48))

        keys = read_entry(other)
        self.assertEqual((keys["Name"], keys["Icon"]), ("Smaller", "org.foyer.E2eSvg"))
        self.assertInstalledIcon(self.data, "32x32/apps/org.foyer.E2eSvg.png", png(32, 32))
        self.assertFalse(os.path.exists(os.path.join(self.data, "icons/hicolor/scalable/apps/org.foyer.E2eSvg.svg")))
        # The caches were refreshed where their tools are installed.
        if shutil.which("gtk-update-icon-cache"):
            self.assertTrue(os.path.isfile(os.path.join(self.data, "icons", "hicolor", "icon-theme.cache")))
        if shutil.which("update-desktop-database"):
            with open(os.path.join(applications, "mimeinfo.cache")) as cache:
                self.assertIn(f"text/x-demo={IDENTIFIER}.desktop;", cache.read())

    def test_values_are_written_as_data(self):
        shell = self.run_page("""
installer.writeFile(S.svg, S.install + "/app.svg");
add("svg", { Id: "org.foyer.E2eSvg", Name: "  Spaced $name  ", Comment: "back\\\\slash; Type=Link",
             Exec: [S.install + "/bin/$weird \\\\ \\"one\\"", "`id`", "100%"], Icon: S.install + "/app.svg",
             Categories: ["Utility;TextEditor", "X-Foyer"] });
""")
        path = os.path.join(self.data, "applications", "org.foyer.E2eSvg.desktop")
        shell.wait_for_line(harness.said("svg", path))
        self.assertValid(path)
        keys = read_entry(path)
        self.assertEqual(set(keys), {"Type", "Version", "Name", "Comment", "Exec", "Icon", "Categories"})
        self.assertEqual((keys["Name"], keys["Comment"]), ("  Spaced $name  ", "back\\slash; Type=Link"))
        self.assertEqual(keys["Categories"], "Utility;TextEditor;X-Foyer;")
        self.assertEqual(exec_arguments(keys["Exec"]),
                         [self.install + '/bin/$weird \\ "one"', "`id`", "100%"])
        self.assertInstalledIcon(self.data, "scalable/apps/org.foyer.E2eSvg.svg", SVG.encode())

    def test_bad_entries_give_null_and_say_why(self):
        cases = [
            ("no name", '{ Exec: "/bin/true", Icon: S.icon }', "addDesktopEntry: the entry has no Name"),
            ("no exec", '{ Name: "App", Icon: S.icon }', "addDesktopEntry: the entry has no Exec"),
            ("no icon", '{ Name: "App", Exec: "/bin/true" }', "addDesktopEntry: the entry has no Icon"),
            ("empty exec", '{ Name: "App", Exec: [], Icon: S.icon }', "addDesktopEntry: the entry's Exec is empty"),
            ("icon no image", '{ Name: "App", Exec: "/bin/true", Icon: S.install + "/notes.txt" }',
             f"addDesktopEntry: the icon {self.install}/notes.txt is no PNG or SVG image"),
            ("icon missing", '{ Name: "App", Exec: "/bin/true", Icon: S.install + "/gone.png" }',
             f"addDesktopEntry: the icon {self.install}/gone.png cannot be read: No such file or directory"),
            ("name newline", '{ Name: "App\\nExec=/bin/evil", Exec: "/bin/true", Icon: S.icon }',
             "addDesktopEntry: the entry's Name holds a control character"),
            ("id slash", '{ Id: "../../evil", Name: "App", Exec: "/bin/true", Icon: S.icon }',
             "addDesktopEntry: the Id ../../evil is not a valid desktop file id"),
            ("not an object", '"org.foyer.App"', "addDesktopEntry: the entry is no object"),
            ("uninstall exec", '{ Uninstall: true, Exec: "/bin/rm" }', "addDesktopEntry: an uninstall entry takes no Exec"),
        ]
        with open(os.path.join(self.install, "notes.txt"), "w") as file:
            file.write("no picture\n")
        body = 'installer.writeFile(S.svg, S.icon);\n' + "".join(
            f"add({json.dumps(label)}, {entry});\n" for label, entry, _ in cases)
        shell = self.run_page(body, {"icon": os.path.join(self.install, "app.svg")})
        for label, _, line in cases:
            with self.subTest(label):
                position = shell.wait_for_line(harness.said(label, None))
                self.assertEqual(shell.lines[position - 1], line)
        self.assertFalse(os.path.exists(os.path.join(self.data, "applications")))
        self.assertFalse(os.path.exists(os.path.join(self.data, "icons")))

    def test_without_xdg_data_home_entries_go_to_the_users_data_folder(self):
        body = """
installer.writeFile(S.svg, S.install + "/app.svg");
add("entry", { Name: "App", Exec: "/bin/true", Icon: S.install + "/app.svg" });
"""
        if os.geteuid() != 0:
            data = os.path.join(self.home, ".local", "share")
            self.run_page(body, environment={"XDG_DATA_HOME": None})
        else:
            # Root's menu is the machine's: a /usr/local/share of the test's own stands in for it.
            bubblewrap = shutil.which("bwrap")
            data = os.path.join(self.scratch, "usr-local-share")
            os.makedirs(data)
            wrapped = ["--dev-bind", "/", "/", "--bind", data, "/usr/local/share", "--"]
            if not bubblewrap or subprocess.run([bubblewrap, *wrapped, "true"], capture_output=True).returncode:
                self.skipTest("bubblewrap cannot give root a /usr/local/share of its own here")
            self.run_page(body, environment={"XDG_DATA_HOME": None}, wrapper=[bubblewrap, *wrapped])
        path = os.path.join(data, "applications", IDENTIFIER + ".desktop")
        self.assertValid(path)
        self.assertInstalledIcon(data, f"scalable/apps/{IDENTIFIER}.svg", SVG.encode())
        self.assertFalse(os.path.exists(self.data))

    def test_a_cache_tool_that_fails_is_logged_and_a_missing_one_is_not(self):
        # A PATH of the test's own: an update-desktop-database that fails, no gtk-update-icon-cache.
        tools = os.path.join(self.scratch, "bin")
        os.makedirs(tools)
        failing = os.path.join(tools, "update-desktop-database")
        with open(failing, "w") as file:
            file.write("#!/bin/sh\nexit 3\n")
        os.chmod(failing, 0o755)
        shell = self.run_page("""
installer.writeFile(S.svg, S.install + "/app.svg");
add("entry", { Name: "App", Exec: "/bin/true", Icon: S.install + "/app.svg" });
""", environment={"PATH": tools})
        path = os.path.join(self.data, "applications", IDENTIFIER + ".desktop")
        position = shell.wait_for_line(harness.said("entry", path))
        self.assertEqual([line for line in shell.lines[:position] if "caches" in line],
                         ["Could not refresh the desktop's caches: update-desktop-database ended with status 3"])
        self.assertValid(path)
        self.assertFalse(os.path.exists(os.path.join(self.data, "icons", "hicolor", "icon-theme.cache")))


class UninstallEntry(DesktopEntryTestCase):
    def test_the_uninstall_entry_runs_the_shell_with_the_bundles_identifier(self):
        shell = self.run_page("""
installer.copyItem(here + "icon48.png", S.install + "/app.png");
add("app", { Name: "App", Exec: "/bin/true", Icon: S.install + "/app.png" });
add("uninstall", { Uninstall: true });
add("named", { Uninstall: true, Id: "org.foyer.E2eRemove", Name: "Remove the app", Categories: ["System"] });
""")
        applications = os.path.join(self.data, "applications")
        uninstall = os.path.join(applications, IDENTIFIER + ".Uninstall.desktop")
        named = os.path.join(applications, "org.foyer.E2eRemove.desktop")
        shell.wait_for_line(harness.said("uninstall", uninstall))
        shell.wait_for_line(harness.said("named", named))
        # The shell kept beside the receipts: the entry works once the installer's folder is gone.
        kept_shells = os.path.join(self.data, "foyer", "shell")
        commands = []
        for path, name in ((uninstall, f"Uninstall {BUNDLE_NAME}"), (named, "Remove the app")):
            with self.subTest(name):
                self.assertValid(path)
                keys = read_entry(path)
                self.assertEqual(keys["Name"], name)
                command = exec_arguments(keys["Exec"])
                self.assertEqual(command[1:], ["--uninstall", IDENTIFIER])
                self.assertTrue(command[0].startswith(kept_shells + os.sep), command)
                commands.append(command)
                # Without an icon of its own it shows the application's.
                self.assertEqual(keys["Icon"], IDENTIFIER)
        self.assertEqual(os.listdir(os.path.join(self.data, "icons", "hicolor", "48x48", "apps")),
                         [IDENTIFIER + ".png"])

        # What the entry runs takes every entry and icon away again, with what else the page made.
        removal = subprocess.run([*commands[0], "--unattended"], capture_output=True, text=True, timeout=60,
                                 env={**os.environ, "HOME": self.home, "XDG_DATA_HOME": self.data})
        self.assertEqual(removal.returncode, 0, removal.stdout + removal.stderr)
        self.assertEqual(os.listdir(applications), [name for name in os.listdir(applications) if name.endswith(".cache")])
        self.assertEqual(os.listdir(os.path.join(self.data, "icons", "hicolor", "48x48", "apps")), [])
        self.assertFalse(os.path.exists(os.path.join(self.install, "app.png")))


if __name__ == "__main__":
    unittest.main()
