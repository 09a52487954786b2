#!/usr/bin/env python3
"""The real web client: start-up to its first application frame, and its size in the program.

Start-up: from exec to the main page's first rendered application frame (the page has had app_info,
its subscriptions, window_ready, the tokens item and the online probe, which this harness answers as
the service's backend on loopback), in one run beside two floors: the minimal WebKitGTK program's
first script, and the same client in the minimal program (its bare scheme handler, and a stand-in
bridge that answers every call at once), which takes the host's cost out and leaves the client's. The
plain modules of dist/ in the host are measured too, against the client as it ships (one module).
Size: the compressed table of dist/ that the host carries, beside the files of dist/.
Usage: bench/webclient_bench.py BUILD_DIR [RUNS]
"""
import os, shutil, signal, socket, statistics, subprocess, sys, tempfile, time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from startup_bench import PORT, descendants, isolated_env, start_display, summary  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def answer(conn, status="204 No Content", body=b""):
    head = f"HTTP/1.1 {status}\r\nContent-Length: {len(body)}\r\nContent-Type: application/json\r\nConnection: close\r\n\r\n"
    conn.sendall(head.encode() + body)
    conn.close()


BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig><type>session</type><listen>unix:dir={dir}</listen><auth>EXTERNAL</auth>
<policy context="default"><allow send_destination="*"/><allow eavesdrop="true"/><allow own="*"/></policy></busconfig>
"""


def start_bus(folder):
    """A session bus that starts no services: the secret store answers at once from its fallback file,
    as on a desktop without a Secret Service, instead of waiting for a bus to be launched."""
    with open(f"{folder}/bus.conf", "w") as f:
        f.write(BUS_CONFIG.format(dir=folder))
    out = subprocess.run(["dbus-daemon", f"--config-file={folder}/bus.conf", "--fork", "--print-address=1", "--print-pid=1"],
                         capture_output=True, text=True, check=True).stdout.split()
    return out[0], int(out[1])


def run_once(program, display, listener, marker, bus):
    """Seconds from exec to the first request for `marker`; backend requests are answered meanwhile."""
    root = tempfile.mkdtemp(prefix="quvo-bench-")
    backend = f"http://127.0.0.1:{PORT}"
    env = isolated_env(root, display, MORLU_API_URL=backend, MORLU_EDGE_URL=backend, DBUS_SESSION_BUS_ADDRESS=bus)
    start = time.monotonic()
    proc = subprocess.Popen([program], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            start_new_session=True)
    listener.settimeout(60)
    elapsed = float("nan")
    try:
        while True:
            conn, _ = listener.accept()
            request = conn.recv(4096).decode(errors="replace")
            path = request.split(" ", 2)[1] if request.count(" ") >= 2 else ""
            if path == marker:
                elapsed = time.monotonic() - start
                answer(conn)
                break
            answer(conn, "200 OK", b"{}")
    except socket.timeout:
        pass
    pids = descendants(proc.pid)
    for kill in [lambda: os.killpg(proc.pid, signal.SIGKILL)] + [lambda p=p: os.kill(p, signal.SIGKILL) for p in pids]:
        try:
            kill()
        except ProcessLookupError:
            pass
    proc.wait()
    shutil.rmtree(root, ignore_errors=True)
    return elapsed


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build"
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 7
    programs = {"minimal": (f"{build}/bench/minimal_webkit", "/ready"),
                "client-min": (f"{build}/bench/minimal_webkit_client", "/app-frame"),
                "client": (f"{build}/bench/quvo-ai-client-bench", "/app-frame"),
                "plain": (f"{build}/bench/quvo-ai-plain-client-bench", "/app-frame")}
    xvfb, display = start_display()
    bus_dir = tempfile.mkdtemp(prefix="quvo-bench-bus-")
    bus, bus_pid = start_bus(bus_dir)
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", PORT))
    listener.listen(8)
    times = {k: [] for k in programs}
    try:
        run_once(programs["minimal"][0], display, listener, "/ready", bus)  # warm the page cache
        for i in range(runs):
            order = list(programs.items())
            order = order[i % len(order):] + order[:i % len(order)]  # each program leads in turn
            for key, (program, marker) in order:
                times[key].append(run_once(program, display, listener, marker, bus))
    finally:
        xvfb.terminate()
        listener.close()
        os.kill(bus_pid, signal.SIGTERM)
        shutil.rmtree(bus_dir, ignore_errors=True)
    print(f"exec to first frame, median of {runs} runs (client-min: the client in the minimal program;"
          " plain: dist/'s plain modules in the host):")
    for key in programs:
        print(f"  {key:10s} {statistics.median(times[key]) * 1000:8.1f} ms   (runs: "
              + ", ".join(f"{t * 1000:.0f}" for t in times[key]) + ")")
    client_ms, floor_ms, minimal_ms, plain_ms = (statistics.median(times[k]) * 1000
                                                 for k in ("client", "client-min", "minimal", "plain"))
    summary("exec to the real client's first app frame, median", f"{client_ms:.0f} ms",
            f"minimal WebKitGTK first script {minimal_ms:.0f} ms", client_ms / minimal_ms, "<= 1.40x")
    summary("the same, against the client in the minimal program", f"{client_ms:.0f} ms",
            f"client in minimal WebKitGTK {floor_ms:.0f} ms", client_ms / floor_ms, "<= 1.10x")
    summary("the client as it ships (one module), against dist/'s plain modules", f"{client_ms:.0f} ms",
            f"plain modules {plain_ms:.0f} ms", client_ms / plain_ms, "< 1.00x")

    blob = os.path.join(build, "generated", "quvo_generated_assets", "web_client_blob.bin")
    compressed = os.path.getsize(blob) / 1024
    files = sum(os.path.getsize(os.path.join(d, f)) for d, _, fs in os.walk(os.path.join(ROOT, "dist")) for f in fs) / 1024
    print(f"dist/: {files:.1f} KB in files, {compressed:.1f} KB compressed in the program")
    summary("web client compressed in the program", f"{compressed:.1f} KB", f"dist/ files {files:.1f} KB",
            compressed / files, "< 150 KB")


if __name__ == "__main__":
    main()
