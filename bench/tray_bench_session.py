"""The tray's cost and delay, on the real program with a running node.

Runs under tests/run_isolated --gui (see tray_bench.sh): its own HOME with a paired node home, its own
display, and a private session bus on which this script is the desktop's StatusNotifier watcher and
notification server.
1. Idle CPU: `quvo-ai` (main window shown, node running) over IDLE_SECONDS, once with QUVO_NO_TRAY=1
   (the baseline) and once with its tray item registered. CPU time of the host process, every thread,
   as a share of one core. Goal: under 0.5 %.
2. Snapshot change to the exported menu: ROUNDS times, at a random point of the poll period, an approval
   added with `quvo-node approvals add` (the tray's state becomes "needs approval") and then resolved
   over the node's local API (it goes back); each time, from the start of the request that stores the
   change (so the figure is an upper bound) to the item's exported dbusmenu layout showing the new
   status line. Goal: within one poll period (700 ms).

Usage: tray_bench_session.py BUILD_DIR [IDLE_SECONDS] [ROUNDS]
"""
import http.server
import json
import os
import random
import signal
import socket
import statistics
import subprocess
import sys
import threading
import time

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "fixtures"))
import status_notifier as sn  # noqa: E402

POLL_PERIOD_MS = 700
SETTLE_S = 5
WAITING = "Quvo is waiting for your approval"
READY = "This computer is ready for Quvo"

build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build")
idle_seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 60
rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 20
root = os.environ["QUVO_TEST_ROOT"]
node_home = os.path.join(os.environ["HOME"], ".pelkin-node")
node_program = os.path.join(build, "quvo-node")
host_out = os.path.join(root, "host.out")
context = GLib.MainContext.default()
hosts = []  # every host started, ended on failure too


class NotificationServer(dbus.service.Object):
    """Takes the approval notifications as a desktop would, so none waits for a missing server."""
    IFACE = "org.freedesktop.Notifications"

    def __init__(self, bus):
        self.name = dbus.service.BusName(self.IFACE, bus)
        self.last = 0
        super().__init__(bus, "/org/freedesktop/Notifications")

    @dbus.service.method(IFACE, in_signature="susssasa{sv}i", out_signature="u")
    def Notify(self, app, replaces, icon, summary, body, actions, hints, timeout):
        self.last += 1
        return self.last

    @dbus.service.method(IFACE, in_signature="u")
    def CloseNotification(self, ident):
        pass

    @dbus.service.method(IFACE, out_signature="as")
    def GetCapabilities(self):
        return ["body", "actions"]

    @dbus.service.method(IFACE, out_signature="ssss")
    def GetServerInformation(self):
        return ("bench", "quvo", "1", "1.2")


def fail(message):
    for host in hosts:
        if host.poll() is None:
            host.kill()
            host.wait()
    print("tray_bench: " + message, file=sys.stderr)
    if os.path.exists(host_out):
        print("--- host output (last lines)", file=sys.stderr)
        with open(host_out, errors="replace") as f:
            print("".join(f.readlines()[-40:]), file=sys.stderr)
    sys.exit(1)


def pump(seconds):
    """Serves the bus (watcher, notifications) for `seconds`."""
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        while context.iteration(False):
            pass
        time.sleep(min(0.005, max(0, end - time.monotonic())))


def until(done, what, timeout=30):
    end = time.monotonic() + timeout
    while not done():
        if time.monotonic() > end:
            fail("timed out waiting for " + what)
        pump(0.005)


def node_call(op, **params):
    """One request over the node's local API, as the host sends it."""
    with open(os.path.join(node_home, "control.token")) as f:
        token = f.read().strip()
    with socket.socket(socket.AF_UNIX) as s:
        s.settimeout(5)
        s.connect(os.path.join(node_home, "node.sock"))
        s.sendall((json.dumps({**params, "op": op, "id": 1, "token": token}) + "\n").encode())
        answer = b""
        while not answer.endswith(b"\n"):
            chunk = s.recv(65536)
            if not chunk:
                break
            answer += chunk
    answer = json.loads(answer)
    if not answer.get("ok"):
        fail(op + " failed: " + json.dumps(answer))
    return answer.get("result")


def node_up():
    try:
        return node_call("ping") is not None
    except (OSError, ValueError):
        return False


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def start_host(tray):
    env = dict(os.environ, QUVO_NODE_BIN=node_program)
    if not tray:
        env["QUVO_NO_TRAY"] = "1"
    with open(host_out, "ab") as out:
        hosts.append(subprocess.Popen([os.path.join(build, "quvo-ai")], env=env, stdout=out, stderr=subprocess.STDOUT))
    return hosts[-1]


def stop_host(host):
    if host.poll() is None:
        host.send_signal(signal.SIGTERM)
    try:
        host.wait(timeout=20)
    except subprocess.TimeoutExpired:
        host.kill()
        host.wait()
    # The node ends with its parent; the next start must not find the old one's socket answering.
    until(lambda: not node_up(), "the node to end")


def idle_cpu(host):
    """The host's CPU over idle_seconds, in % of one core, once it has settled with the node running."""
    until(node_up, "the node to answer")
    pump(SETTLE_S)
    before, start = cpu_seconds(host.pid), time.monotonic()
    pump(idle_seconds)
    return 100 * (cpu_seconds(host.pid) - before) / (time.monotonic() - start)


def status_line(menu_iface):
    _, layout = menu_iface.GetLayout(0, -1, dbus.Array([], signature="s"))
    return str(layout[2][0][1].get("label", "")) if layout[2] else ""


def time_to_menu(menu_iface, change, expected):
    """Milliseconds from the start of `change`, which stores a snapshot change in the node, to the menu
    showing it; and the milliseconds `change` itself took."""
    start = time.monotonic()
    change()
    request = time.monotonic() - start
    while status_line(menu_iface) != expected:
        if time.monotonic() - start > 10:
            fail("the menu never showed " + repr(expected))
        pump(0.002)
    return (time.monotonic() - start) * 1000, request * 1000


def add_approval():
    subprocess.run([node_program, "--home", node_home, "approvals", "add", "Open the editor"], check=True,
                   stdout=subprocess.DEVNULL)


def resolve_approvals():
    for approval in node_call("approvals.list"):
        node_call("approvals.resolve", approval_id=approval["id"], allow=False, nonce=approval.get("nonce", ""))


class Edge(http.server.BaseHTTPRequestHandler):
    """The service's link address, on this computer: it holds each link request for the wait it asks
    and then answers that the link holds, so the node stays linked as it would be to the service."""

    def do_POST(self):
        body = json.loads(self.rfile.read(int(self.headers.get("content-length", "0"))) or b"{}")
        if edge_closed.wait(min(int(body.get("wait", 0)), 25)):
            return
        answer = b"{}"
        try:
            self.send_response(200)
            self.send_header("content-type", "application/json")
            self.send_header("content-length", str(len(answer)))
            self.end_headers()
            self.wfile.write(answer)
        except (BrokenPipeError, ConnectionResetError):
            pass  # the node that asked has ended

    def log_message(self, *args):
        pass


edge_closed = threading.Event()


def start_edge():
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Edge)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def main():
    os.makedirs(node_home, mode=0o700, exist_ok=True)
    edge = start_edge()
    with open(os.path.join(node_home, "paired.json"), "w") as f:
        json.dump({"deviceId": "bench", "name": "Bench"}, f)
    # Credentials and a link address, so the node links as a connected computer's does; the API
    # address stays the one the app expects.
    with open(os.path.join(node_home, "tokens.json"), "w") as f:
        json.dump({"deviceId": "bench", "token": "bench-token"}, f)
    with open(os.path.join(node_home, "config.json"), "w") as f:
        json.dump({"api_url": "https://api.morlu.ai", "edge_url": f"http://127.0.0.1:{edge.server_port}"}, f)
    # Signed in as the web client keeps it, else the client stops the node.
    subprocess.run([os.path.join(os.path.dirname(__file__), "..", "tests", "support", "sign_in")], check=True,
                   stdout=subprocess.DEVNULL)
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    watcher = sn.Watcher(bus)
    notifications = NotificationServer(bus)  # noqa: F841 (it serves while it lives)
    load = os.getloadavg()

    host = start_host(tray=False)
    bare = idle_cpu(host)
    stop_host(host)

    host = start_host(tray=True)
    until(lambda: watcher.items, "the tray item to register")
    item = watcher.items[-1]
    menu_iface = dbus.Interface(bus.get_object(item[0], sn.item_property(bus, item, "Menu")), sn.MENU)
    with_tray = idle_cpu(host)

    shuffle = random.Random(13)
    until(lambda: status_line(menu_iface) == READY, "the tray to show the running node")
    delays, requests = [], []
    for _ in range(rounds):
        for change, expected in ((add_approval, WAITING), (resolve_approvals, READY)):
            pump(shuffle.uniform(0, POLL_PERIOD_MS / 1000))
            delay, request = time_to_menu(menu_iface, change, expected)
            delays.append(delay)
            requests.append(request)
    sn.click(bus, item, "Quit Quvo AI")
    stop_host(host)

    print(f"machine load at the start (1, 5, 15 min): {load[0]:.2f} {load[1]:.2f} {load[2]:.2f} on {os.cpu_count()} cores")
    print(f"idle CPU of quvo-ai over {idle_seconds:.0f} s, main window shown, node running (goal: under 0.5 %):")
    print(f"  without a tray (QUVO_NO_TRAY=1): {bare:.3f} % of one core")
    print(f"  with the tray item registered:   {with_tray:.3f} % of one core   ({with_tray / bare:.2f}x)")
    delays.sort()
    print(f"snapshot change requested of the node to the exported tray menu showing it, {len(delays)} changes:")
    print(f"  median {statistics.median(delays):.0f} ms, 90th percentile {delays[int(len(delays) * 0.9) - 1]:.0f} ms, "
          f"worst {delays[-1]:.0f} ms   (poll period {POLL_PERIOD_MS} ms)")
    print(f"  the request storing the change (it lands somewhere within it): median {statistics.median(requests):.0f} ms, "
          f"worst {max(requests):.0f} ms; {sum(d > POLL_PERIOD_MS for d in delays)} changes took over one period")
    print(f"summary | idle CPU with the tray, {idle_seconds:.0f} s | {with_tray:.3f} % of a core | "
          f"no tray (QUVO_NO_TRAY=1) {bare:.3f} % | {with_tray / bare:.2f}x | < 0.5 %")
    print(f"summary | snapshot change to exported tray menu, worst of {len(delays)} | {delays[-1]:.0f} ms | "
          f"poll period {POLL_PERIOD_MS} ms | {delays[-1] / POLL_PERIOD_MS:.2f}x | <= 1.00x", flush=True)


if __name__ == "__main__":
    main()
