"""Start-up: the command line, the preferences, the window, every way an extension is found, and
every start-up failure with its alert and the removal of the temporary directory."""

import contextlib
import hashlib
import json
import os
import re
import signal
import stat
import subprocess
import threading
import unittest

import foyer_harness as harness
from foyer_harness import page, tree
# The GTK module that writes each dialog's texts to the log.
from test_dialogs import dialog_probe

setUpModule = harness.setUpModule
tearDownModule = harness.tearDownModule

# The shell's own start-up lines; the log also holds what the toolkits print.
STARTUP_LINES = {
    "Failed to create temporary directory",
    "Using external preferences file",
    "Using internal preferences file",
    "Could not load InstallerPreferences.plist",
    "Could not find key: Extensions",
    "applicationDidFinishLaunching",
}
STARTUP_PREFIXES = ("Installer extension is not verified: ", "Failed to remove temporary directory: ")
TEMPORARY_DIRECTORY = re.compile(r"^Installer\.[A-Za-z0-9]{5}$")
INTERNAL = "Using internal preferences file"
DOWNLOAD = "Could not download an installer extension"
SAVE = "Could not save an installer extension to disk"
LOCATE = "Could not locate an installer extension"
VERIFY = "Could not verify an installer extension"
EXTRACT = "Could not extract an installer extension"
DIALOG = re.compile(r"^dialog \{")
# Which libarchive the shell loaded, as a support reader needs it: its real file and version.
LOADED_LIBRARY = re.compile(r"^Loaded libarchive \d+\.\d+\.\d+ from /\S+/libarchive\.so\.13\.\d+\.\d+ \(.*zlib/.*\)$")


# The line for an archive made as `cd Welcome && zip -r ../Welcome.zip .`.
HAND_ZIPPED = (r"Extension Welcome \(Extensions/Hand\.zip\): /.*/Extensions/Hand\.zip holds no Welcome/index\.html: "
               r"its top level holds (index\.html, style\.css|style\.css, index\.html), and must hold the folder "
               r"Welcome with the page index\.html in it")


def hand_zip(scratch, archive):
    """The page's folder zipped from inside it, as an author does by hand."""
    folder = os.path.join(scratch, "hand", "Welcome")
    if not os.path.isdir(folder):
        os.makedirs(folder)
        with open(os.path.join(folder, "index.html"), "w") as file:
            file.write(page("Welcome"))
        with open(os.path.join(folder, "style.css"), "w") as file:
            file.write("body { color: black; }\n")
    os.makedirs(os.path.dirname(archive), exist_ok=True)
    subprocess.run(["zip", "-qr", archive, "."], cwd=folder, check=True)
    return archive


def startup_lines(shell):
    return [line for line in shell.lines if line in STARTUP_LINES or line.startswith(STARTUP_PREFIXES)]


def entry(name, url, **extra):
    return {"Name": name, "URL": url, **extra}


class StartupTestCase(harness.ShellTestCase):
    def expect_failure(self, shell, lines, contents, detail=None, message=None):
        """The shell shows its error alert, having logged a line that `detail` (a regular expression)
        matches, when given. While it is up, exactly one temporary directory exists, holding
        `contents` (None: none could be made). Answered, the shell ends with status 1, `lines` as its
        start-up lines, and no temporary directory left behind. Given a `message` (the shell then
        runs with the dialog probe), the alert shows it under "Error" with the one button "OK"."""
        alert = harness.find_window("Error", shell)
        if detail is not None:
            # Written before the alert was made; the reader of the log may not have it yet.
            shell.wait_for_match(re.compile("^" + detail + "$"))
        if message is not None:
            shown = json.loads(shell.lines[shell.wait_for_match(DIALOG)][len("dialog "):])
            self.assertEqual((shown["texts"], shown["buttons"]), (["Error", message], ["OK"]))
        made = shell.temporary_directories()
        if contents is None:
            self.assertEqual(made, [])
        else:
            self.assertEqual(len(made), 1, f"one temporary directory while the alert is up: {made}")
            self.assertRegex(os.path.basename(made[0]), TEMPORARY_DIRECTORY)
            self.assertEqual(stat.S_IMODE(os.stat(made[0]).st_mode), 0o700)
            self.assertEqual(tree(made[0]), sorted(contents))
        self.assertTrue(shell.is_running, "the shell waits for the alert to be answered")
        harness.press_key(alert, "Return")
        self.assertEqual(shell.wait_exit(), 1, "a start-up failure ends with status 1")
        self.assertEqual(startup_lines(shell), lines)
        self.assertEqual(shell.temporary_directories(), [], "termination removes the temporary directory")

    def stop(self, shell):
        shell.send_signal(signal.SIGTERM)
        shell.wait_exit()


class FailureTable(StartupTestCase):
    """Each start-up failure: its log lines, its alert, what had been unpacked, and the removal."""

    def test_temporary_directory_cannot_be_made(self):
        bundle = self.make_bundle()
        bundle.write_preferences({"Extensions": bundle.add_pages(["Welcome"])})
        shell = self.launch(bundle, private_tmp=True, read_only_tmp=True)
        self.expect_failure(shell, ["Failed to create temporary directory"], contents=None)

    def test_preferences_give_no_dictionary(self):
        cases = {
            "no preferences file": None,
            "preferences are a list": b'<?xml version="1.0"?><plist version="1.0"><array/></plist>',
            "preferences are cut short": b'<?xml version="1.0"?><plist version="1.0"><dict><key>Extensions</key><arr',
            "preferences are no property list": b"Extensions = ()\n",
        }
        for description, data in cases.items():
            with self.subTest(description):
                bundle = self.make_bundle()
                if data is not None:
                    bundle.write_raw_preferences(data)
                shell = self.launch(bundle, private_tmp=True)
                self.expect_failure(shell, [INTERNAL, "Could not load InstallerPreferences.plist"], contents=[])

    def test_directory_that_is_no_bundle(self):
        empty = os.path.join(self.scratch, "Empty")
        os.mkdir(empty)
        for description, path in {"an empty directory": empty,
                                  "a path that does not exist": os.path.join(self.scratch, "Missing.app")}.items():
            with self.subTest(description):
                shell = self.launch(path, private_tmp=True)
                self.expect_failure(shell, [INTERNAL, "Could not load InstallerPreferences.plist"], contents=[])

    def test_missing_extensions_key_ends_without_alert(self):
        bundle = self.make_bundle()
        bundle.write_preferences({"Window": {"Width": 800, "Height": 600}})
        shell = self.launch(bundle, private_tmp=True)
        self.assertEqual(shell.wait_exit(), 1)
        self.assertEqual(startup_lines(shell), [INTERNAL, "Could not find key: Extensions"])
        self.assertEqual(shell.temporary_directories(), [])

    def test_extension_that_cannot_be_had(self):
        welcome = harness.archive_bytes("Welcome", page("Welcome"))
        digest = hashlib.sha256(welcome).hexdigest().upper()
        # Served, so that its download succeeds and only its saving fails.
        too_long = "/" + "a" * 300 + ".zip"
        with harness.http_server({"/Welcome.zip": welcome, too_long: welcome}) as base:
            refused = f"http://127.0.0.1:{harness.refused_port()}/Welcome.zip"
            missing = base + "/Missing.zip"
            tmp = r"/tmp/Installer\.\w{5}"
            cases = [
                # description, entries, the alert's message, what the temporary directory holds then,
                # the line logged before it
                ("download refused", [entry("Welcome", refused)], DOWNLOAD, [],
                 rf"Extension Welcome \({re.escape(refused)}\): download failed: .*Connection refused"),
                ("download answered 404", [entry("Welcome", missing)], DOWNLOAD, [],
                 rf"Extension Welcome \({re.escape(missing)}\): download failed: HTTP status 404 Not Found"),
                ("downloaded archive cannot be saved", [entry("Welcome", base + too_long)], SAVE, [],
                 rf"Extension Welcome \(.*\): cannot save {tmp}/a{{300}}\.zip: File name too long"),
                ("nothing at a relative path", [entry("Welcome", "Extensions/Missing.zip")], LOCATE, [],
                 r"Extension Welcome \(Extensions/Missing\.zip\): nothing at /.*/Test\d+\.app/Extensions/Missing\.zip: "
                 r"No such file or directory"),
                ("scheme in capitals is a relative path", [entry("Welcome", "HTTP" + base[4:] + "/Welcome.zip")], LOCATE,
                 [], r"Extension Welcome \(HTTP://.*\): nothing at .*: No such file or directory"),
                ("file URL of a missing file", [entry("Welcome", "file:///nonexistent/Welcome.zip")], LOCATE, [],
                 r"Extension Welcome \(file:///nonexistent/Welcome\.zip\): nothing at /nonexistent/Welcome\.zip: "
                 r"No such file or directory"),
                ("file URL of another host", [entry("Welcome", "file://fileserver/srv/Welcome.zip")], LOCATE, [],
                 r"Extension Welcome \(file://fileserver/srv/Welcome\.zip\): the file URL names no file on this machine"),
                ("absolute path of a missing file", [entry("Welcome", "/nonexistent/Welcome.zip")], LOCATE, [],
                 r"Extension Welcome \(/nonexistent/Welcome\.zip\): nothing at /nonexistent/Welcome\.zip: "
                 r"No such file or directory"),
                ("archive does not unpack", [entry("Welcome", "Extensions/Text.zip")], EXTRACT, [],
                 r"Extension Welcome \(Extensions/Text\.zip\): /.*/Extensions/Text\.zip does not unpack: "
                 r"Unrecognized archive format"),
                # The bundle's own folder is there, and is no archive; only --dev reads a folder.
                ("empty URL is the bundle's folder", [entry("Welcome", "")], EXTRACT, [],
                 r"Extension Welcome \(\): /.*\.app is a folder, not an archive; only foyer --dev reads an "
                 r"extension from its folder"),
                ("archive with an unsafe entry", [entry("Welcome", "Extensions/Unsafe.zip")], EXTRACT, [],
                 r"Extension Welcome \(Extensions/Unsafe\.zip\): /.*/Extensions/Unsafe\.zip does not unpack: "
                 r"entry \.\./outside\.html refused: .*"),
                # Zipped from inside the page's folder: index.html lands beside the extensions' folders.
                ("archive without its page's folder", [entry("Welcome", "Extensions/Hand.zip")], EXTRACT,
                 ["index.html", "style.css"], HAND_ZIPPED),
                ("digest does not match: nothing unpacked", [entry("Welcome", "Extensions/Local.zip", SHA256="0" * 64)],
                 VERIFY, [], r"Extension Welcome \(Extensions/Local\.zip\): the archive's SHA-256 is [0-9a-f]{64}, "
                 r"SHA256 gives 0{64}"),
                ("digest that is no digest", [entry("Welcome", "Extensions/Local.zip", SHA256="Welcome")], VERIFY, [],
                 r"Extension Welcome \(Extensions/Local\.zip\): the archive's SHA-256 is [0-9a-f]{64}, "
                 r'SHA256 gives "Welcome", which is not 64 hexadecimal digits'),
                ("third extension fails after two were unpacked",
                 [entry("Local", "Extensions/Local.zip"), entry("Welcome", base + "/Welcome.zip", SHA256=digest),
                  entry("Third", "Extensions/Missing.zip")], LOCATE,
                 ["Local", "Local/index.html", "Welcome.zip", "Welcome", "Welcome/index.html"],
                 r"Extension Third \(Extensions/Missing\.zip\): nothing at .*"),
            ]
            for description, entries, message, contents, detail in cases:
                with self.subTest(description):
                    bundle = self.make_bundle()
                    bundle.add_archive("Extensions/Local.zip", "Local", page("Local"))
                    bundle.add_archive("Extensions/Unsafe.zip", "Welcome", page("Welcome"),
                                       files={"../outside.html": "outside"})
                    with open(os.path.join(bundle.path, "Extensions", "Text.zip"), "w") as file:
                        file.write("not an archive\n")
                    hand_zip(self.scratch, os.path.join(bundle.path, "Extensions", "Hand.zip"))
                    bundle.write_preferences({"Extensions": entries})
                    shell = self.launch(bundle, private_tmp=True, environment={"GTK_MODULES": dialog_probe()})
                    self.expect_failure(shell, [INTERNAL], contents, detail, message)

    def test_certificate_that_does_not_validate(self):
        certificate = harness.self_signed_certificate(self.scratch)
        archive = harness.archive_bytes("Welcome", page("Welcome"))
        with harness.http_server({"/Welcome.zip": archive}, certificate=certificate) as base:
            bundle = self.make_bundle()
            bundle.write_preferences({"Extensions": [entry("Welcome", base + "/Welcome.zip")]})
            shell = self.launch(bundle, private_tmp=True)
            self.expect_failure(shell, [INTERNAL], contents=[],
                                detail=rf"Extension Welcome \({re.escape(base)}/Welcome\.zip\): download failed: .*certificate.*")

    def test_archive_without_its_page_fails_an_unattended_run_with_the_reason(self):
        bundle = self.make_bundle()
        hand_zip(self.scratch, os.path.join(bundle.path, "Extensions", "Hand.zip"))
        bundle.write_preferences({"Extensions": [entry("Welcome", "Extensions/Hand.zip")]})
        report = os.path.join(self.scratch, "report.json")
        shell = self.launch(["--unattended", "--report", report, bundle.path], private_tmp=True)
        self.assertEqual(shell.wait_exit(), 1, shell.log_text())
        with open(report) as file:
            outcome = json.load(file)
        self.assertEqual(outcome["status"], 1)
        self.assertRegex(outcome["reason"], "^" + EXTRACT + ": " + HAND_ZIPPED + "$")
        self.assertEqual(shell.temporary_directories(), [])

    def test_extensions_that_name_no_archive(self):
        """Values that name no archive fail as one that cannot be located; nothing lands outside."""
        welcome = entry("Welcome", "Extensions/Welcome.zip")
        cases = [
            # description, Extensions, the line logged before the alert
            ("Extensions is a dictionary", welcome, "Extensions is not an array"),
            ("Extensions is a string", "Extensions/Welcome.zip", "Extensions is not an array"),
            ("an entry is no dictionary", ["Extensions/Welcome.zip"], "An Extensions entry is not a dictionary"),
            ("an entry without Name", [{"URL": "Extensions/Welcome.zip"}],
             r"Extension without a Name \(Extensions/Welcome\.zip\): the entry has no string Name"),
            ("an entry without URL", [{"Name": "Welcome"}],
             r"Extension Welcome \(no URL\): the entry has no string URL"),
            ("a Name that is a number", [{"Name": 7, "URL": "Extensions/Welcome.zip"}],
             r"Extension without a Name \(Extensions/Welcome\.zip\): the entry has no string Name"),
            ("a URL that is a list", [{"Name": "Welcome", "URL": ["Extensions/Welcome.zip"]}],
             r"Extension Welcome \(no URL\): the entry has no string URL"),
            ("a Name that is empty", [entry("", "Extensions/Welcome.zip")], r"Extension  \(.*\): a Name must be .*"),
            ("a Name that climbs out", [entry("..", "Extensions/Welcome.zip")], r"Extension \.\. \(.*\): a Name must be .*"),
            ("a Name with a slash", [entry("../Welcome", "Extensions/Welcome.zip")],
             r"Extension \.\./Welcome \(.*\): a Name must be .*"),
            ("a bad entry after a good one", [welcome, {"Name": "Second"}],
             r"Extension Second \(no URL\): the entry has no string URL"),
        ]
        for description, extensions, detail in cases:
            with self.subTest(description):
                bundle = self.make_bundle()
                bundle.add_archive("Extensions/Welcome.zip", "Welcome", page("Welcome"))
                bundle.write_preferences({"Extensions": extensions})
                shell = self.launch(bundle, private_tmp=True)
                is_first_good = isinstance(extensions, list) and extensions[0] is welcome
                unpacked = ["Welcome", "Welcome/index.html"] if is_first_good else []
                self.expect_failure(shell, [INTERNAL], contents=unpacked, detail=detail)
                self.assertEqual(tree(shell.private_tmp), [".X11-unix"])


class Preferences(StartupTestCase):
    """Which preferences file is used, told by its lines and by where the chosen one leads."""

    def test_external_then_internal(self):
        external = harness.write_plist(os.path.join(self.scratch, "External.plist"), {"Window": {"Width": 700}})
        listed = harness.write_plist(os.path.join(self.scratch, "List.plist"), ["Extensions"])
        with open(external, "rb") as file:
            served = {"/External.plist": file.read()}
        with harness.http_server(served) as base:
            cases = [
                # description, PREFERENCES, start-up lines, whether the internal file is used
                ("external file URL", "file://" + external, ["Using external preferences file"], False),
                ("external over http", base + "/External.plist", ["Using external preferences file"], False),
                ("external cannot be read", "file:///nonexistent/External.plist",
                 ["Using external preferences file", INTERNAL], True),
                ("external is no dictionary", "file://" + listed, ["Using external preferences file", INTERNAL], True),
                ("PREFERENCES is empty", "", [INTERNAL], True),
                ("no PREFERENCES", None, [INTERNAL], True),
            ]
            for description, location, lines, is_internal_used in cases:
                with self.subTest(description):
                    bundle = self.make_bundle()
                    if location is not None:
                        bundle.write_info({"CFBundleName": "Foyer Test", "PREFERENCES": location})
                    # The external file has no "Extensions"; the internal one names a missing archive.
                    bundle.write_preferences({"Extensions": [entry("Welcome", "Extensions/Missing.zip")]})
                    shell = self.launch(bundle, private_tmp=True)
                    if is_internal_used:
                        self.expect_failure(shell, lines, contents=[])
                    else:
                        shell.wait_exit()
                        self.assertEqual(startup_lines(shell), lines + ["Could not find key: Extensions"])
                        self.assertEqual(shell.temporary_directories(), [])


class Window(StartupTestCase):
    def test_title_size_and_centre(self):
        # The screen is 1280 by 1024; without a window manager the frame is the window itself.
        cases = [
            ("Width and Height", {"Width": 800, "Height": 600}, (240, 212, 800, 600)),
            ("numeric strings", {"Width": "800", "Height": "600"}, (240, 212, 800, 600)),
            ("Width alone", {"Width": 800}, (330, 287, 620, 450)),
            ("zero Width", {"Width": 0, "Height": 600}, (330, 287, 620, 450)),
        ]
        for description, window, geometry in cases:
            with self.subTest(description):
                bundle = self.make_bundle(title="Sized Installer")
                bundle.write_preferences({"Window": window, "Extensions": []})
                shell = self.launch(bundle)
                shell.wait_for_line("applicationDidFinishLaunching")
                window = harness.find_window("Sized Installer", shell)
                self.assertEqual(harness.settled_geometry(window, geometry), geometry)
                self.stop(shell)


class ExtensionSources(StartupTestCase):
    """Every form of URL that finds an archive, the digest check and the unverified warning."""

    def test_archives_are_found_checked_and_unpacked(self):
        remote = harness.archive_bytes("Remote", page("Remote"))
        digest = hashlib.sha256(remote).hexdigest()
        with harness.http_server({"/ext/Remote.zip?v=1": remote, "/ext/Checked.zip": remote}) as base:
            cases = [
                # description, entry ("{local}" is the local archive's path), lines after the
                # preferences line, contents of the temporary directory
                ("relative path", entry("Local", "Extensions/Local.zip"), [], ["Local", "Local/index.html"]),
                ("relative path through a link", entry("Local", "Linked/Local.zip"), [], ["Local", "Local/index.html"]),
                ("absolute path", entry("Local", "{local}"), [], ["Local", "Local/index.html"]),
                ("file URL", entry("Local", "file://{local}"), [], ["Local", "Local/index.html"]),
                ("file URL with a query", entry("Local", "file://{local}?v=2"), [], ["Local", "Local/index.html"]),
                ("file URL with a fragment", entry("Local", "file://{local}#top"), [], ["Local", "Local/index.html"]),
                ("file URL of localhost with both", entry("Local", "file://localhost{local}?v=2#top"), [],
                 ["Local", "Local/index.html"]),
                ("matching digest in capitals", entry("Local", "Extensions/Local.zip", SHA256="{digest}"), [],
                 ["Local", "Local/index.html"]),
                ("plain http, the query kept in the saved name", entry("Remote", base + "/ext/Remote.zip?v=1"),
                 [f"Installer extension is not verified: {base}/ext/Remote.zip?v=1"],
                 ["Remote.zip?v=1", "Remote", "Remote/index.html"]),
                ("plain http with its digest", entry("Remote", base + "/ext/Checked.zip", SHA256=digest), [],
                 ["Checked.zip", "Remote", "Remote/index.html"]),
            ]
            for description, item, lines, contents in cases:
                with self.subTest(description):
                    bundle = self.make_bundle()
                    local = bundle.add_archive("Extensions/Local.zip", "Local", page("Local"))
                    os.symlink(os.path.join(bundle.path, "Extensions"), os.path.join(bundle.path, "Linked"))
                    with open(local, "rb") as file:
                        local_digest = hashlib.sha256(file.read()).hexdigest().upper()
                    item = {key: value.format(local=local, digest=local_digest) for key, value in item.items()}
                    bundle.write_preferences({"Extensions": [item]})
                    shell = self.launch(bundle, private_tmp=True)
                    shell.wait_for_line("applicationDidFinishLaunching")
                    [directory] = shell.temporary_directories()
                    self.assertEqual(tree(directory), sorted(contents))
                    self.stop(shell)
                    self.assertEqual(startup_lines(shell), [INTERNAL, *lines, "applicationDidFinishLaunching"])
                    self.assertEqual(shell.temporary_directories(), [])

    def test_quit_while_downloading_ends_without_alert(self):
        arrived = threading.Event()
        with harness.http_server({}, stall={"/Slow.zip"}, arrived=arrived) as base:
            bundle = self.make_bundle()
            bundle.write_preferences({"Extensions": [entry("Slow", base + "/Slow.zip")]})
            shell = self.launch(bundle, private_tmp=True)
            self.assertTrue(arrived.wait(harness.LINE_TIMEOUT), "the shell asks for the archive")
            self.assertEqual(len(shell.temporary_directories()), 1)
            shell.send_signal(signal.SIGTERM)
            shell.wait_exit()
        self.assertEqual(startup_lines(shell), [INTERNAL])
        self.assertEqual(shell.temporary_directories(), [])

    def test_quit_while_unpacking_stops_it_and_removes_everything(self):
        # Three archives of 40 MB each, unpacked side by side while start-up waits in the main
        # loop, where the quit command is heard. However far the unpacking got, the shell ends
        # as usual and nothing is written into the directory once it is being removed.
        bundle = self.make_bundle()
        block = os.urandom(1 << 20)
        for index in range(3):
            name = f"Big{index}"
            bundle.add_archive(f"Extensions/{name}.zip", name, page(name),
                               files={f"{name}/part{n:02d}.bin": block[n:] + block[:n] for n in range(40)})
        bundle.write_preferences({"Extensions": [entry(f"Big{index}", f"Extensions/Big{index}.zip")
                                                 for index in range(3)]})
        shell = self.launch(bundle, private_tmp=True)
        shell.wait_for_match(LOADED_LIBRARY)
        shell.send_signal(signal.SIGTERM)
        self.assertEqual(shell.wait_exit(), 143)
        self.assertEqual(shell.temporary_directories(), [])
        self.assertFalse([line for line in shell.lines if line.startswith("Failed to remove temporary directory")])


class CommandLine(StartupTestCase):
    def run_shell(self, arguments, **options):
        shell = self.launch(arguments, **options)
        status = shell.wait_exit()
        return status, "\n".join(shell.stdout), shell

    def test_help_and_version(self):
        status, output, _ = self.run_shell(["--help"])
        self.assertEqual(status, 0)
        self.assertIn("Usage: foyer BUNDLE", output)
        status, output, _ = self.run_shell(["--version"])
        self.assertEqual(status, 0)
        self.assertRegex(output, r"^foyer \d+\.\d+\.\d+$")

    def test_wrong_use_says_how_to_run_it(self):
        hint = "Try 'foyer --help' for more information."
        cases = [
            # description, arguments, what foyer says first, what follows it
            ("no bundle, not started from inside one", [],
             "foyer: no installer bundle given, and foyer was not started from inside one", "Usage: foyer BUNDLE"),
            ("an unknown option", ["--bogus", "x"], "foyer: unknown option --bogus", hint),
            ("an unknown option with a value", ["--bundle=One.app"], "foyer: unknown option --bundle", hint),
            ("a known option twice", ["--unattended", "--unattended", "One.app"],
             "foyer: --unattended is given twice, without its value, or with arguments it does not take", hint),
            ("help beside a bundle", ["--help", "One.app"],
             "foyer: --help is given twice, without its value, or with arguments it does not take", hint),
            ("two bundles", ["One.app", "Two.app"], "foyer: one bundle at a time, not both One.app and Two.app", hint),
            ("an empty argument", [""], "foyer: an empty argument names no bundle", hint),
        ]
        for description, arguments, first, then in cases:
            with self.subTest(description):
                status, output, shell = self.run_shell(arguments)
                self.assertEqual(status, 2)
                self.assertEqual(output, "")
                self.assertEqual(shell.lines[:2], [first, then], shell.log_text())
                if then == hint:
                    # The mistake stays in view: the whole usage does not bury it.
                    self.assertEqual(len(shell.lines), 2, shell.log_text())
                self.assertEqual(startup_lines(shell), [])

    def test_check_keys_prints_what_a_run_would_log_and_nothing_else(self):
        info = harness.write_plist(os.path.join(self.scratch, "Info.plist"), {"CFBundleNmae": "x", "CFBundleVersion": "1"})
        preferences = harness.write_plist(os.path.join(self.scratch, "Preferences.plist"),
                                          {"Window": {"Widht": 1}, "Extensions": [{"Name": "A", "Foo": 1}]})
        listed = harness.write_plist(os.path.join(self.scratch, "List.plist"), ["Extensions"])
        missing = os.path.join(self.scratch, "missing.plist")
        cases = [
            ([info, preferences], 0, ["CFBundleNmae: did you mean CFBundleName?", "Widht: did you mean Width?",
                                      "Unknown key Foo in Extensions entry A"], []),
            ([info, listed], 1, [], [f"foyer: {listed}: its top level is not a dictionary"]),
            ([missing, preferences], 1, [], [f"foyer: {missing}: No such file or directory"]),
        ]
        for files, status, output, errors in cases:
            with self.subTest(files=[os.path.basename(path) for path in files]):
                result = subprocess.run([harness.FOYER_BINARY, "--check-keys", *files], capture_output=True, text=True,
                                        env=harness.shell_environment(), timeout=harness.EXIT_TIMEOUT)
                self.assertEqual(result.returncode, status, result.stderr)
                self.assertEqual(result.stdout.splitlines(), output)
                self.assertEqual(result.stderr.splitlines(), errors)

    def test_started_from_inside_a_bundle(self):
        bundle = self.make_bundle()
        bundle.write_preferences({})
        linux = os.path.join(bundle.path, "Contents", "Linux")
        os.makedirs(linux)
        os.symlink(harness.FOYER_BINARY, os.path.join(linux, "foyer"))
        for description, executable, cwd in [("by absolute path", os.path.join(linux, "foyer"), None),
                                             ("by relative path", "./Contents/Linux/foyer", bundle.path)]:
            with self.subTest(description):
                status, _, shell = self.run_shell([], executable=executable, cwd=cwd)
                # The preferences of the bundle around the link, not of anything near its target.
                self.assertEqual(startup_lines(shell), [INTERNAL, "Could not find key: Extensions"])

    def test_relative_bundle_argument(self):
        bundle = self.make_bundle()
        bundle.write_preferences({})
        status, _, shell = self.run_shell(["./" + os.path.basename(bundle.path) + "/"], cwd=self.scratch)
        self.assertEqual(startup_lines(shell), [INTERNAL, "Could not find key: Extensions"])


class UnknownKeys(StartupTestCase):
    def test_misspelt_and_unknown_keys_are_named_and_the_run_goes_on(self):
        bundle = self.make_bundle(info={"FoyerWebInspectr": True, "CFBundleIdentifier": "org.example.test"})
        [welcome] = bundle.add_pages(["Welcome"], script=lambda name: (
            "document.addEventListener('pluginShow', () => installer.quit());"))
        bundle.write_preferences({"Window": {"Widht": 800, "Height": 600}, "Colour": "blue",
                                  "Extensions": [{**welcome, "Sha256": "0" * 64}]})
        shell = self.launch(bundle)
        shell.wait_for_line("Welcome pluginShow")
        self.assertEqual(shell.wait_exit(), 0)
        warnings = [line for line in shell.lines if "did you mean" in line or line.startswith("Unknown key")]
        self.assertEqual(warnings, ["FoyerWebInspectr: did you mean FoyerWebInspector?",
                                    "Unknown key Colour in the preferences", "Widht: did you mean Width?",
                                    "Sha256: did you mean SHA256?"])


class LogFile(StartupTestCase):
    # The time, then the page's name for a page's own lines.
    STAMPED = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d{4} (?:\[([^]]+)\] )?(.*)$")

    def logged_lines(self, path):
        """(page name or None, line) for each line of the file."""
        with open(path, encoding="utf-8") as file:
            lines = file.read().splitlines()
        matches = [self.STAMPED.match(line) for line in lines]
        self.assertTrue(all(matches), f"every line after its time: {lines}")
        return [(match.group(1), match.group(2)) for match in matches]

    def logged_messages(self, path):
        return [line for _, line in self.logged_lines(path)]

    def test_every_log_line_also_goes_to_the_file_with_its_time(self):
        bundle = self.make_bundle()
        entries = bundle.add_pages(["Welcome"], script=lambda name: (
            "document.addEventListener('pluginShow', () => { installer.log('a line with 100% and \u00e9');"
            " installer.quit(); });"))
        bundle.write_preferences({"Extensions": entries})
        log = os.path.join(self.scratch, "support", "foyer.log")
        os.mkdir(os.path.dirname(log))
        for arguments in (["--log", log, bundle.path], [bundle.path, "--log=" + log]):
            with self.subTest(arguments=arguments):
                with contextlib.suppress(FileNotFoundError):
                    os.remove(log)
                shell = self.launch(arguments)
                self.assertEqual(shell.wait_exit(), 0)
                messages = self.logged_messages(log)
                # The file has the shell's lines, in their order; standard error also has the toolkits'.
                self.assertEqual([line for line in shell.lines if line in messages], messages)
                for line in [INTERNAL, "applicationDidFinishLaunching", "Welcome pluginShow",
                             "a line with 100% and \u00e9", "Welcome pluginUninit"]:
                    self.assertIn(line, messages)
                named = dict((line, name) for name, line in self.logged_lines(log))
                self.assertEqual(named["a line with 100% and \u00e9"], "Welcome", "a page's line names the page")
                self.assertIsNone(named["applicationDidFinishLaunching"], "the shell's own lines name none")
                self.assertEqual(stat.S_IMODE(os.stat(log).st_mode), 0o600)

        # A second run adds to the file: support gets every run the user made.
        shell = self.launch(["--log", log, bundle.path])
        shell.wait_exit()
        self.assertEqual(self.logged_messages(log).count("applicationDidFinishLaunching"), 2)

        # Quiet: the lines go to the file alone, and the terminal keeps what the shell tells a person.
        shell = self.launch(["--log", log, "--quiet", bundle.path])
        self.assertEqual(shell.wait_exit(), 0)
        self.assertEqual(self.logged_messages(log).count("a line with 100% and \u00e9"), 3)
        self.assertFalse([line for line in shell.lines if line in set(self.logged_messages(log))], shell.lines)

    def test_file_that_cannot_be_written_is_a_wrong_command_line(self):
        bundle = self.make_bundle()
        bundle.write_preferences({"Extensions": []})
        missing = os.path.join(self.scratch, "no such folder", "foyer.log")
        cases = [
            (["--log", missing, bundle.path], f"foyer: cannot write the log file {missing}: No such file or directory"),
            (["--log", bundle.path], "Usage: foyer BUNDLE"),
            ([bundle.path, "--log"],
             "foyer: --log is given twice, without its value, or with arguments it does not take"),
            (["--log", missing, "--log", missing, bundle.path],
             "foyer: --log is given twice, without its value, or with arguments it does not take"),
            (["--quiet", bundle.path], "foyer: --quiet needs --log FILE, where the lines go instead"),
        ]
        for arguments, message in cases:
            with self.subTest(arguments=arguments):
                shell = self.launch(arguments)
                self.assertEqual(shell.wait_exit(), 2)
                self.assertIn(message, shell.lines)
                self.assertEqual(startup_lines(shell), [], "nothing starts")


class EnvironmentDictionary(StartupTestCase):
    """What a page reads: process variables, then the preferences' Environment, then TMPDIR."""

    def test_precedence(self):
        names = ["PATH", "LOGNAME", "USER", "HOME", "SHELL", "TMPDIR", "FOYER_EXTRA"]
        script = ("document.addEventListener('pluginInit', () => {"
                  f" for (const name of {names!r}) installer.log(name + '=' + installer.getenv(name));"
                  " installer.quit(); });")
        home = os.path.join(self.scratch, "home")
        os.mkdir(home)
        bundle = self.make_bundle()
        bundle.add_archive("Extensions/Reader.zip", "Reader", page("Reader", script))
        bundle.write_preferences({
            "Environment": {"PATH": "/opt/foyer-test/bin:/usr/bin:/bin", "TMPDIR": "/nowhere", "FOYER_EXTRA": "given"},
            "Extensions": [entry("Reader", "Extensions/Reader.zip")],
        })
        shell = self.launch(bundle, environment={"LOGNAME": None, "USER": "installer-user", "HOME": home,
                                                 "SHELL": "/bin/sh", "TMPDIR": "/var/tmp"})
        shell.wait_for_line("Reader pluginUninit")
        shell.wait_exit()
        values = dict(line.split("=", 1) for line in shell.lines if line.split("=", 1)[0] in names)
        self.assertRegex(values.pop("TMPDIR"), r"^/tmp/Installer\.[A-Za-z0-9]{5}$")
        self.assertEqual(values, {"PATH": "/opt/foyer-test/bin:/usr/bin:/bin", "LOGNAME": "null",
                                  "USER": "installer-user", "HOME": home, "SHELL": "null", "FOYER_EXTRA": "given"})


if __name__ == "__main__":
    unittest.main()
