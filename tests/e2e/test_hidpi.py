"""A screen at scale 2 (GDK_SCALE=2 under Xvfb): the window is sized in points, so it covers
twice as many device pixels each way, and its page is drawn at two device pixels to a point.
Screenshots go to the build tree's test logs (Testing/Temporary/screenshots)."""

import os
import subprocess
import sys

import foyer_harness as harness

setUpModule = harness.setUpModule
tearDownModule = harness.tearDownModule

SCREENSHOTS = os.path.join(harness.BUILD_DIRECTORY, "Testing", "Temporary", "screenshots")

# The view may get its size just after it is shown: each size it has is logged.
REPORT = """
const report = () => installer.log("size " + window.innerWidth + " " + window.innerHeight
                                   + " ratio " + window.devicePixelRatio);
window.addEventListener("resize", report);
document.addEventListener("pluginShow", report);
"""


def screenshot_size(window, name):
    os.makedirs(SCREENSHOTS, exist_ok=True)
    path = os.path.join(SCREENSHOTS, name + ".png")
    subprocess.run(["import", "-window", window, path], env=harness.shell_environment(), check=True,
                   stdin=subprocess.DEVNULL, capture_output=True, timeout=harness.LINE_TIMEOUT)
    sys.stderr.write(f"  [screenshot] {path}\n")
    size = subprocess.run(["identify", "-format", "%w %h", path], capture_output=True, text=True, check=True).stdout
    return tuple(map(int, size.split()))


class HiDPI(harness.ShellTestCase):
    def test_at_scale_2_the_window_and_its_page_are_sized_in_points(self):
        cases = [
            # Window preferences, the size in points
            (None, (620, 450)),
            ({"Width": 500, "Height": 380}, (500, 380)),
        ]
        for window_preferences, (width, height) in cases:
            with self.subTest(window_preferences):
                bundle = self.make_bundle(title="Scale Test")
                preferences = {"Extensions": bundle.add_pages(["One"], script=lambda name: REPORT)}
                if window_preferences:
                    preferences["Window"] = window_preferences
                bundle.write_preferences(preferences)
                shell = self.launch(bundle, environment={"GDK_SCALE": "2", "GDK_DPI_SCALE": None})
                window = harness.find_window("Scale Test", shell)
                shell.wait_for_line(f"size {width} {height} ratio 2")
                self.assertEqual(screenshot_size(window, f"hidpi-{width}x{height}"), (2 * width, 2 * height))
                shell.send_signal(15)
                self.assertEqual(shell.wait_exit(), 143)
