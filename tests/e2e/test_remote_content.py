"""What an installer page loads from outside its own folder never runs beside the installer object:
documents a page saved into the temporary directory, frames, and code over plain http."""

import json
import re
import threading

import foyer_harness as harness

setUpModule = harness.setUpModule
tearDownModule = harness.tearDownModule


def reports_to(base, label):
    """A script that tells the server at `base` it ran, and whether it saw the installer object."""
    return ("<script>new Image().src = %s + '/report?%s,' + typeof window.installer;</script>"
            % (json.dumps(base), label))


class Reports:
    """A 127.0.0.1 server that records every path asked of it; /report?… paths are what documents
    said of themselves."""

    def __init__(self, answers=None):
        self.paths = []
        self.arrived = threading.Condition()
        self.answers = answers or {}

    def __call__(self, path):
        with self.arrived:
            self.paths.append(path)
            self.arrived.notify_all()
        return self.answers.get(path, b"ok")

    def reports(self):
        return [path.split("?", 1)[1] for path in self.paths if path.startswith("/report?")]

    def wait_for_report(self, report):
        with self.arrived:
            self.arrived.wait_for(lambda: report in self.reports(), harness.LINE_TIMEOUT)
        return report in self.reports()


class RemoteContent(harness.ShellTestCase):
    def launch_page(self, name, files, info=None):
        bundle = self.make_bundle(info=info)
        bundle.add_archive(f"Extensions/{name}.zip", name, files={f"{name}/{path}": text for path, text in files.items()})
        bundle.write_preferences({"Extensions": [{"Name": name, "URL": f"Extensions/{name}.zip"}]})
        return self.launch(bundle)

    def quit(self, shell):
        shell.send_signal(15)
        shell.wait_exit()

    def test_a_document_a_page_saved_beside_its_folder_gets_no_installer(self):
        server = Reports()
        base = self.enterContext(harness.http_server(server, content_type="text/html"))
        saved = "<!DOCTYPE html>" + reports_to(base, "saved")
        shell = self.launch_page("Writer", {
            "index.html": harness.page("Writer", 'document.addEventListener("pluginShow", () => { location.href = "other.html"; });'),
            # Another document of the page's own folder, which then saves one outside it and opens it.
            "other.html": """<!DOCTYPE html><script>
installer.log("other.html has " + typeof window.installer);
const path = installer.getenv("TMPDIR") + "/saved.html";
installer.writeFile(%s, path);
location.href = "file://" + path;
</script>""" % json.dumps(saved).replace("</", "<\\/"),
        })
        shell.wait_for_line("other.html has object")
        shell.wait_for_match(re.compile(r"Refused the installer object to file://.*/saved\.html$"))
        self.assertTrue(server.wait_for_report("saved,undefined"), server.paths)
        self.assertEqual(server.reports(), ["saved,undefined"])
        self.quit(shell)

    def test_frames_show_only_the_pages_own_files(self):
        server = Reports()
        base = self.enterContext(harness.http_server(server, content_type="text/html"))

        def quoted(text):
            return json.dumps(text).replace("</", "<\\/")

        # Each frame says whether it ran. A frame the page writes itself (srcdoc) is the page's own.
        frames = [
            ("own", "src", "'own.html'", True),
            ("outside", "src", "'file://' + installer.getenv('TMPDIR') + '/outside.html'", False),
            ("data", "src", "'data:text/html,' + encodeURIComponent(%s)" % quoted(reports_to(base, "data")), False),
            ("srcdoc", "srcdoc", quoted(reports_to(base, "srcdoc")), True),
        ]
        script = "installer.writeFile(%s, installer.getenv('TMPDIR') + '/outside.html');" % quoted(
            "<!DOCTYPE html>" + reports_to(base, "outside"))
        script += "".join("document.body.appendChild(Object.assign(document.createElement('iframe'), { %s: %s }));"
                          % (attribute, value) for _, attribute, value, _ in frames)
        shell = self.launch_page("Framer", {
            "index.html": harness.page("Framer", 'document.addEventListener("pluginShow", () => { %s });' % script),
            "own.html": "<!DOCTYPE html>" + reports_to(base, "own"),
        })
        shell.wait_for_match(re.compile(r"^Refused the frame file://.*/outside\.html in Framer$"))
        shell.wait_for_match(re.compile(r"^Refused the frame data:text/html,.* in Framer$"))
        # Frames never hold the installer object, whatever they show.
        for label, _, _, shows in frames:
            if shows:
                with self.subTest(label):
                    self.assertTrue(server.wait_for_report(label + ",undefined"), server.reports())
        self.assertEqual(sorted(server.reports()), ["own,undefined", "srcdoc,undefined"])
        self.quit(shell)

    def page_with_remote_content(self, base, info=None):
        body = ('<iframe src="{0}/frame.html"></iframe><script src="{0}/code.js"></script>'
                '<script type="module" src="{0}/module.js"></script><link rel="stylesheet" href="{0}/style.css">'
                '<img src="{0}/picture.png">').format(base)
        return self.launch_page("Framer", {"index.html": harness.page("Framer", body=body)}, info=info)

    def test_remote_frames_and_plain_http_code_never_reach_the_page(self):
        server = Reports({"/frame.html": b"<!DOCTYPE html><p>frame</p>"})
        base = self.enterContext(harness.http_server(server, content_type="text/html"))
        shell = self.page_with_remote_content(base)
        shell.wait_for_line("Framer pluginShow")
        for line in (f"Refused the frame {base}/frame.html in Framer",
                     f"Refused the script {base}/code.js in Framer: code over plain http",
                     f"Refused the script {base}/module.js in Framer: code over plain http",
                     f"Refused the style sheet {base}/style.css in Framer: code over plain http"):
            with self.subTest(line):
                shell.wait_for_line(line)
        # An image over http is the author's choice; it shows the server was asked what it may be.
        with server.arrived:
            server.arrived.wait_for(lambda: "/picture.png" in server.paths, harness.LINE_TIMEOUT)
        self.assertEqual(server.paths, ["/picture.png"])
        self.quit(shell)

    def test_a_bundle_that_allows_remote_frames_gets_them(self):
        server = Reports({"/frame.html": b"<!DOCTYPE html><p>frame</p>"})
        base = self.enterContext(harness.http_server(server, content_type="text/html"))
        shell = self.page_with_remote_content(base, info={"FoyerAllowsRemoteFrames": True})
        shell.wait_for_line(f"Refused the script {base}/code.js in Framer: code over plain http")
        with server.arrived:
            server.arrived.wait_for(lambda: "/frame.html" in server.paths, harness.LINE_TIMEOUT)
        self.assertIn("/frame.html", server.paths)
        self.assertNotIn(f"Refused the frame {base}/frame.html in Framer", shell.lines)
        self.quit(shell)


if __name__ == "__main__":
    import unittest
    unittest.main()
