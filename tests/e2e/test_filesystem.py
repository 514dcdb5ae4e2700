"""The page's file system calls: their results, their exact log lines, and what they leave on disk:
copies that replace, moves that never do, removals and copies that never follow a link out of
the tree, text read in its encoding and written atomically, property lists, volume attributes
and revealing an item."""

import datetime
import json
import os
import plistlib
import unittest

import foyer_harness as harness

setUpModule = harness.setUpModule
tearDownModule = harness.tearDownModule
said = harness.said


def write(path, content):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as file:
        file.write(content.encode() if isinstance(content, str) else content)


def read(path):
    with open(path, "rb") as file:
        return file.read()


def snapshot(directory):
    """Every entry below a directory with what it is: file contents, "dir", or "link -> target"."""
    entries = {}
    for relative in harness.tree(directory):
        path = os.path.join(directory, relative)
        if os.path.islink(path):
            entries[relative] = "link -> " + os.readlink(path)
        elif os.path.isdir(path):
            entries[relative] = "dir"
        else:
            entries[relative] = read(path)
    return entries


class FileSystemCalls(harness.ShellTestCase):
    def setUp(self):
        super().setUp()
        self.files = os.path.join(self.scratch, "files")
        os.makedirs(self.files)

    def path(self, name):
        return os.path.join(self.files, name)

    def run_script(self, script, environment=None):
        """Runs the script in a page once it is shown, with S the test's directory; the page quits
        after it. Gives the shell, ended."""
        bundle = self.make_bundle()
        bundle.add_archive("Extensions/Files.zip", "Files", harness.page("Files", harness.reporting_script(self.files, script)))
        bundle.write_preferences({"Extensions": [{"Name": "Files", "URL": "Extensions/Files.zip"}]})
        shell = self.launch(bundle, environment=environment)
        shell.wait_for_line("script done")
        self.assertEqual(shell.wait_exit(), 0)
        self.assertFalse([line for line in shell.lines if line.startswith("script error")], shell.log_text())
        return shell

    def failure_lines(self, shell):
        return [line for line in shell.lines if "has failed" in line]

    def test_creating_and_testing_items(self):
        write(self.path("file"), "x")
        os.makedirs(self.path("directory"))
        shell = self.run_script("""
    say("createDirectory existing", installer.createDirectory(S + "/directory"));
    say("createDirectory nested", installer.createDirectory(S + "/new/a/b"));
    say("isDirectory nested", installer.isDirectory(S + "/new/a/b"));
    say("createDirectory under a file", installer.createDirectory(S + "/file/sub"));
    say("symlink to nothing", installer.symlink(S + "/dangling", S + "/nowhere"));
    for (const name of ["file", "directory", "dangling", "missing"])
      say("tests of " + name, [installer.itemExists(S + "/" + name), installer.isFile(S + "/" + name), installer.isDirectory(S + "/" + name)]);
""")
        self.assertLinesInOrder(shell, [
            said("createDirectory existing", 1),
            said("createDirectory nested", 1),
            said("isDirectory nested", 1),
            f"createDirectoryAtPath: {self.path('file/sub')}, has failed: Not a directory",
            said("createDirectory under a file", 0),
            said("symlink to nothing", 1),
            # itemExists, isFile (existence only, a directory too), isDirectory; links followed
            said("tests of file", [1, 1, 0]),
            said("tests of directory", [1, 1, 1]),
            said("tests of dangling", [0, 0, 0]),
            said("tests of missing", [0, 0, 0]),
        ])
        self.assertEqual(len(self.failure_lines(shell)), 1, "the tests and the successes log nothing")
        self.assertEqual(os.readlink(self.path("dangling")), self.path("nowhere"), "the link is made at the first path")

    def test_copy_replaces_move_refuses_remove_stays_inside(self):
        write(self.path("outside/precious"), "precious")
        write(self.path("source/new.txt"), "new")
        write(self.path("source/sub/deeper.txt"), "deeper")
        os.symlink(self.path("outside"), self.path("source/sub/link-out"))
        os.symlink("../new.txt", self.path("source/sub/relative-link"))
        write(self.path("destination/old.txt"), "old")
        write(self.path("destination/old-directory/deep.txt"), "old")
        write(self.path("first"), "first")
        write(self.path("second"), "second")
        write(self.path("holder/own.txt"), "own")
        os.symlink(self.path("outside"), self.path("holder/link-out"))
        outside = snapshot(self.path("outside"))

        shell = self.run_script("""
    say("copy onto a directory", installer.copyItem(S + "/source", S + "/destination"));
    say("old entries left", [installer.itemExists(S + "/destination/old.txt"), installer.itemExists(S + "/destination/old-directory")]);
    say("copy a missing source", installer.copyItem(S + "/missing", S + "/copy"));
    say("move onto an existing item", installer.moveItem(S + "/first", S + "/second"));
    say("both still there", [installer.fileContents(S + "/first"), installer.fileContents(S + "/second")]);
    say("move", installer.moveItem(S + "/first", S + "/third"));
    say("remove a missing path", installer.removeItem(S + "/missing"));
    say("remove a tree with a link out", installer.removeItem(S + "/holder"));
    say("outside kept", installer.fileContents(S + "/outside/precious"));
""")
        missing = self.path("missing")
        self.assertLinesInOrder(shell, [
            said("copy onto a directory", 1),
            said("old entries left", [0, 0]),
            f"copyItemAtPath:{missing} toPath:{self.path('copy')} has failed: No such file or directory",
            said("copy a missing source", 0),
            f"moveItemAtPath:{self.path('first')} toPath:{self.path('second')} has failed: File exists",
            said("move onto an existing item", 0),
            said("both still there", ["first", "second"]),
            said("move", 1),
            f"removeItemAtPath:{missing} has failed: No such file or directory",
            said("remove a missing path", 0),
            said("remove a tree with a link out", 1),
            said("outside kept", "precious"),
        ])
        self.assertEqual(len(self.failure_lines(shell)), 3)
        # The copy took the source's place entirely, its links copied as links.
        self.assertEqual(snapshot(self.path("destination")), snapshot(self.path("source")))
        self.assertEqual(os.readlink(self.path("destination/sub/link-out")), self.path("outside"))
        self.assertEqual(read(self.path("third")), b"first")
        self.assertFalse(os.path.lexists(self.path("holder")))
        self.assertEqual(snapshot(self.path("outside")), outside)

    def test_a_copy_that_would_remove_its_own_source_is_refused_before_anything_goes(self):
        write(self.path("p/c/keep"), "keep")
        write(self.path("p/file"), "file")
        os.symlink(self.path("p"), self.path("link"))
        before = snapshot(self.files)
        cases = [
            # description, source, destination
            ("onto itself", "p", "p"),
            ("onto a folder that holds it", "p/c", "p"),
            ("into a folder of its own", "p", "p/c"),
            ("into a folder of its own, by a link", "p", "link/c"),
            ("to a path not there yet inside itself", "p", "p/c/new"),
        ]
        shell = self.run_script("""
    for (const [label, source, destination] of %s)
      say(label, installer.copyItem(S + "/" + source, S + "/" + destination));
""" % json.dumps(cases))
        expected = []
        for description, source, destination in cases:
            expected += [f"copyItemAtPath:{self.path(source)} toPath:{self.path(destination)} has failed: "
                         "Invalid argument", said(description, 0)]
        self.assertLinesInOrder(shell, expected)
        self.assertEqual(len(self.failure_lines(shell)), len(cases), "nothing was removed first")
        self.assertEqual(snapshot(self.files), before)

    def test_a_null_argument_is_logged_as_null(self):
        shell = self.run_script("""
    say("createDirectory", installer.createDirectory(null));
    say("copyItem", installer.copyItem(null, S + "/copy"));
    say("moveItem", installer.moveItem(S + "/missing", null));
    say("removeItem", installer.removeItem(null));
    say("symlink", installer.symlink(null, S + "/target"));
    say("fileAttributes", installer.fileAttributes(null));
    say("fileContents", installer.fileContents(null));
    say("plistContents", installer.plistContents(null));
    say("writeFile", installer.writeFile("x", null));
""")
        missing, absent = self.path("missing"), "No such file or directory"
        self.assertLinesInOrder(shell, [
            f"createDirectoryAtPath: (null), has failed: {absent}", said("createDirectory", 0),
            f"copyItemAtPath:(null) toPath:{self.path('copy')} has failed: {absent}", said("copyItem", 0),
            f"moveItemAtPath:{missing} toPath:(null) has failed: {absent}", said("moveItem", 0),
            f"removeItemAtPath:(null) has failed: {absent}", said("removeItem", 0),
            f"symlinkItemAtPath:(null) toPath:{self.path('target')} has failed: {absent}", said("symlink", 0),
            f"attributesOfItemAtPath: (null) has failed: {absent}", said("fileAttributes", None),
            f"contentsAtPath:(null) has failed: {absent}", said("fileContents", None),
            "plistAtPath:(null) has failed", said("plistContents", None),
            f"writeString:toFile:(null) has failed: {absent}", said("writeFile", 0),
        ])
        self.assertEqual(sorted(os.listdir(self.files)), [], "nothing was made")

    def test_a_tree_of_ten_thousand_files_is_copied_and_removed(self):
        expected = {}
        for directory in range(100):
            for file in range(100):
                relative = f"d{directory:02}/f{file:02}.txt"
                content = f"{directory}/{file}".encode()
                write(self.path("big/" + relative), content)
                expected[relative] = content
        write(self.path("outside/precious"), "precious")
        os.symlink(self.path("outside"), self.path("big/d00/link-out"))

        shell = self.run_script("""
    say("copy", installer.copyItem(S + "/big", S + "/big-copy"));
    say("remove", installer.removeItem(S + "/big"));
""")
        self.assertLinesInOrder(shell, [said("copy", 1), said("remove", 1)])
        self.assertFalse(os.path.lexists(self.path("big")))
        copied = snapshot(self.path("big-copy"))
        self.assertEqual(copied.pop("d00/link-out"), "link -> " + self.path("outside"))
        self.assertEqual({name: content for name, content in copied.items() if content != "dir"}, expected)
        self.assertEqual(snapshot(self.path("outside")), {"precious": b"precious"})

    def test_text_is_read_in_its_encoding_and_written_whole(self):
        text = "Grüße ✓ \U0001F600"
        write(self.path("utf16le.txt"), b"\xff\xfe" + text.encode("utf-16-le"))
        write(self.path("utf16be.txt"), b"\xfe\xff" + text.encode("utf-16-be"))
        write(self.path("utf8-mark.txt"), b"\xef\xbb\xbf" + text.encode())
        write(self.path("latin1.txt"), "café über".encode("latin-1"))
        write(self.path("cp1252.txt"), b"\x93quoted\x94 \x80 5")
        write(self.path("existing.txt"), "a longer old content that must go entirely")
        os.makedirs(self.path("directory"))

        written = "line one\nzwei ✓ %@ \"quoted\" \\"
        shell = self.run_script("""
    for (const name of ["utf16le", "utf16be", "utf8-mark", "latin1", "cp1252"])
      say(name, installer.fileContents(S + "/" + name + ".txt"));
    say("write", installer.writeFile(%s, S + "/existing.txt"));
    say("read back", installer.fileContents(S + "/existing.txt"));
    say("write into a missing directory", installer.writeFile("x", S + "/none/file.txt"));
    say("write onto a directory", installer.writeFile("x", S + "/directory"));
    say("read a missing file", installer.fileContents(S + "/none.txt"));
""" % json.dumps(written))
        self.assertLinesInOrder(shell, [
            said("utf16le", text),
            said("utf16be", text),
            said("utf8-mark", text),
            said("latin1", "café über"),
            said("cp1252", "\u201cquoted\u201d \u20ac 5"),
            said("write", 1),
            said("read back", written),
            f"writeString:toFile:{self.path('none/file.txt')} has failed: No such file or directory",
            said("write into a missing directory", 0),
            f"writeString:toFile:{self.path('directory')} has failed: Is a directory",
            said("write onto a directory", 0),
            f"contentsAtPath:{self.path('none.txt')} has failed: No such file or directory",
            said("read a missing file", None),
        ])
        self.assertEqual(read(self.path("existing.txt")), written.encode())
        # Nothing of the atomic writes stays behind: no temporary file beside the target.
        self.assertEqual(sorted(os.listdir(self.files)),
                         ["cp1252.txt", "directory", "existing.txt", "latin1.txt", "utf16be.txt", "utf16le.txt",
                          "utf8-mark.txt"])
        self.assertEqual(os.listdir(self.path("directory")), [])

    def test_property_lists_and_file_system_attributes(self):
        with open(self.path("info.plist"), "wb") as file:
            plistlib.dump({"Name": "Demo", "Built": datetime.datetime(2024, 2, 29, 12, 0, 0),
                           "Blob": b"\x00\x01\x02\xff", "Window": {"Width": 800}, "List": [1, "two"]},
                          file, fmt=plistlib.FMT_BINARY)
        harness.write_plist(self.path("xml.plist"), {"Name": "XML"})
        harness.write_plist(self.path("array.plist"), ["a", "b"])
        write(self.path("garbage.plist"), "not a property list")

        shell = self.run_script("""
    const info = installer.plistContents(S + "/info.plist");
    say("name", info.objectForKey("Name"));
    const built = info.objectForKey("Built");
    say("built", built instanceof Date ? built.toISOString() : typeof built);
    const blob = info.objectForKey("Blob");
    say("blob", blob instanceof Uint8Array ? Array.from(blob) : typeof blob);
    say("nested", info.objectForKey("Window").objectForKey("Width"));
    say("list", info.objectForKey("List"));
    say("absent", typeof info.objectForKey("Absent"));
    say("xml", installer.plistContents(S + "/xml.plist").objectForKey("Name"));
    say("array at the top", installer.plistContents(S + "/array.plist"));
    say("not a property list", installer.plistContents(S + "/garbage.plist"));
    const volume = installer.fileAttributes(S), ofFile = installer.fileAttributes(S + "/info.plist");
    const keys = ["NSFileSystemSize", "NSFileSystemFreeSize", "NSFileSystemNodes", "NSFileSystemFreeNodes", "NSFileSystemNumber"];
    say("kinds", keys.map(key => typeof volume.objectForKey(key)));
    say("same volume", ["NSFileSystemSize", "NSFileSystemNodes", "NSFileSystemNumber"].every(key => volume.objectForKey(key) === ofFile.objectForKey(key)));
    say("of the item", typeof volume.objectForKey("NSFileSize"));
    say("attributes of a missing path", installer.fileAttributes(S + "/missing"));
""")
        self.assertLinesInOrder(shell, [
            said("name", "Demo"),
            said("built", "2024-02-29T12:00:00.000Z"),
            said("blob", [0, 1, 2, 255]),
            said("nested", 800),
            said("list", [1, "two"]),
            said("absent", "undefined"),
            said("xml", "XML"),
            f"plistAtPath:{self.path('array.plist')} has failed",
            said("array at the top", None),
            f"plistAtPath:{self.path('garbage.plist')} has failed",
            said("not a property list", None),
            said("kinds", ["number"] * 5),
            said("same volume", True),
            said("of the item", "undefined"),
            f"attributesOfItemAtPath: {self.path('missing')} has failed: No such file or directory",
            said("attributes of a missing path", None),
        ])

    def test_show_item_opens_the_containing_folder_without_a_file_manager(self):
        # No session bus (the harness gives a dead address), so the folder is opened with the
        # default application for folders: here a viewer of the test's that reports to the log,
        # made the default by the user's own mimeapps.list.
        data, config = (os.path.join(self.scratch, name) for name in ("data", "config"))
        viewer = os.path.join(self.scratch, "viewer.sh")
        write(viewer, '#!/bin/sh\necho "viewer opened $*" >&2\n')
        os.chmod(viewer, 0o755)
        write(os.path.join(data, "applications", "foyer-test-viewer.desktop"),
              f"[Desktop Entry]\nType=Application\nName=Viewer\nExec={viewer} %u\nMimeType=inode/directory;\n")
        write(os.path.join(config, "mimeapps.list"), "[Default Applications]\ninode/directory=foyer-test-viewer.desktop\n")
        write(self.path("folder/inner/file.txt"), "x")

        shell = self.run_script("""
    say("show a missing item", installer.showItem(S + "/missing"));
    say("show a directory", installer.showItem(S + "/folder/inner"));
    say("show a file", installer.showItem(S + "/folder/inner/file.txt"));
""", environment={"XDG_DATA_HOME": data, "XDG_CONFIG_HOME": config, "XDG_CURRENT_DESKTOP": None})
        self.assertLinesInOrder(shell, [
            said("show a missing item", 0),
            said("show a directory", 1),
            said("show a file", 1),
        ])
        # GIO hands a local folder to the viewer's %u as its path.
        expected = ["viewer opened " + self.path(folder) for folder in ("folder", "folder/inner")]
        for line in expected:
            shell.wait_for_line(line)
        opened = sorted(line for line in shell.lines if line.startswith("viewer opened "))
        self.assertEqual(opened, sorted(expected), "the missing item opened nothing")
        self.assertFalse(self.failure_lines(shell), "showItem logs nothing")


if __name__ == "__main__":
    unittest.main()
