"""The window's icon: the image that the bundle's Info.plist names under "CFBundleIconFile", on the
main window and on the shell's alerts; an icon that cannot be read is logged and the installer
runs on without it."""

import re
import struct
import subprocess
import zlib

import foyer_harness as harness

setUpModule = harness.setUpModule
tearDownModule = harness.tearDownModule


def png(width, height, rgb=(26, 127, 90)):
    """A plain PNG of one colour."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    rows = b"".join(b"\0" + bytes(rgb) * width for _ in range(height))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


SVG = (b'<svg xmlns="http://www.w3.org/2000/svg" width="32" height="32" viewBox="0 0 32 32">'
       b'<rect x="4" y="4" width="24" height="24" fill="#1a7f5a"/></svg>')


def window_icon_sizes(window):
    """The sizes of the icons a window carries in _NET_WM_ICON."""
    output = subprocess.run(["xprop", "-id", window, "_NET_WM_ICON"], env=harness.shell_environment(),
                            capture_output=True, text=True).stdout
    return [(int(w), int(h)) for w, h in re.findall(r"Icon \((\d+) x (\d+)\)", output)]


class WindowIcon(harness.ShellTestCase):
    def make_icon_bundle(self, icon_value, files):
        bundle = self.make_bundle(title="Icon Test", info={"CFBundleIconFile": icon_value})
        for name, content in files.items():
            with open(f"{bundle.path}/Contents/Resources/{name}", "wb") as file:
                file.write(content)
        return bundle

    def test_the_named_image_is_the_icon_of_the_window(self):
        # Named without its extension: the .png beside it is taken. Each icon comes at its size
        # and at twice it, for screens at scale 2.
        bundle = self.make_icon_bundle("Door", {"Door.png": png(24, 24)})
        bundle.write_preferences({"Extensions": bundle.add_pages(["One"])})
        shell = self.launch(bundle)
        shell.wait_for_line("One pluginShow")
        self.assertEqual(window_icon_sizes(harness.find_window("Icon Test", shell)), [(24, 24), (48, 48)])
        self.assertFalse([line for line in shell.lines if "icon" in line], "nothing is logged")
        shell.send_signal(15)
        self.assertEqual(shell.wait_exit(), 143)

    def test_the_icon_has_sizes_for_both_scales(self):
        cases = [
            # file, its content, the sizes on the window
            ("Door.svg", SVG, [(32, 32), (64, 64)]),
            ("Big.png", png(512, 256), [(128, 64), (256, 128)]),
        ]
        for name, content, sizes in cases:
            with self.subTest(name):
                bundle = self.make_icon_bundle(name, {name: content})
                bundle.write_preferences({"Extensions": bundle.add_pages(["One"])})
                shell = self.launch(bundle, environment={"GDK_SCALE": "2"})
                shell.wait_for_line("One pluginShow")
                self.assertEqual(window_icon_sizes(harness.find_window("Icon Test", shell)), sizes)
                shell.send_signal(15)
                self.assertEqual(shell.wait_exit(), 143)

    def test_alerts_carry_the_icon_too(self):
        bundle = self.make_icon_bundle("Door.png", {"Door.png": png(20, 20)})
        bundle.write_preferences({"Extensions": [{"Name": "Gone", "URL": "Extensions/Gone.zip"}]})
        shell = self.launch(bundle)
        alert = harness.find_window("Error", shell)
        self.assertEqual(window_icon_sizes(alert), [(20, 20), (40, 40)])
        harness.answer_alert(shell=shell)
        shell.wait_exit()

    def test_an_icon_that_cannot_be_read_is_logged_and_the_installer_runs_on(self):
        for value, files in (("Missing.png", {}), ("Broken.png", {"Broken.png": b"not an image"})):
            with self.subTest(value):
                bundle = self.make_icon_bundle(value, files)
                bundle.write_preferences({"Extensions": bundle.add_pages(["One"])})
                shell = self.launch(bundle)
                shell.wait_for_match(re.compile(
                    r"^Could not load the bundle's icon .*/Contents/Resources/" + re.escape(value) + r": .+$"))
                shell.wait_for_line("One pluginShow")
                shell.send_signal(15)
                self.assertEqual(shell.wait_exit(), 143)
