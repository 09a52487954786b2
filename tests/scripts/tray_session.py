"""The real program and the desktop's status area. Without a StatusNotifier host there is no tray and a
start with --minimized still shows the main window. With one, the item registers and exports its menu,
a --minimized start shows nothing, menu items act (New Window, Quit), and the saved chat-window list
with its reopen flag survives a start in the tray and reopens on the next start."""
import json
import os
import subprocess
import sys
import time

import dbus
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "fixtures"))
import status_notifier as sn  # noqa: E402

build = sys.argv[1]
root = os.environ["QUVO_TEST_ROOT"]
data = os.path.join(os.environ["XDG_DATA_HOME"], "dev.morlu.desktop")
log = os.path.join(data, "logs", "quvo.log")
out = open(os.path.join(root, "host.out"), "ab")
context = GLib.MainContext.default()


def fail(message):
    out.flush()
    print("FAIL:", message)
    print("--- host output")
    print(open(os.path.join(root, "host.out"), errors="replace").read())
    sys.exit(1)


def until(done, what, timeout=30):
    end = time.monotonic() + timeout
    while not done():
        if time.monotonic() > end:
            fail("timed out waiting for " + what)
        while context.iteration(False):
            pass
        time.sleep(0.05)


def log_has(text):
    return os.path.exists(log) and text in open(log, errors="replace").read()


def visible_windows():
    found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^Quvo AI$"], capture_output=True, text=True)
    return len(found.stdout.split())


def start(*args):
    return subprocess.Popen([os.path.join(build, "quvo-ai"), *args], stdout=out, stderr=subprocess.STDOUT)


def ended(process, timeout=20):
    try:
        return process.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        process.kill()
        fail("the program did not end")


# No StatusNotifier host: no tray, and --minimized shows the main window all the same.
host = start("--minimized")
until(lambda: log_has("no tray icon: the desktop has no status notifier"), "the no-tray warning")
until(lambda: visible_windows() == 1, "the main window")
host.terminate()
ended(host)

DBusGMainLoop(set_as_default=True)
bus = dbus.SessionBus()
watcher = sn.Watcher(bus)
list_path = os.path.join(data, "chat-windows.json")
frame = {"x": 100, "y": 100, "w": 700, "h": 500}
saved_windows = [{"label": "win-1", "chat": "a", "title": "", "sidebar": False, "frame": frame},
                 {"label": "win-2", "chat": "b", "title": "", "sidebar": True, "frame": frame}]
initial_menu = ["This computer is not connected", "-", "Open Quvo AI", "New Window", "Quick Ask", "-",
                "Open Calendar", "Automations", "-", "This computer\u2026", "-", "Emergency stop",
                "Check for updates", "-", "Quit Quvo AI"]

for reopen in (False, True):
    with open(list_path, "w") as f:
        json.dump({"reopen": reopen, "windows": saved_windows, "last_size": [700, 500]}, f)
    registered = len(watcher.items)
    host = start("--minimized")
    until(lambda: len(watcher.items) > registered, "the tray item to register")
    item = watcher.items[-1]
    until(lambda: log_has("tray icon shown"), "the tray log line")
    if sn.item_property(bus, item, "Id") != "quvo-tray":
        fail("item id " + sn.item_property(bus, item, "Id"))
    if sn.item_property(bus, item, "Title") != "This computer is not connected":
        fail("title " + sn.item_property(bus, item, "Title"))
    icon = os.path.join(sn.item_property(bus, item, "IconThemePath"), sn.item_property(bus, item, "IconName") + ".png")
    if not os.path.isfile(icon):
        fail("no icon image at " + icon)
    menu = sn.item_menu(bus, item)
    if [label for _, label, _ in menu] != initial_menu:
        fail("menu " + repr(menu))
    if [label for _, label, on in menu if not on] != ["This computer is not connected", "Emergency stop"]:
        fail("disabled items " + repr(menu))
    time.sleep(1)
    if visible_windows() != 0:
        fail("a --minimized start with a tray showed a window")

    sn.click(bus, item, "New Window")
    until(lambda: visible_windows() == 1, "the new chat window")
    sn.click(bus, item, "Quit Quvo AI")
    if ended(host) != 0:
        fail("quit did not end with code 0")
    saved = json.load(open(list_path))
    chats = sorted(str(w["chat"]) for w in saved["windows"])
    expected = ["None", "a", "b"] if reopen else ["None"]
    if saved["reopen"] != reopen or chats != expected:
        fail("saved list after a start in the tray: " + json.dumps(saved))

    # The next start, not minimized, reopens what was saved.
    registered = len(watcher.items)
    host = start()
    until(lambda: len(watcher.items) > registered, "the tray item to register again")
    until(lambda: visible_windows() == 1 + len(expected) * reopen, "the reopened windows")
    time.sleep(1)
    if visible_windows() != 1 + len(expected) * reopen:
        fail("windows after the restart: %d" % visible_windows())
    sn.click(bus, watcher.items[-1], "Quit Quvo AI")
    if ended(host) != 0:
        fail("quit did not end with code 0")

print("tray session: passed")
