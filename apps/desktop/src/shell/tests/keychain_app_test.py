#!/usr/bin/python3
"""The shipped executable through the desktop's real keychain.

On a fresh profile inside the private D-Bus session with its own
gnome-keyring (testing/keyring-session.sh), under Xvfb, it signs in to the
fake mail service with a password and a one-time code, typing into the page
as a user would (the page is driven through the accessibility bus, the way
a screen reader or a test robot on this desktop reaches it); quits; starts
again and shows the same account's mail without signing in (the keys come
back from the keychain); then signs out and finds the keychain item gone.

  keychain_app_test.py VANTLE FAKE_MAIL_SERVE
"""
import os
import re
import signal
import subprocess
import sys
import tempfile
import threading
import time

import gi

gi.require_version("Atspi", "2.0")
gi.require_version("Secret", "1")
from gi.repository import Atspi, Secret  # noqa: E402

EMAIL = "demo@example.test"
PASSWORD = "demo-password"
CODE = "424242"
LIMIT = 90  # seconds any one step may take; only guards against a hang


def fail(why):
    sys.stderr.write(f"keychain_app_test: {why}\n")
    for app in App.started:
        sys.stderr.write(f"--- log of {app.name} ---\n{''.join(app.lines)}\n")
    sys.exit(1)


def until(what, check, limit=LIMIT):
    """Waits for something another process does; the answer of `check`."""
    deadline = time.monotonic() + limit
    while True:
        got = check()
        if got:
            return got
        if time.monotonic() > deadline:
            fail(f"timed out waiting for {what}")
        time.sleep(0.05)


class App:
    """A started vantle with its log lines collected."""

    started = []

    def __init__(self, program, name):
        self.name = name
        self.lines = []
        self.proc = subprocess.Popen([program], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                     env={**os.environ, "NO_COLOR": "1"}, text=True)
        threading.Thread(target=self._read, daemon=True).start()
        App.started.append(self)

    def _read(self):
        for line in self.proc.stdout:
            self.lines.append(line)

    def logged(self, pattern):
        return next((m for m in (re.search(pattern, line) for line in list(self.lines)) if m), None)

    def quit(self):
        # What the session does at its end; the application ends as when its window closes.
        self.proc.send_signal(signal.SIGTERM)
        try:
            status = self.proc.wait(timeout=LIMIT)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            fail(f"{self.name} did not end")
        if status != 0:
            fail(f"{self.name} ended with status {status}")


def nodes(root):
    """The accessible objects under `root`, depth first."""
    stack = [root]
    while stack:
        node = stack.pop()
        try:
            count = node.get_child_count()
            yield node
            for i in reversed(range(count)):
                child = node.get_child_at_index(i)
                if child is not None:
                    stack.append(child)
        except gi.repository.GLib.Error:
            continue  # gone while we looked


def application(pid):
    desktop = Atspi.get_desktop(0)
    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        try:
            if app is not None and app.get_process_id() == pid:
                return app
        except gi.repository.GLib.Error:
            continue
    return None


def find(app, role, name):
    """The first showing object whose role and name match these patterns."""
    for node in nodes(app):
        try:
            if re.fullmatch(role, node.get_role_name()) and re.fullmatch(name, node.get_name() or ""):
                if node.get_state_set().contains(Atspi.StateType.SHOWING):
                    return node
        except gi.repository.GLib.Error:
            continue
    return None


def page(app):
    """The web view's document, which lives in the web process's own tree."""
    return until("the page's document", lambda: find(app, "document web", r".*"))


def text_of(node):
    return Atspi.Text.get_text(node, 0, Atspi.Text.get_character_count(node))


def type_into(doc, label, value):
    entry = until(f'the field "{label}"', lambda: find(doc, "entry|password text", label))
    Atspi.Component.grab_focus(entry)
    until(f'the focus in "{label}"', lambda: entry.get_state_set().contains(Atspi.StateType.FOCUSED))
    for ch in value:
        Atspi.generate_keyboard_event(0, ch, Atspi.KeySynthType.STRING)
    # Key events arrive on their own time; the field says when it has them all.
    until(f'"{label}" to hold what was typed', lambda: len(text_of(entry)) == len(value))


def press(doc, name, within=None):
    button = until(f'the button "{name}"', lambda: find(within or doc, "push button", name))
    until(f'"{name}" to be enabled', lambda: button.get_state_set().contains(Atspi.StateType.ENABLED))
    Atspi.Action.do_action(button, 0)


def keychain_items():
    service = Secret.Service.get_sync(Secret.ServiceFlags.LOAD_COLLECTIONS, None)
    items = service.search_sync(None, {"service": "vantle"},
                                Secret.SearchFlags.ALL | Secret.SearchFlags.UNLOCK, None)
    return [item.get_attributes().get("user") for item in items]


def main():
    program, fake_serve = sys.argv[1], sys.argv[2]
    work = tempfile.mkdtemp(prefix="vantle-keychain-app-")
    with open(os.path.join(work, "password"), "w") as f:
        f.write(PASSWORD)
    fake = subprocess.Popen([fake_serve, "--with-jmap", "--emails", "40", "--email", EMAIL, "--password-file",
                             os.path.join(work, "password"), "--mfa-code", CODE],
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    try:
        server = fake.stdout.readline().strip()
        if not server:
            fail("the fake mail service did not start")
        run(program, server)
    finally:
        fake.terminate()
        fake.wait()
    print("keychain_app_test: ok")


def run(program, server):
    if keychain_items():
        fail(f"the fresh keyring already holds vantle items: {keychain_items()}")

    # A fresh profile: the sign-in card comes first.
    first = App(program, "the first start")
    until("the sign-in card", lambda: first.logged(r"first view painted view=onboarding"))
    app = until("the application on the accessibility bus", lambda: application(first.proc.pid))
    doc = page(app)
    type_into(doc, "Server URL", server)
    press(doc, "Continue")
    type_into(doc, "Email", EMAIL)
    type_into(doc, "Password", PASSWORD)
    press(doc, "Connect")
    type_into(doc, "Verification code", CODE)
    press(doc, "Verify")
    until("the inbox's threads", lambda: find(doc, "list box", r".* threads") and find(doc, "option|list item", r".+"))
    user = f"{server}:{EMAIL}"
    if keychain_items() != [user]:
        fail(f"the keychain holds {keychain_items()} after signing in, not [{user!r}]")
    first.quit()

    # The next start brings the account back from the keychain: its mail,
    # and no sign-in.
    second = App(program, "the second start")
    shown = until("the first view", lambda: second.logged(r"first view painted view=(\S+) rows=(\d+)"))
    if shown.group(1) != "thread-list" or int(shown.group(2)) == 0:
        fail(f"the second start showed {shown.group(0)}, not the account's mail")
    app = until("the application on the accessibility bus", lambda: application(second.proc.pid))
    doc = page(app)
    if find(doc, "entry", "Server URL"):
        fail("the second start asks to sign in")

    # Signing out removes the keys from the keychain.
    press(doc, "Settings")
    press(doc, "Sign out")
    dialog = until("the sign-out dialog", lambda: find(doc, "dialog|alert", "Sign out"))
    press(doc, "Sign out( anyway)?", within=dialog)
    until("the sign-in card after signing out", lambda: find(doc, "entry", "Server URL"))
    until("the keychain item to go", lambda: not keychain_items())
    second.quit()


if __name__ == "__main__":
    main()
