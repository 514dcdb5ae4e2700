"""Moving between extensions, window control and the environment and system calls, seen from
three pages A, B and C."""

import json
import os
import re
import signal
import time
import unittest

import foyer_harness as harness

setUpModule = harness.setUpModule
tearDownModule = harness.tearDownModule

NAMES = ["A", "B", "C"]


def settled_geometry(window, size, timeout=10):
    """The window's geometry once the X server has the size asked for (or the last seen)."""
    deadline = time.monotonic() + timeout
    while True:
        geometry = harness.window_geometry(window)
        if geometry[2:] == size or time.monotonic() > deadline:
            return geometry
        time.sleep(0.1)

# Every page runs the steps the test lists for it in its STEPS environment entry, one after each
# "pluginShow" it receives, and reports each result.
SCRIPT = """
window.counter = window.counter || 0;
document.addEventListener("pluginShow", () => {
  installer.log(PAGE_NAME + " sees " + installer.visibleExtension() + " shown, counter " + (++window.counter));
  const steps = JSON.parse(installer.getenv("STEPS_" + PAGE_NAME) || "[]");
  const step = steps[window.counter - 1];
  if (step) setTimeout(() => { installer.log(PAGE_NAME + " runs " + step); eval(step); }, 50);
});
"""


class Navigation(harness.ShellTestCase):
    def start(self, steps, names=NAMES):
        bundle = self.make_bundle(title="Navigation")
        environment = {f"STEPS_{name}": json.dumps(list_) for name, list_ in steps.items()}
        bundle.write_preferences({"Environment": environment,
                                  "Extensions": bundle.add_pages(names, script=lambda name: SCRIPT)})
        return self.launch(bundle)

    def events_after(self, shell, start):
        return [line for line in shell.lines[start:] if line.split(" ")[-1] in harness.LIFECYCLE_EVENTS]

    def test_forward_back_and_goto_with_their_events_and_state_kept(self):
        shell = self.start({
            "A": ["installer.forward()", "installer.goTo('C')"],
            "B": ["installer.back()"],
            "C": ["installer.log('C can go forward ' + installer.canGoForward() + ', back ' + installer.canGoBack()); installer.forward()"],
        })
        shell.wait_for_line("C runs installer.log('C can go forward ' + installer.canGoForward() + ', back ' + installer.canGoBack()); installer.forward()")
        shell.wait_for_line("Failed to go forward, no plugins left")
        shell.wait_for_line("C can go forward 0, back 1")
        shell.send_signal(signal.SIGTERM)
        shell.wait_exit()
        shows = [line for line in shell.lines if " sees " in line]
        self.assertEqual(shows, [
            "A sees A shown, counter 1",
            "B sees B shown, counter 1",
            # Back: the entering page hears "pluginShow" while the leaving one is still shown.
            "A sees B shown, counter 2",
            "C sees C shown, counter 1",
        ])
        moves = [line for line in shell.lines if line.endswith(("pluginShow", "pluginHide"))]
        self.assertEqual(moves, ["A pluginShow", "A pluginHide", "B pluginShow", "B pluginHide", "A pluginShow",
                                 "A pluginHide", "C pluginShow"])

    def test_refusals_and_silent_cases(self):
        shell = self.start({
            "A": ["installer.back(); installer.goTo('A'); installer.goTo('Nobody'); installer.goTo(); "
                  "installer.log('B may go back ' + installer.canGoBack()); installer.forward()"],
            "B": ["installer.log('done')"],
        })
        shell.wait_for_line("done")
        start = shell.lines.index("A pluginShow")
        self.assertIn("Failed to go back, no plugins left", shell.lines)
        events = self.events_after(shell, start)
        self.assertEqual([line for line in events if not line.endswith("pluginInit")],
                         ["A pluginShow", "A pluginHide", "B pluginShow"])
        shell.send_signal(signal.SIGTERM)
        shell.wait_exit()

    def test_only_the_shown_page_may_go_to_another(self):
        # Hidden pages ask on a timer of their own.
        hidden = """
if (PAGE_NAME === "B")
  setTimeout(() => {
    installer.goTo("C");
    installer.log("B asks: visible " + installer.visibleExtension() + ", B forward " + installer.canGoForward() + ", C is last");
    installer.forward();
  }, 500);
"""
        bundle = self.make_bundle()
        bundle.write_preferences({"Extensions": bundle.add_pages(NAMES, script=lambda name: SCRIPT + hidden)})
        shell = self.launch(bundle)
        self.assertLinesInOrder(shell, ["Only the currently displayed extension is allowed to move to another extension",
                                        "B asks: visible A, B forward 1, C is last", "A pluginHide", "B pluginShow"])
        shell.send_signal(signal.SIGTERM)
        shell.wait_exit()

    def test_a_page_shown_before_it_has_loaded_hears_pluginShow_once_it_has(self):
        # Each page moves on as soon as it is shown: the later pages are still loading when the
        # earlier ones reach them, and must not be left shown without having heard of it.
        names = [f"P{index}" for index in range(12)]
        bundle = self.make_bundle(title="Chain")
        script = lambda name: """
document.addEventListener("pluginShow", () => {
  if (PAGE_NAME === "P11") return installer.quit();
  installer.forward();
});
"""
        bundle.write_preferences({"Extensions": bundle.add_pages(names, script=script)})
        shell = self.launch(bundle)
        shell.wait_for_line("P11 pluginShow")
        self.assertEqual(shell.wait_exit(), 0)
        shown = [line.split()[0] for line in shell.lines if line.endswith(" pluginShow")]
        self.assertEqual(shown, names)

    def test_single_extension(self):
        shell = self.start({"Only": ["installer.forward(); installer.back(); installer.log('flags ' + installer.canGoForward() + installer.canGoBack()); installer.quit()"]},
                           names=["Only"])
        self.assertLinesInOrder(shell, ["Failed to go forward, no plugins left", "Failed to go back, no plugins left", "flags 00"])
        shell.wait_exit()
        self.assertNotIn("Only pluginHide", shell.lines)


class WindowAndSystem(harness.ShellTestCase):
    def run_page(self, script, title="Window Test", environment=None):
        bundle = self.make_bundle(title=title)
        bundle.add_archive("Extensions/P.zip", "P", harness.page("P", script))
        bundle.write_preferences({"Environment": environment or {},
                                  "Extensions": [{"Name": "P", "URL": "Extensions/P.zip"}]})
        return self.launch(bundle)

    def test_window_size_title_hide_and_show(self):
        shell = self.run_page("""
document.addEventListener("pluginShow", () => {
  installer.setWindowSize(800, 600);
  installer.setTitle("Renamed");
  installer.log("sized");
});
""")
        shell.wait_for_line("sized")
        window = harness.find_window("Renamed")
        x, y, width, height = settled_geometry(window, (800, 600))
        self.assertEqual((width, height), (800, 600))
        self.assertEqual((x, y), ((1280 - 800) // 2, (1024 - 600) // 2), "centred on the screen")
        shell.send_signal(signal.SIGTERM)
        shell.wait_exit()

    def test_odd_sizes_are_clamped_and_the_call_returns(self):
        shell = self.run_page("""
document.addEventListener("pluginShow", () => {
  installer.hide(); installer.hide(); installer.show(); installer.show();
  for (const [w, h] of [[0, 0], [-5, 100], [10.7, 20.2], [1e12, 1e12], ["wide", null], [NaN, undefined]])
    installer.setWindowSize(w, h);
  setTimeout(() => { installer.setWindowSize(640, 480); installer.log("all returned"); }, 500);
});
""")
        shell.wait_for_line("all returned")
        x, y, width, height = settled_geometry(harness.find_window("Window Test"), (640, 480))
        self.assertEqual((width, height), (640, 480))
        shell.send_signal(signal.SIGTERM)
        shell.wait_exit()

    def test_a_size_that_is_no_number_leaves_the_window_as_it_is(self):
        # Numbers keep their clamp; a numeric string is a number, as in the preferences.
        cases = [
            # arguments (as JavaScript), their text in the log line
            ('"abc"', "abc andHeight:(null)"),
            ('"abc", 600', "abc andHeight:600"),
            ('700, "abc"', "700 andHeight:abc"),
            ("NaN, 600", "NaN andHeight:600"),
            ("", "(null) andHeight:(null)"),
            ("700, undefined", "700 andHeight:(null)"),
            ("true, 600", "true andHeight:600"),
            ('{}, 600', "[object Object] andHeight:600"),
            ('"", 600', " andHeight:600"),
        ]
        shell = self.run_page("""
document.addEventListener("pluginShow", () => {
  installer.setWindowSize("700", " 500 ");
  %s
  installer.log("done");
});
""" % "\n  ".join(f"installer.setWindowSize({arguments});" for arguments, _ in cases))
        self.assertLinesInOrder(shell, [f"setWidth:{text} has failed: not a number" for _, text in cases] + ["done"])
        x, y, width, height = settled_geometry(harness.find_window("Window Test"), (700, 500))
        self.assertEqual((x, y, width, height), ((1280 - 700) // 2, (1024 - 500) // 2, 700, 500))
        shell.send_signal(signal.SIGTERM)
        shell.wait_exit()

    def test_the_size_last_asked_for_is_the_size_shown(self):
        # Each page runs its steps at once in its first "pluginShow"; "done" comes a while after,
        # so a size lost late is lost by the time the window is looked at.
        cases = [
            ("asked while hidden", "installer.hide(); installer.setWindowSize(640, 480); installer.show();"),
            ("several while hidden", "installer.hide(); installer.setWindowSize(900, 700); installer.setWindowSize(500, 400);"
                                     " installer.setWindowSize(640, 480); installer.show();"),
            ("asked in the first show", "installer.setWindowSize(640, 480);"),
            ("hidden on its way", "installer.setWindowSize(900, 700); installer.hide(); installer.setWindowSize(640, 480);"
                                  " installer.show();"),
            ("hidden for a while", "installer.hide(); await pause(); installer.setWindowSize(640, 480); await pause();"
                                   " installer.show();"),
            ("hidden and shown again and again", "installer.setWindowSize(640, 480);"
                                                 " for (let i = 0; i < 3; i++) { installer.hide(); installer.show(); }"
                                                 " for (let i = 0; i < 3; i++) { installer.hide(); await pause(); installer.show(); await pause(); }"),
            ("set again while hidden", "installer.setWindowSize(900, 700); await pause(); installer.hide(); await pause();"
                                       " installer.setWindowSize(640, 480); installer.show();"),
        ]
        for name, steps in cases:
            with self.subTest(name):
                shell = self.run_page("""
const pause = () => new Promise(resolve => setTimeout(resolve, 100));
document.addEventListener("pluginShow", async () => {
  %s
  setTimeout(() => installer.log("done"), 300);
});
""" % steps)
                shell.wait_for_line("done")
                x, y, width, height = settled_geometry(harness.find_window("Window Test", shell), (640, 480))
                self.assertEqual((width, height), (640, 480))
                self.assertEqual((x, y), ((1280 - 640) // 2, (1024 - 480) // 2), "centred on the screen")
                shell.send_signal(signal.SIGTERM)
                shell.wait_exit()

    def test_a_size_set_by_hand_stands_until_the_page_asks_again(self):
        # The page sees each size set by hand in its view's width; the second one tells it to ask.
        shell = self.run_page("""
const whenWidth = (width, then) => {
  const poll = setInterval(() => { if (window.innerWidth === width) { clearInterval(poll); then(); } }, 50);
};
document.addEventListener("pluginShow", () => {
  installer.setWindowSize(640, 480);
  installer.log("sized");
  whenWidth(700, () => {
    installer.hide(); installer.show();
    setTimeout(() => installer.log("shown again"), 300);
    whenWidth(710, () => { installer.setWindowSize(640, 480); installer.log("asked again"); });
  });
});
""")
        shell.wait_for_line("sized")
        window = harness.find_window("Window Test", shell)
        self.assertEqual(settled_geometry(window, (640, 480))[2:], (640, 480))
        self.assertEqual(harness.xdotool("windowsize", window, "700", "500")[0], 0)
        shell.wait_for_line("shown again")
        self.assertEqual(harness.window_geometry(window), ((1280 - 700) // 2, (1024 - 500) // 2, 700, 500),
                         "the size set by hand, centred")
        self.assertEqual(harness.xdotool("windowsize", window, "710", "500")[0], 0)
        shell.wait_for_line("asked again")
        x, y, width, height = settled_geometry(window, (640, 480))
        self.assertEqual((width, height), (640, 480))
        self.assertEqual((x, y), ((1280 - 640) // 2, (1024 - 480) // 2), "centred on the screen")
        shell.send_signal(signal.SIGTERM)
        shell.wait_exit()

    def test_system_facts(self):
        shell = self.run_page("""
document.addEventListener("pluginShow", () => {
  installer.log("facts " + JSON.stringify([installer.osName(), installer.osVersion(), installer.osLanguage(),
    typeof installer.osMemory(), installer.osMemory() > 0, installer.osProcessors() >= 1, installer.bundlePath()]));
  installer.quit();
});
""")
        version = None
        with open("/etc/os-release") as release:
            for line in release:
                if line.startswith("VERSION_ID="):
                    version = line.split("=", 1)[1].strip().strip('"')
        index = shell.wait_for_match(re.compile(r"^facts "))
        facts = json.loads(shell.lines[index][len("facts "):])
        self.assertEqual(facts[0], "Linux")
        self.assertEqual(facts[1], version)
        self.assertEqual(facts[3:6], ["number", True, True])
        self.assertTrue(facts[6].endswith(".app"))
        shell.wait_exit()

    def test_language_from_the_locale_environment(self):
        cases = [({"LANGUAGE": "de_DE:fr", "LANG": "C.UTF-8", "LC_ALL": None, "LC_MESSAGES": None}, "de-DE"),
                 ({"LANGUAGE": None, "LC_ALL": None, "LC_MESSAGES": None, "LANG": "C"}, "en")]
        for environment, expected in cases:
            with self.subTest(environment=environment):
                bundle = self.make_bundle()
                bundle.add_archive("Extensions/P.zip", "P", harness.page("P", """
document.addEventListener("pluginShow", () => { installer.log("language " + JSON.stringify(installer.osLanguage())); installer.quit(); });
"""))
                bundle.write_preferences({"Extensions": [{"Name": "P", "URL": "Extensions/P.zip"}]})
                shell = self.launch(bundle, environment=environment)
                shell.wait_for_line("language " + json.dumps(expected))
                shell.wait_exit()

    def test_environment_is_shared_between_pages(self):
        bundle = self.make_bundle()
        script = lambda name: """
if (PAGE_NAME === "A") document.addEventListener("pluginShow", () => {
  installer.setenv("SHARED", "from A 100% %@ %d");
  installer.setenv("GONE", "x"); installer.setenv("GONE", null);
  installer.unsetenv("NEVER_SET");
  installer.log("A log keeps %@ and %d");
  installer.forward();
});
if (PAGE_NAME === "B") document.addEventListener("pluginShow", () => {
  installer.log("B reads " + installer.getenv("SHARED") + " / " + installer.getenv("GONE"));
  installer.quit();
});
"""
        bundle.write_preferences({"Extensions": bundle.add_pages(["A", "B"], script=script)})
        shell = self.launch(bundle)
        self.assertLinesInOrder(shell, ["A log keeps %@ and %d", "B reads from A 100% %@ %d / null"])
        shell.wait_exit()


if __name__ == "__main__":
    unittest.main()
