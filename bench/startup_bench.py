#!/usr/bin/env python3
"""Start-up time and idle memory of the host against the minimal WebKitGTK program.

Both programs show the same small embedded page whose first script reports to this harness over
loopback. Prints, for each, the median time from exec to that report over several runs, and the
resident memory of the program and of its web process after 3 s idle, then the ratios.
Usage: bench/startup_bench.py BUILD_DIR [RUNS]
"""
import os, shutil, signal, socket, statistics, subprocess, sys, tempfile, time

PORT = 47913


def start_display():
    r, w = os.pipe()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-screen", "0", "1280x900x24", "-nolisten", "tcp"],
                            pass_fds=(w,), stderr=subprocess.DEVNULL)
    os.close(w)
    number = b""
    while not number.endswith(b"\n"):
        number += os.read(r, 16)
    os.close(r)
    return xvfb, ":" + number.decode().strip()


def descendants(pid):
    children = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    ppid = int(f.read().rsplit(")", 1)[1].split()[1])
                children.setdefault(ppid, []).append(int(entry))
            except (OSError, ValueError, IndexError):
                pass
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        for c in children.get(p, []):
            out.append(c)
            todo.append(c)
    return out


def rss_kib(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def name_of(pid):
    try:
        with open(f"/proc/{pid}/comm") as f:
            return f.read().strip()
    except OSError:
        return "?"


def isolated_env(root, display, **extra):
    """The program's environment for one run: its own folders below root, this display, no session bus."""
    env = dict(os.environ)
    for key in ("DBUS_SESSION_BUS_ADDRESS", "WAYLAND_DISPLAY"):
        env.pop(key, None)
    env.update(HOME=f"{root}/home", XDG_DATA_HOME=f"{root}/data", XDG_CONFIG_HOME=f"{root}/config",
               XDG_CACHE_HOME=f"{root}/cache", XDG_RUNTIME_DIR=f"{root}/run", DISPLAY=display,
               NO_AT_BRIDGE="1", LIBGL_ALWAYS_SOFTWARE="1", QUVO_NO_TRAY="1", GDK_BACKEND="x11", **extra)
    for d in ("home", "data", "config", "cache", "run"):
        os.makedirs(f"{root}/{d}", mode=0o700)
    return env


def run_once(program, display, listener, measure_memory):
    root = tempfile.mkdtemp(prefix="quvo-bench-")
    env = isolated_env(root, display)
    start = time.monotonic()
    proc = subprocess.Popen([program], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            start_new_session=True)
    listener.settimeout(60)
    try:
        conn, _ = listener.accept()
        elapsed = time.monotonic() - start
        conn.recv(4096)
        conn.sendall(b"HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n")
        conn.close()
    except socket.timeout:
        elapsed = float("nan")
    # The host's page then calls window_ready through the bridge and reports once it resolved.
    ready = None
    if "__bridge__" in program_flags.get(program, ()):
        try:
            conn, _ = listener.accept()
            ready = time.monotonic() - start
            conn.recv(4096)
            conn.sendall(b"HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n")
            conn.close()
        except socket.timeout:
            ready = float("nan")
    memory = None
    if measure_memory:
        time.sleep(3)
        host = rss_kib(proc.pid)
        web = sum(rss_kib(p) for p in descendants(proc.pid) if name_of(p).startswith("WebKitWebProc"))
        memory = (host, web)
    pids = descendants(proc.pid)
    try:
        os.killpg(proc.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    for p in pids:
        try:
            os.kill(p, signal.SIGKILL)
        except ProcessLookupError:
            pass
    proc.wait()
    shutil.rmtree(root, ignore_errors=True)
    return elapsed, memory, ready


program_flags = {}


def summary(figure, value, baseline, ratio, goal):
    """One headline figure in the form bench/run collects into its summary table."""
    print(f"summary | {figure} | {value} | {baseline} | {ratio:.2f}x | {goal}", flush=True)


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build"
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 7
    programs = {"minimal": f"{build}/bench/minimal_webkit", "host": f"{build}/bench/quvo-ai-bench"}
    program_flags[programs["host"]] = ("__bridge__",)
    ready_times = []
    xvfb, display = start_display()
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", PORT))
    listener.listen(4)
    times = {k: [] for k in programs}
    memory = {}
    try:
        run_once(programs["minimal"], display, listener, False)  # warm the page cache
        for i in range(runs):
            for key, program in (programs.items() if i % 2 == 0 else reversed(programs.items())):
                elapsed, mem, ready = run_once(program, display, listener, i == 0)
                times[key].append(elapsed)
                if ready is not None:
                    ready_times.append(ready)
                if mem:
                    memory[key] = mem
    finally:
        xvfb.terminate()
    print(f"start-up to first script, median of {runs} runs:")
    for key in programs:
        print(f"  {key:8s} {statistics.median(times[key]) * 1000:8.1f} ms   (runs: "
              + ", ".join(f"{t * 1000:.0f}" for t in times[key]) + ")")
    ratio = statistics.median(times["host"]) / statistics.median(times["minimal"])
    print(f"  ratio host/minimal: {ratio:.3f}  (goal: within 1.15)")
    ready_ms = statistics.median(ready_times) * 1000
    print(f"start-up to the main page's first window_ready (host), median of {runs} runs: {ready_ms:.1f} ms")
    print(f"  ratio against the minimal program's first script: {ready_ms / (statistics.median(times['minimal']) * 1000):.3f}")
    print("resident memory after 3 s idle:")
    for key in programs:
        host, web = memory.get(key, (0, 0))
        print(f"  {key:8s} program {host / 1024:7.1f} MB   web process {web / 1024:7.1f} MB")
    dh = (memory["host"][0] - memory["minimal"][0]) / 1024
    dw = (memory["host"][1] - memory["minimal"][1]) / 1024
    print(f"  host - minimal: program {dh:+.1f} MB, web process {dw:+.1f} MB  (goal: within 15 MB)")
    host_ms, minimal_ms = statistics.median(times["host"]) * 1000, statistics.median(times["minimal"]) * 1000
    summary("start-up to first script, median", f"{host_ms:.0f} ms", f"minimal WebKitGTK {minimal_ms:.0f} ms",
            host_ms / minimal_ms, "<= 1.15x")
    summary("start-up to first window_ready, median", f"{ready_ms:.0f} ms", f"minimal WebKitGTK {minimal_ms:.0f} ms",
            ready_ms / minimal_ms, "-")
    host_mb, minimal_mb = sum(memory["host"]) / 1024, sum(memory["minimal"]) / 1024
    summary("resident memory after 3 s idle, program + web process", f"{host_mb:.1f} MB",
            f"minimal WebKitGTK {minimal_mb:.1f} MB", host_mb / minimal_mb, "<= +15 MB")


if __name__ == "__main__":
    main()
