#!/usr/bin/env python3
"""The demo's download server: serves a folder on 127.0.0.1 only, for as long as the demo runs.

    demo-server.py --directory DIR [--bundle Demo.app] [--rate BYTES_PER_SECOND] [--hold-after BYTES]

It listens on a free port and prints one line, "serving http://127.0.0.1:PORT/", once it takes
requests. Given a bundle, it writes DEMO_PAYLOAD_URL (the URL of Payload.zip) into the Environment
of the bundle's InstallerPreferences.plist, which the download page reads with installer.getenv,
and takes it out again when it stops. It answers HEAD, GET and ranged GET (with ETag, Last-Modified
and If-Range), so a paused download continues where it stopped. --rate paces the bodies so that
a download on this computer lasts long enough to watch. --hold-after stops the first whole-file
answer after that many bytes until the client gives up on it (tests pause at a known point).
It ends on SIGTERM or SIGINT, and when the process that started it has gone.
"""

import argparse
import email.utils
import http.server
import mimetypes
import os
import plistlib
import re
import select
import signal
import sys
import threading
import time

PAYLOAD_NAME = "Payload.zip"
ENVIRONMENT_KEY = "DEMO_PAYLOAD_URL"
BLOCK_SIZE = 64 * 1024


class Stop(Exception):
    pass


def preferences_path(bundle):
    return os.path.join(bundle, "Contents", "Resources", "InstallerPreferences.plist")


def update_environment(bundle, value, own=None):
    """Sets (or with None removes) the payload URL in the bundle's preferences, atomically. A
    removal takes out only `own`: another server started on the same bundle since has put its
    own URL there, and the installer it serves still needs it."""
    path = preferences_path(bundle)
    with open(path, "rb") as file:
        preferences = plistlib.load(file)
    environment = preferences.setdefault("Environment", {})
    if value is None:
        if environment.get(ENVIRONMENT_KEY) != own:
            return
        environment.pop(ENVIRONMENT_KEY, None)
        if not environment:
            del preferences["Environment"]
    else:
        environment[ENVIRONMENT_KEY] = value
    temporary = path + ".part"
    with open(temporary, "wb") as file:
        plistlib.dump(preferences, file)
    os.replace(temporary, path)


def make_handler(directory, rate, hold_after):
    hold = {"pending": hold_after is not None}
    hold_lock = threading.Lock()

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"
        server_version = "FoyerDemoServer"

        def log_message(self, format, *arguments):
            sys.stderr.write("demo-server: " + (format % arguments) + "\n")

        def do_HEAD(self):
            self.answer(send_body=False)

        def do_GET(self):
            self.answer(send_body=True)

        def answer(self, send_body):
            name = self.path.split("?", 1)[0].lstrip("/")
            path = os.path.join(directory, name)
            if not name or "/" in name or name.startswith(".") or not os.path.isfile(path):
                self.send_error(404)
                return
            status = os.stat(path)
            size = status.st_size
            entity_tag = f'"{size:x}-{status.st_mtime_ns:x}"'
            last_modified = email.utils.formatdate(status.st_mtime, usegmt=True)

            start, end = 0, size - 1
            ranged = False
            requested = self.headers.get("Range")
            condition = self.headers.get("If-Range")
            if requested and (condition is None or condition in (entity_tag, last_modified)):
                match = re.fullmatch(r"bytes=(\d+)-(\d*)", requested.strip())
                if match:
                    start = int(match.group(1))
                    end = min(int(match.group(2)), size - 1) if match.group(2) else size - 1
                    if start >= size or start > end:
                        self.send_response(416)
                        self.send_header("Content-Range", f"bytes */{size}")
                        self.send_header("Content-Length", "0")
                        self.end_headers()
                        return
                    ranged = True

            self.send_response(206 if ranged else 200)
            self.send_header("Content-Type", mimetypes.guess_type(name)[0] or "application/octet-stream")
            self.send_header("Content-Length", str(end - start + 1))
            self.send_header("Accept-Ranges", "bytes")
            self.send_header("ETag", entity_tag)
            self.send_header("Last-Modified", last_modified)
            if ranged:
                self.send_header("Content-Range", f"bytes {start}-{end}/{size}")
            self.end_headers()
            if not send_body:
                return

            limit = None
            if not ranged and hold["pending"]:
                with hold_lock:
                    if hold["pending"]:
                        hold["pending"] = False
                        limit = hold_after
            try:
                self.send_body(path, start, end, limit)
            except (BrokenPipeError, ConnectionResetError):
                pass  # the client paused or cancelled

        def send_body(self, path, start, end, limit):
            began = time.monotonic()
            sent = 0
            remaining = end - start + 1
            with open(path, "rb") as file:
                file.seek(start)
                while remaining > 0:
                    if limit is not None and sent >= limit:
                        self.log_message("held %s after %d bytes", self.path, sent)
                        self.wfile.flush()
                        self.wait_for_client_to_leave()
                        return
                    size = min(BLOCK_SIZE, remaining)
                    if limit is not None:
                        size = min(size, limit - sent)
                    block = file.read(size)
                    if not block:
                        return
                    self.wfile.write(block)
                    sent += len(block)
                    remaining -= len(block)
                    if rate:
                        delay = began + sent / rate - time.monotonic()
                        if delay > 0:
                            time.sleep(delay)

        def wait_for_client_to_leave(self):
            # The client sends nothing more on this connection; readable means it closed it.
            while True:
                readable, _, _ = select.select([self.connection], [], [], 1.0)
                if readable:
                    return

    return Handler


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--directory", required=True, help="the folder whose files are served")
    parser.add_argument("--bundle", help="the bundle whose preferences get the payload's URL")
    parser.add_argument("--rate", type=int, default=0, help="bytes per second of each body; 0 is unpaced")
    parser.add_argument("--hold-after", type=int, help="bytes after which the first whole-file answer holds")
    options = parser.parse_args()

    if not os.path.isfile(os.path.join(options.directory, PAYLOAD_NAME)):
        sys.exit(f"demo-server: no {PAYLOAD_NAME} in {options.directory}: build the demo first")

    server = http.server.ThreadingHTTPServer(
        ("127.0.0.1", 0), make_handler(options.directory, options.rate, options.hold_after))
    server.daemon_threads = True
    base = f"http://127.0.0.1:{server.server_address[1]}/"

    def stop(*_):
        raise Stop()

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)

    parent = os.getppid()

    def watch_parent():
        while os.getppid() == parent:
            time.sleep(1)
        os.kill(os.getpid(), signal.SIGTERM)

    threading.Thread(target=watch_parent, daemon=True).start()

    url = base + PAYLOAD_NAME
    try:
        if options.bundle:
            update_environment(options.bundle, url)
        print("serving " + base, flush=True)
        server.serve_forever()
    except Stop:
        pass
    finally:
        server.server_close()
        if options.bundle:
            update_environment(options.bundle, None, own=url)
    return 0


if __name__ == "__main__":
    sys.exit(main())
