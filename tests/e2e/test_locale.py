"""The pages' languages and installer.osLanguage() under the locale environments installers meet,
the C locale of containers, ssh sessions and CI jobs first."""

import unittest

import foyer_harness as harness

setUpModule = harness.setUpModule
tearDownModule = harness.tearDownModule

LOCALE_NAMES = ("LANGUAGE", "LC_ALL", "LC_MESSAGES", "LC_CTYPE", "LC_NUMERIC", "LANG")

REPORT = """
say("language", navigator.language);
say("number", new Intl.NumberFormat(navigator.language).format(1234.5));
say("date", new Intl.DateTimeFormat(undefined, {month: "long", timeZone: "UTC"}).format(new Date(Date.UTC(2024, 2, 1))));
say("osLanguage", installer.osLanguage());
"""

ENGLISH = ("en-US", "1,234.5", "March", "en")


class Languages(harness.ShellTestCase):
    def test_what_each_locale_environment_gives(self):
        # The environment (every other locale name unset), then the page's language, how a page
        # formats 1234.5 and a month by them, and what osLanguage gives.
        cases = [
            ({"LANG": "C.UTF-8"}, *ENGLISH),
            ({"LANG": "C"}, *ENGLISH),
            ({"LANG": "POSIX"}, *ENGLISH),
            ({}, *ENGLISH),
            ({"LC_ALL": "C.UTF-8", "LANG": "de_DE.UTF-8"}, *ENGLISH),
            # glibc heeds LANGUAGE in C.UTF-8, not in the plain C locale; the shell's own texts
            # follow it, and so do the pages.
            ({"LANGUAGE": "fr", "LANG": "C"}, *ENGLISH),
            ({"LANGUAGE": "fr:de", "LANG": "C.UTF-8"}, "fr", "1\u202f234,5", "mars", "fr"),
            # Any other locale is the user's language, whether or not the C library has it.
            ({"LANG": "de_DE.UTF-8"}, "de-DE", "1.234,5", "März", "de-DE"),
            ({"LC_MESSAGES": "de_DE.UTF-8", "LANG": "C.UTF-8"}, "de-DE", "1.234,5", "März", "de-DE"),
        ]
        for environment, language, number, month, os_language in cases:
            with self.subTest(" ".join(f"{name}={value}" for name, value in environment.items()) or "nothing set"):
                bundle = self.make_bundle()
                bundle.write_preferences({"Extensions": bundle.add_pages(
                    ["Page"], script=lambda name: harness.reporting_script({}, REPORT))})
                shell = self.launch(bundle, environment={name: environment.get(name) for name in LOCALE_NAMES})
                shell.wait_for_line("script done")
                self.assertEqual(shell.wait_exit(), 0)
                reported = [line for line in shell.lines if " = " in line]
                self.assertEqual(reported, [
                    harness.said("language", language),
                    harness.said("number", number),
                    harness.said("date", month),
                    harness.said("osLanguage", os_language),
                ], f"the log was:\n{shell.log_text()}")


if __name__ == "__main__":
    unittest.main()
