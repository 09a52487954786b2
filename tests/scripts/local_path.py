"""The whole path as a person takes it, with the real program, the real node and the local backend:
sign in through the browser (a stand-in browser presses "Sign in" on the backend's page and hands the
"auth" link to the desktop with `gio open`); the pairing code's QR picture and link lead to the page
where it is approved, and the node links; the devices page lists the computer; an approval the node
asks for is decided in the sheet; the account revokes the computer and the open devices page follows;
its "Connect this computer" pairs it anew with the signed-in account and the list shows it linked again;
signing out stops the node. The pages are read and their buttons pressed
through the accessibility bus, as assistive technology does. A screenshot of the signed-in window
with a linked node is kept as build/test-artefacts/local_path_signed_in.png."""
import json
import os
import re
import shutil
import subprocess
import sys
import time
import urllib.error
import urllib.parse
import urllib.request

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402

build = os.path.abspath(sys.argv[1])
source = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
root = os.environ["QUVO_TEST_ROOT"]
home = os.path.join(root, "nodehome")
out = open(os.path.join(root, "host.out"), "ab")
browser_log = os.path.join(root, "browser.log")
artefacts = os.path.join(build, "test-artefacts")
node_program = os.path.join(build, "quvo-node")
processes = []


def fail(message):
    out.flush()
    print("FAIL:", message)
    for name in ("host.out", "backend.err", "browser.log"):
        path = os.path.join(root, name)
        if os.path.exists(path):
            print(f"--- {name}")
            print(open(path, errors="replace").read()[-6000:])
    log = os.path.join(os.environ["XDG_DATA_HOME"], "dev.morlu.desktop", "logs", "node.log")
    if os.path.exists(log):
        print("--- node.log")
        print(open(log, errors="replace").read()[-4000:])
    print("--- page")
    print(page_text()[-3000:])
    stop_all()
    sys.exit(1)


def stop_all():
    for p in reversed(processes):
        if p.poll() is None:
            p.terminate()
            try:
                p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                p.kill()


def until(done, what, timeout=60):
    end = time.monotonic() + timeout
    while True:
        value = done()
        if value:
            return value
        if time.monotonic() > end:
            fail("timed out waiting for " + what)
        time.sleep(0.2)


# The local backend --------------------------------------------------------------------------------

backend = subprocess.Popen(["node", os.path.join(source, "tests", "fixtures", "backend.mjs"), "--port", "0", "--lifetime", "600"],
                           stdout=subprocess.PIPE, stderr=open(os.path.join(root, "backend.err"), "wb"))
processes.append(backend)
origin = backend.stdout.readline().decode().strip().removeprefix("listening ")
control_token = backend.stdout.readline().decode().strip().removeprefix("control-token ")
if not origin.startswith("http://"):
    fail("the local backend did not start")


def backend_get(path):
    request = urllib.request.Request(origin + path, headers={"x-control-token": control_token})
    with urllib.request.urlopen(request, timeout=10) as answer:
        return json.load(answer)


def backend_post(path, body=None):
    request = urllib.request.Request(origin + path, data=json.dumps(body or {}).encode(), method="POST",
                                     headers={"content-type": "application/json", "x-control-token": control_token})
    with urllib.request.urlopen(request, timeout=10) as answer:
        return json.load(answer)


# The person's browser: the desktop's handler of http links --------------------------------------

apps = os.path.join(os.environ["XDG_DATA_HOME"], "applications")
os.makedirs(apps, exist_ok=True)
with open(os.path.join(apps, "test-browser.desktop"), "w") as f:
    f.write("[Desktop Entry]\nType=Application\nName=Test browser\nNoDisplay=true\n"
            f"Exec={shutil.which('node')} {os.path.join(source, 'tests', 'fixtures', 'browser.mjs')} %u\n"
            "MimeType=x-scheme-handler/http;x-scheme-handler/https;\n")
with open(os.path.join(os.environ["XDG_CONFIG_HOME"], "mimeapps.list"), "w") as f:
    f.write("[Default Applications]\nx-scheme-handler/http=test-browser.desktop\nx-scheme-handler/https=test-browser.desktop\n")

# Pages through the accessibility bus --------------------------------------------------------------


def walk(node, depth=0):
    if node is None or depth > 60:
        return
    yield node
    try:
        count = node.get_child_count()
    except Exception:
        return
    for i in range(count):
        try:
            child = node.get_child_at_index(i)
        except Exception:
            continue
        yield from walk(child, depth + 1)


def program():
    desktop = Atspi.get_desktop(0)
    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        try:
            if app is not None and app.get_name() == "quvo-ai":
                return app
        except Exception:
            continue
    return None


def documents():
    app = program()
    return [n for n in walk(app) if safe(n.get_role_name) == "document web"] if app else []


def safe(getter, default=""):
    try:
        return getter()
    except Exception:
        return default


def text_of(node):
    name = safe(node.get_name)
    text = safe(lambda: node.get_text(0, -1), "")
    return text if text and text != name else name


def page_text(document=None):
    docs = [document] if document else documents()
    return "\n".join(t for d in docs for t in (text_of(n) for n in walk(d)) if t)


def main_document():
    for d in documents():
        if "quickask" not in safe(d.get_name).lower() and not find_in(d, "push button", "Allow once"):
            return d
    return None


def find_in(document, role, name):
    for n in walk(document):
        if safe(n.get_role_name) == role and re.fullmatch(name, safe(n.get_name) or ""):
            return n
    return None


def find(role, name):
    document = main_document()
    return find_in(document, role, name) if document else None


def press(node):
    try:
        pressed = node.do_action(0)
    except Exception:
        pressed = False
    if not pressed:
        fail(f"could not press {safe(node.get_name)!r}")


def press_when_shown(role, name, timeout=60):
    press(until(lambda: find(role, name), f"the {role} {name!r}", timeout))


def shows(pattern):
    return re.search(pattern, page_text(main_document()) if main_document() else "")


def menu(*path):
    node = program()
    for name in path:
        node = until(lambda: next((n for n in walk(node) if safe(n.get_name) == name and "menu" in safe(n.get_role_name)), None),
                     f"the menu item {name!r}")
    press(node)


# An unlocked keyring on the test's session bus without the tokens item: the program starts signed out
# and stores the tokens of the sign-in without a prompt.
signing = subprocess.run([os.path.join(source, "tests", "support", "sign_in"), "--signed-out"], capture_output=True, text=True)
if signing.returncode != 0:
    fail("the keyring did not start: " + signing.stderr)
keyring_pid = int(signing.stdout.split()[-1])


class Keyring:
    def poll(self):
        return None if os.path.exists(f"/proc/{keyring_pid}") else 0

    def terminate(self):
        os.kill(keyring_pid, 15)

    def wait(self, timeout=None):
        return 0


processes.append(Keyring())

# The program ------------------------------------------------------------------------------------

env = dict(os.environ, MORLU_API_URL=origin, MORLU_EDGE_URL=origin, PELKIN_NODE_HOME=home, QUVO_NO_TRAY="1",
           QUVO_BROWSER_LOG=browser_log)
env.pop("NO_AT_BRIDGE", None)
host = subprocess.Popen([os.path.join(build, "quvo-ai")], env=env, stdout=out, stderr=subprocess.STDOUT)
processes.append(host)


def link_state():
    try:
        return json.load(open(os.path.join(home, "link.json"))).get("state")
    except (OSError, ValueError):
        return None


def linked_devices():
    return [d for d in backend_get("/_control/devices") if d["linked"]]


def node_pid():
    """The pid of the node that runs on this home, or None."""
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            args = open(f"/proc/{entry}/cmdline", "rb").read().split(b"\0")
        except OSError:
            continue
        if b"--home" in args and args[args.index(b"--home") + 1:args.index(b"--home") + 3] == [home.encode(), b"run"]:
            return int(entry)
    return None


# 1. Signed out, the app asks to sign in; the browser's "Sign in" comes back as the "auth" link. Another
# account that reads the link (it passes through `gio open`'s command line) and redeems it at once is
# refused: it lacks the proof key that stayed in the app's page, whose own exchange then works.
press_when_shown("push button", "Sign in with your browser", timeout=90)
link = until(lambda: os.path.exists(browser_log) and re.search(r"pressed allow: 303 (morlu://auth/callback\?\S+)", open(browser_log).read()),
             "the browser's sign-in").group(1)
stolen = dict(urllib.parse.parse_qsl(urllib.parse.urlsplit(link).query))
try:
    urllib.request.urlopen(urllib.request.Request(origin + "/v1/auth/exchange", method="POST", data=json.dumps(
        {"exchange": stolen.get("exchange"), "state": stolen.get("state")}).encode(), headers={"content-type": "application/json"}), timeout=10)
    fail("the link alone was redeemed")
except urllib.error.HTTPError as refused:
    if refused.code != 400 or json.load(refused).get("error") != "exchange_invalid":
        fail(f"the link alone was answered with {refused.code}")
until(lambda: not find("push button", "Sign in with your browser") and find("link", "Settings"), "the signed-in application")
if f"open {origin}/signin?request=" not in open(browser_log).read():
    fail("the browser did not open the backend's sign-in page")

# 2. "Use a code" in the banner: the code with its QR picture and link to the page that approves it.
# The picture on the screen reads back as that link; the link opens in the browser, where the
# person approves the code; the node pairs and links.
until(lambda: shows("Connect this computer to let Quvo work on it"), "the banner's offer to connect")
press_when_shown("push button", "Use a code")
code = until(lambda: re.search(r"Enter this code where you add a computer to Quvo: ([A-Z0-9]{4}-[A-Z0-9]{4})", page_text(main_document())),
             "the pairing code").group(1)
pair_url = f"{origin}/app/devices?pair={code}"
os.makedirs(artefacts, exist_ok=True)
screen = os.path.join(artefacts, "local_path_code.png")
subprocess.run(["import", "-window", "root", screen], check=True)
read = subprocess.run(["zbarimg", "--raw", "-q", screen], capture_output=True, text=True).stdout.strip()
if read != pair_url:
    fail(f"the QR picture reads {read!r}, not {pair_url!r}")
press_when_shown("link", re.escape(pair_url))
until(lambda: f"open {pair_url}" in open(browser_log).read(), "the code's link opened in the browser")
backend_post("/_control/approve", {"code": code})
until(lambda: len(linked_devices()) == 1, "this computer's node linked to the account", timeout=90)
until(lambda: link_state() == "connected", "the node's link record")
# What stays above the page is the notice naming the account that connected it, and no warning.
WARNINGS = r"Connecting this computer|Connect this computer|offline|can’t reach|is stopped|not running|disconnected"
until(lambda: shows("This computer was connected by you@example.com") and not shows(WARNINGS), "the banner's notice and no warning")
subprocess.run(["import", "-window", "root", os.path.join(artefacts, "local_path_signed_in.png")], check=False)
device = backend_get("/_control/devices")[0]

# 3. The devices page lists the account's computers, this one marked.
menu("Go", "Devices")
until(lambda: shows(r"this computer") and shows(r"online"), "this computer listed as online")

# 4. An approval the node asks for is decided in the sheet.
subprocess.run([node_program, "--home", home, "approvals", "add", "Open the terminal"], check=True, capture_output=True)
sheet = until(lambda: next((d for d in documents() if find_in(d, "push button", "Deny")), None), "the approval sheet")


def denied():
    # The sheet may draw its request again as the host's event follows its own call, and a press on the
    # button it replaced is lost: press the Deny shown until the node has the answer.
    if "Denied: Open the terminal" in open(os.path.join(home, "state.json")).read():
        return True
    deny = find_in(sheet, "push button", "Deny")
    if deny:
        safe(lambda: deny.do_action(0), False)
    return False


until(denied, "the approval denied by the node")

# 5. The account revokes the computer: the node ends with its revoked state, and the banner says so.
# The devices page, still open, follows: the computer is removed from the account's list, and only
# connecting it is offered.
pid = node_pid()
backend_post("/_control/revoke", {"deviceId": device["deviceId"]})
until(lambda: os.path.exists(os.path.join(home, "revoked.json")), "revoked.json")
until(lambda: node_pid() is None, "the revoked node to end")
until(lambda: shows("This computer was disconnected from your account"), "the banner's revoked state")
until(lambda: shows(r"removed from your account") and not shows(r"· online") and find("push button", "Connect this computer"),
      "the devices page showing the revoked computer")

# 6. The devices page's "Connect this computer" pairs it anew with the signed-in account (a revoked
# computer is not "already connected"); the node links again, and the list shows it without a reload.
press_when_shown("push button", "Connect this computer")
until(lambda: shows("already connected") and fail("the revoked computer was called already connected") or
      any(d["linked"] and d["deviceId"] != device["deviceId"] for d in backend_get("/_control/devices")),
      "the computer connected again", timeout=90)
until(lambda: not os.path.exists(os.path.join(home, "revoked.json")), "the revocation cleared")
until(lambda: node_pid() is not None and node_pid() != pid, "a new node running")
until(lambda: shows(r"this computer") and shows(r"· online") and shows(r"removed from your account")
      and not find("push button", "Connect this computer"), "the devices page showing this computer connected again")
if shows("already connected"):
    fail("the revoked computer was called already connected")

# 7. Signing out stops the node.
menu("Go", "Settings")
press_when_shown("push button", "Sign out")
until(lambda: find("push button", "Sign in with your browser") or (find("push button", "Sign out") and press(find("push button", "Sign out"))),
      "the sign-in page after signing out")
until(lambda: node_pid() is None, "the node stopped after signing out")
state = json.load(open(os.path.join(home, "state.json")))
if state.get("last_stop", {}).get("reason") != "signed_out":
    fail(f"the node's last stop was not the sign-out: {state.get('last_stop')}")
if not any(r["path"] == "/v1/auth/signout" for r in backend_get("/_control/requests")):
    fail("the service was not told of the sign-out")

stop_all()
print("ok: signed in through the browser, paired through the code's QR link and linked, approval decided, revoked, "
      "connected again with the account, signed out")
