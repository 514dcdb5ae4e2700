"""A page's console reaches the log: its console API, uncaught errors, promises rejected with
nobody to handle them and syntax errors, one line each with the page's name."""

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
        self.assertEqual(shell.wait_exit(), 0)


if __name__ == "__main__":
    unittest.main()
