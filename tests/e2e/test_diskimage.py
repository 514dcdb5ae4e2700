"""The page's disk image calls: against a fake disk image tool that records how the shell runs it
(arguments, standard streams, the "Y\\n", output larger than a pipe, a complaint on standard error),
and against the real tool attaching, listing and detaching an ext2 image (loop devices) and an ISO
image (FUSE), each skipped where the machine offers no way."""

import json
import os
import plistlib
import shutil
import signal
import stat
import subprocess
import textwrap
import unittest

import foyer_harness as harness

setUpModule = harness.setUpModule
tearDownModule = harness.tearDownModule
said = harness.said

# Records each run as one JSON line: its arguments, what its streams are, what it read, where it
# ran; then answers from the files the test put beside it.
FAKE_TOOL = r'''#!/usr/bin/env python3
import json, os, stat, sys

directory = os.environ["FOYER_FAKE_TOOL_DIRECTORY"]

def stream(fd):
    try:
        status = os.fstat(fd)
    except OSError:
        return {"kind": "closed"}
    if stat.S_ISFIFO(status.st_mode):
        kind = "pipe"
    elif os.path.realpath(f"/proc/self/fd/{fd}") == "/dev/null":
        kind = "null"
    else:
        kind = "other"
    return {"kind": kind, "inode": status.st_ino}

def answer(name):
    path = os.path.join(directory, name)
    if os.path.exists(path):
        with open(path, "rb") as file:
            return file.read()
    return None

arguments = sys.argv[1:]
record = {"arguments": arguments, "stdin": stream(0), "stdout": stream(1), "stderr": stream(2), "cwd": os.getcwd(),
          "shell_environment": os.environ.get("FOYER_E2E_SHELL_ONLY")}
verb = arguments[0] if arguments else ""
if verb == "attach":
    record["input"] = sys.stdin.buffer.read().decode("latin-1")
with open(os.path.join(directory, "runs.jsonl"), "a") as log:
    log.write(json.dumps(record) + "\n")

if verb == "attach":
    # Far more than a pipe holds, on both streams.
    sys.stdout.buffer.write(b"attach output\n" * 100000)
    sys.stdout.flush()
    sys.stderr.buffer.write(b"attach complaint\n" * 10000)
    sys.exit(int(answer("attach.status") or b"0"))
if verb == "info":
    complaint = answer("info.stderr")
    if complaint:
        sys.stderr.buffer.write(complaint)
        sys.stderr.flush()
    sys.stdout.buffer.write(answer("info.plist") or b"")
    sys.exit(0)
if verb == "imageinfo":
    content = answer("imageinfo.plist")
    if content is None or len(arguments) < 3:
        sys.stderr.write("imageinfo failed\n")
        sys.exit(1)
    sys.stdout.buffer.write(content)
    sys.exit(0)
if verb == "detach":
    sys.exit(int(answer("detach.status") or b"1") if len(arguments) == 2 else 1)
sys.exit(2)
'''



class DiskImagePages(harness.ShellTestCase):
    def run_page(self, body, values=None, environment=None, executable=None):
        bundle = self.make_bundle()
        script = harness.reporting_script(values or {}, body)
        bundle.add_archive("Extensions/Disks.zip", "Disks", harness.page("Disks", script))
        bundle.write_preferences({"Extensions": [{"Name": "Disks", "URL": "Extensions/Disks.zip"}]})
        return self.launch(bundle, environment=environment, executable=executable)

    def finish(self, shell):
        shell.wait_for_line("script done")
        self.assertEqual(shell.wait_exit(), 0)


class FakeTool(DiskImagePages):
    """A copy of the shell whose support directory holds the fake tool."""

    def setUp(self):
        super().setUp()
        self.tool_directory = os.path.join(self.scratch, "tool")
        os.makedirs(self.tool_directory)
        shell_directory = os.path.join(self.scratch, "shell")
        support = os.path.join(shell_directory, "lib", "foyer")
        os.makedirs(support)
        self.executable = os.path.join(shell_directory, "foyer")
        real_binary = os.path.realpath(harness.FOYER_BINARY)
        try:
            os.link(real_binary, self.executable)
        except OSError:
            shutil.copy2(real_binary, self.executable)
        build_support = os.path.join(os.path.dirname(real_binary), "lib", "foyer")
        for name in os.listdir(build_support):
            if name.endswith(".so"):
                os.symlink(os.path.join(build_support, name), os.path.join(support, name))
        self.tool = os.path.join(support, "foyer-diskimage")
        with open(self.tool, "w") as file:
            file.write(FAKE_TOOL)
        os.chmod(self.tool, 0o755)

    def answer(self, name, content):
        with open(os.path.join(self.tool_directory, name), "wb") as file:
            file.write(content if isinstance(content, bytes) else content.encode())

    def runs(self):
        path = os.path.join(self.tool_directory, "runs.jsonl")
        if not os.path.exists(path):
            return []
        with open(path) as file:
            return [json.loads(line) for line in file]

    def launch_fake(self, body, values=None):
        environment = {"FOYER_FAKE_TOOL_DIRECTORY": self.tool_directory, "FOYER_E2E_SHELL_ONLY": "from the shell"}
        return self.run_page(body, values, environment=environment, executable=self.executable)

    def test_attach_runs_the_tool_as_given_and_answers_from_the_listing_alone(self):
        self.answer("attach.status", "1")
        self.answer("info.plist", plistlib.dumps({"images": [
            {"image-path": "/images/other.dmg", "system-entities": [{"mount-point": "/Volumes/Other"}]},
            {"image-path": "/images/a.dmg", "system-entities": [{"dev-entry": "/dev/disk9"}, {"mount-point": "/Volumes/A"}]},
            {"image-path": "/images/a.dmg", "system-entities": [{"mount-point": "/Volumes/Second"}]},
            {"image-path": "/images/unmounted.dmg", "system-entities": [{"dev-entry": "/dev/disk8"}]},
            {"image-path": "/images/unmounted.dmg", "system-entities": [{"mount-point": "/Volumes/Later"}]},
            {"image-path": "/images/bare.dmg"},
            {"image-path": "/images/bare.dmg", "system-entities": [{"mount-point": "/Volumes/Never"}]},
            {"image-path": "/images/empty.dmg", "system-entities": []},
            {"image-path": "/images/empty.dmg", "system-entities": [{"mount-point": "/Volumes/AfterEmpty"}]},
            {"image-path": "/images/odd.dmg", "system-entities": [{"mount-point": 42}, {"mount-point": "/Volumes/Odd"}]},
            {"filler": "x" * 200000},
        ]}))
        shell = self.launch_fake("""
say("plain", installer.attach("/images/a.dmg", false, false));
say("both flags", installer.attach("/images/a.dmg", true, true));
say("no browse", installer.attach("/images/a.dmg", true, false));
say("other form", installer.attach("/images/./a.dmg", false, true));
say("relative", installer.attach("images/a.dmg", false, true));
say("first has no mount point", installer.attach("/images/unmounted.dmg", false, true));
say("no entities", installer.attach("/images/bare.dmg", false, true));
say("empty entities", installer.attach("/images/empty.dmg", false, true));
say("not a string", installer.attach("/images/odd.dmg", false, true));
say("not listed", installer.attach("/images/none.dmg", false, true));
say("null", installer.attach(null, false, true));
""")
        self.assertLinesInOrder(shell, [
            said("plain", "/Volumes/A"),
            said("both flags", "/Volumes/A"),
            said("no browse", "/Volumes/A"),
            said("other form", None),
            said("relative", None),
            said("first has no mount point", "/Volumes/Later"),
            said("no entities", None),
            said("empty entities", "/Volumes/AfterEmpty"),
            said("not a string", "/Volumes/Odd"),
            said("not listed", None),
            said("null", None),
        ])
        self.finish(shell)
        self.assertNotIn("Failed to serialize plist", shell.log_text())

        runs = self.runs()
        attaches = [run for run in runs if run["arguments"][0] == "attach"]
        listings = [run for run in runs if run["arguments"][0] == "info"]
        self.assertEqual([run["arguments"] for run in attaches], [
            ["attach", "-autoopen", "/images/a.dmg"],
            ["attach", "-nobrowse", "-noautoopen", "/images/a.dmg"],
            ["attach", "-nobrowse", "-autoopen", "/images/a.dmg"],
            ["attach", "-noautoopen", "/images/./a.dmg"],
            ["attach", "-noautoopen", "images/a.dmg"],
            ["attach", "-noautoopen", "/images/unmounted.dmg"],
            ["attach", "-noautoopen", "/images/bare.dmg"],
            ["attach", "-noautoopen", "/images/empty.dmg"],
            ["attach", "-noautoopen", "/images/odd.dmg"],
            ["attach", "-noautoopen", "/images/none.dmg"],
        ], "a null path runs nothing")
        # Each attach is followed by one listing.
        self.assertEqual([run["arguments"][0] for run in runs], ["attach", "info"] * len(attaches))
        for run in attaches:
            self.assertEqual(run["input"], "Y\n")
            self.assertEqual(run["stdin"]["kind"], "pipe")
            self.assertEqual(run["stdout"]["kind"], "pipe")
            self.assertEqual(run["stderr"]["kind"], "null")
            self.assertEqual(run["shell_environment"], "from the shell")
        for run in listings:
            self.assertEqual(run["arguments"], ["info", "-plist"])
            self.assertEqual(run["stdout"]["kind"], "pipe")
            self.assertEqual(run["stderr"], run["stdout"], "standard error shares the output pipe")
            self.assertEqual(run["shell_environment"], "from the shell")

    def test_descriptions_and_listings_larger_than_a_pipe_reach_the_page(self):
        big = "y" * (1 << 20)
        self.answer("imageinfo.plist", plistlib.dumps({"Format": "UDZO", "Big": big, "Nested": {"Depth": [1, 2, {"Leaf": True}]}}))
        self.answer("info.plist", plistlib.dumps({"images": [{"image-path": "/images/a.dmg", "filler": big}]}))
        shell = self.launch_fake("""
const description = installer.diskImageInfo("/images/a.dmg");
say("format", description.objectForKey("Format"));
say("big", description.objectForKey("Big").length);
say("leaf", description.objectForKey("Nested").objectForKey("Depth")[2].objectForKey("Leaf"));
say("missing key", description.objectForKey("Absent"));
const listing = installer.diskInfo();
say("images", listing.objectForKey("images").length);
say("image path", listing.objectForKey("images")[0].objectForKey("image-path"));
""")
        self.assertLinesInOrder(shell, [said("format", "UDZO"), said("big", 1 << 20), said("leaf", True),
                                        said("missing key", "undefined"), said("images", 1), said("image path", "/images/a.dmg")])
        self.finish(shell)
        description_run = next(run for run in self.runs() if run["arguments"][0] == "imageinfo")
        self.assertEqual(description_run["arguments"], ["imageinfo", "-plist", "/images/a.dmg"])
        self.assertEqual(description_run["stdout"]["kind"], "pipe")
        self.assertEqual(description_run["stderr"]["kind"], "null")
        self.assertEqual(description_run["shell_environment"], "from the shell")
        # The shell's working directory: after start-up, the temporary directory.
        self.assertTrue(os.path.basename(description_run["cwd"]).startswith("Installer."), description_run["cwd"])

    def test_a_complaint_on_standard_error_spoils_the_listing(self):
        self.answer("info.stderr", "foyer-diskimage: warning: something odd\n")
        self.answer("info.plist", plistlib.dumps({"images": [{"image-path": "/images/a.dmg",
                                                               "system-entities": [{"mount-point": "/Volumes/A"}]}]}))
        shell = self.launch_fake("""
say("listing", installer.diskInfo());
say("attach", installer.attach("/images/a.dmg", false, false));
""")
        self.assertLinesInOrder(shell, [
            "Failed to serialize plist: not a property list",
            said("listing", None),
            "Failed to serialize plist: not a property list",
            said("attach", None),
        ])
        self.finish(shell)

    def test_detach_and_descriptions_that_fail(self):
        self.answer("detach.status", "0")
        shell = self.launch_fake("""
say("detached", installer.detach("/Volumes/A"));
say("null detach", installer.detach(null));
say("null description", installer.diskImageInfo(null));
say("failed description", installer.diskImageInfo("/images/missing.dmg"));
""")
        self.assertLinesInOrder(shell, [
            said("detached", 1),
            "Failed to unmount: (null)",
            said("null detach", 0),
            "Failed to serialize plist: not a property list",
            said("null description", None),
            "Failed to serialize plist: not a property list",
            said("failed description", None),
        ])
        self.finish(shell)
        runs = self.runs()
        self.assertEqual([run["arguments"] for run in runs], [
            ["detach", "/Volumes/A"], ["detach"], ["imageinfo", "-plist"], ["imageinfo", "-plist", "/images/missing.dmg"]])
        # detach runs with the shell's own streams.
        for run in runs[:2]:
            self.assertEqual(run["stdout"]["kind"], "pipe")
            self.assertNotEqual(run["stderr"], run["stdout"])

    def test_a_failed_detach_says_so(self):
        self.answer("detach.status", "16")
        shell = self.launch_fake("""
say("busy", installer.detach("/Volumes/Busy"));
""")
        self.assertLinesInOrder(shell, ["Failed to unmount: /Volumes/Busy", said("busy", 0)])
        self.finish(shell)

    def test_without_the_tool_every_call_fails_and_says_so(self):
        os.remove(self.tool)
        shell = self.launch_fake("""
say("attach", installer.attach("/images/a.dmg", false, false));
say("detach", installer.detach("/Volumes/A"));
say("info", installer.diskInfo());
""")
        self.assertLinesInOrder(shell, [
            "Could not run the disk image tool: No such file or directory",
            "Could not run the disk image tool: No such file or directory",
            "Failed to serialize plist: not a property list",
            said("attach", None),
            "Could not run the disk image tool: No such file or directory",
            "Failed to unmount: /Volumes/A",
            said("detach", 0),
            said("info", None),
        ])
        self.finish(shell)


def find_program(name):
    return shutil.which(name, path=os.environ.get("PATH", "") + ":/usr/sbin:/sbin")


def kernel_has(file_system):
    with open("/proc/filesystems") as file:
        return any(line.split()[-1] == file_system for line in file if line.strip())


def fuse_unavailability():
    if not os.access("/dev/fuse", os.R_OK | os.W_OK):
        return "no usable /dev/fuse"
    unmounter = find_program("fusermount3")
    if not unmounter or (os.geteuid() and not os.stat(unmounter).st_mode & stat.S_ISUID):
        return "no setuid fusermount3"
    return None


class RealTool(DiskImagePages):
    def setUp(self):
        super().setUp()
        self.runtime = os.path.join(self.scratch, "runtime")
        os.makedirs(self.runtime, mode=0o700)
        os.chmod(self.runtime, 0o700)
        self.tool = os.path.join(os.path.dirname(os.path.realpath(harness.FOYER_BINARY)), "lib", "foyer", "foyer-diskimage")
        if not os.access(self.tool, os.X_OK):
            self.skipTest(f"no disk image tool at {self.tool}")

    def tool_environment(self, means):
        return {"XDG_RUNTIME_DIR": self.runtime, "FOYER_DISKIMAGE_MEANS": means}

    def detach_everything(self, means):
        """Whatever a failed test left attached goes."""
        environment = {**os.environ, **self.tool_environment(means)}
        listing = subprocess.run([self.tool, "info", "-plist"], env=environment, capture_output=True)
        if listing.returncode:
            return
        for image in plistlib.loads(listing.stdout).get("images", []):
            for entity in image.get("system-entities", []):
                subprocess.run([self.tool, "detach", "-force", entity["mount-point"]], env=environment, capture_output=True)

    def make_image(self, kind):
        content = os.path.join(self.scratch, "content")
        os.makedirs(content)
        with open(os.path.join(content, "hello.txt"), "w") as file:
            file.write(f"hello from {kind}\n")
        image = os.path.join(self.scratch, "images", f"payload.{kind}")
        os.makedirs(os.path.dirname(image))
        if kind == "ext2":
            command = [find_program("mkfs.ext2"), "-q", "-F", "-L", "PAYLOAD", "-d", content, image, "4M"]
        else:
            command = [find_program("genisoimage"), "-quiet", "-V", "PAYLOAD", "-o", image, content]
        subprocess.run(command, check=True, capture_output=True)
        return image

    def attach_list_and_detach(self, kind, means):
        image = self.make_image(kind)
        self.addCleanup(self.detach_everything, means)
        shell = self.run_page("""
const mountPoint = installer.attach(S.image, true, true);
say("attached", mountPoint !== null);
say("content", installer.fileContents(mountPoint + "/hello.txt"));
say("again", installer.attach(S.image, true, true) === mountPoint);
const images = installer.diskInfo().objectForKey("images");
say("listed", images.length);
say("image path", images[0].objectForKey("image-path"));
say("listed mount point", images[0].objectForKey("system-entities")[0].objectForKey("mount-point") === mountPoint);
say("format", installer.diskImageInfo(S.image).objectForKey("Format"));
say("detached", installer.detach(mountPoint));
say("listed after", installer.diskInfo().objectForKey("images").length);
say("detached again", installer.detach(mountPoint));
say("mount point", mountPoint);
""", {"image": image}, environment=self.tool_environment(means))
        self.assertLinesInOrder(shell, [
            said("attached", True),
            said("content", f"hello from {kind}\n"),
            said("again", True),
            said("listed", 1),
            said("image path", image),
            said("listed mount point", True),
            said("format", "ext2" if kind == "ext2" else "iso9660"),
            said("detached", 1),
            said("listed after", 0),
        ])
        shell.wait_for_line(said("detached again", 0))
        self.finish(shell)
        mount_point = json.loads(next(line for line in shell.lines if line.startswith("mount point = ")).split(" = ", 1)[1])
        self.assertIn(f"Failed to unmount: {mount_point}", shell.lines)
        self.assertFalse(os.path.exists(mount_point))

    def test_an_ext2_image_on_a_loop_device(self):
        if os.geteuid():
            self.skipTest("loop devices need root")
        if not os.access("/dev/loop-control", os.R_OK | os.W_OK):
            self.skipTest("no loop devices here")
        if not (kernel_has("ext2") or kernel_has("ext4")):
            self.skipTest("the kernel has no ext2 driver")
        if not find_program("mkfs.ext2"):
            self.skipTest("no mkfs.ext2 to make the image")
        self.attach_list_and_detach("ext2", "loop")

    def test_an_iso_image_by_fuse(self):
        reason = fuse_unavailability()
        if reason:
            self.skipTest(reason)
        if not find_program("fuseiso"):
            self.skipTest("no fuseiso")
        if not find_program("genisoimage"):
            self.skipTest("no genisoimage to make the image")
        self.attach_list_and_detach("iso", "fuse")


if __name__ == "__main__":
    unittest.main()
