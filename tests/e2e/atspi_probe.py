"""Asks the accessibility bus about a running shell, for test_accessibility.py. Run with a Python
that has pyatspi (Debian's python3-pyatspi is for the system's Python), on the test's own buses.

    atspi_probe.py PID button NAME       waits for a push button called NAME in the shell's tree
    atspi_probe.py PID focus TITLE       waits for the keyboard focus to be in the page titled TITLE
    atspi_probe.py PID alert TITLE       waits for an alert called TITLE, its texts after it
    atspi_probe.py PID press TITLE ROLE NAME
                                         in the page titled TITLE, waits for the enabled control of
                                         that role and name and does its action, as a screen reader
                                         user does

Prints one line, "found <role path>", or "missing <what it saw>" and exits 1 at its deadline."""

import sys
import time

import pyatspi

DEADLINE = 60


def application(pid):
    for app in pyatspi.Registry.getDesktop(0):
        if app is not None and app.get_process_id() == pid:
            return app
    return None


def walk(node, path=()):
    """Every accessible beneath node, with the roles and names leading to it."""
    try:
        here = path + (f"{node.getRoleName()}:{node.name}",)
        children = list(node)
    except Exception:  # An object that went away while it was read.
        return
    yield node, here
    for child in children:
        if child is not None:
            yield from walk(child, here)


def find_button(app, name):
    for node, path in walk(app):
        if node.getRole() == pyatspi.ROLE_PUSH_BUTTON and node.name == name:
            return path
    return None


def focus_in_page(app, title):
    for node, path in walk(app):
        if node.getRole() == pyatspi.ROLE_DOCUMENT_WEB and node.name == title:
            for inner, inner_path in walk(node, path[:-1]):
                if inner.getState().contains(pyatspi.STATE_FOCUSED):
                    return inner_path
    return None


def alert(app, title):
    for node, path in walk(app):
        if node.getRole() == pyatspi.ROLE_ALERT and node.name == title:
            texts = [inner.name for inner, _ in walk(node) if inner.getRole() == pyatspi.ROLE_LABEL and inner.name]
            return path + tuple(texts)
    return None


def press(app, title, role, name):
    for node, path in walk(app):
        if node.getRole() != pyatspi.ROLE_DOCUMENT_WEB or node.name != title:
            continue
        for inner, inner_path in walk(node, path[:-1]):
            if inner.getRoleName() == role and inner.name == name:
                if not inner.getState().contains(pyatspi.STATE_ENABLED):
                    return None
                action = inner.queryAction()
                return inner_path if action.doAction(0) else None
    return None


def focused(app):
    return [" > ".join(path) for node, path in walk(app) if node.getState().contains(pyatspi.STATE_FOCUSED)]


def main():
    pid, what, name = int(sys.argv[1]), sys.argv[2], sys.argv[3]
    probe = {"button": find_button, "focus": focus_in_page, "alert": alert,
             "press": lambda app, title: press(app, title, *sys.argv[4:6])}[what]
    deadline = time.monotonic() + DEADLINE
    app = None
    while time.monotonic() < deadline:
        app = application(pid)
        found = probe(app, name) if app is not None else None
        if found:
            print("found " + " > ".join(found))
            return 0
        time.sleep(0.25)
    seen = "no application with that pid" if app is None else f"focused: {focused(app)}"
    print(f"missing {what} {name}: {seen}")
    return 1


if __name__ == "__main__":
    sys.exit(main())
