#!/usr/bin/python3
# Time from launching the desktop program to a page whose switch is laid out and whose interface
# font is loaded, under a private X server and session bus. Needs a program built with the test
# hook (a test build: OVELIN_TEST_BUILD=ON), which it asks through its socket; run it inside
# `unshare --net --mount` (bench/startup.sh does). Prints one line per launch and the median.
# OVELIN_BENCH_LAUNCHES sets the number of launches (5); OVELIN_BENCH_LOG names a file that
# collects the program's output. cpu_s is the processor time the program and the processes it
# started (web and network processes, sandbox) had used when ready; load is the machine's load
# average, since a busy machine stretches the wall-clock figure.
import json
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

PROGRAM = sys.argv[1]
LAUNCHES = int(os.environ.get("OVELIN_BENCH_LAUNCHES", "5"))
LIMIT = 30.0  # seconds a launch may take before it counts as failed
LOG = os.environ.get("OVELIN_BENCH_LOG", "")  # where the program's output goes, if anywhere

# Ready: the page of our origin, parsed and laid out, the switch with a size, and the interface
# font's faces the first screen uses loaded (its Latin face; the Latin-extended one is needed only
# by names further down the list); answered one frame later with the wall clock, which is the
# clock this script reads too.
READY = (
    "if (!location.href.startsWith('ovelin://') || document.readyState === 'loading') return 0;"
    "const t = document.getElementById('toggle');"
    "if (!t || t.getBoundingClientRect().width === 0) return 0;"
    "if (!document.fonts.check('600 24px \"Ovelin Sans\"', document.getElementById('state').textContent)) return 0;"
    "if (![...document.fonts].some((f) => f.family.includes('Ovelin Sans') && f.status === 'loaded')) return 0;"
    "await new Promise(requestAnimationFrame);"
    "return Date.now();"
)


def start_desktop(tmp):
    r, w = os.pipe()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-nolisten", "tcp", "-screen", "0", "1280x800x24"],
                            pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(w)
    display = b""
    while not display.endswith(b"\n"):
        chunk = os.read(r, 16)
        if not chunk:
            break
        display += chunk
    os.close(r)
    bus_path = os.path.join(tmp, "bus")
    bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--address=unix:path=" + bus_path],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    for _ in range(500):
        if os.path.exists(bus_path):
            break
        time.sleep(0.01)
    run = os.path.join(tmp, "run")
    os.makedirs(run, mode=0o700, exist_ok=True)
    env = dict(os.environ)
    env.update({
        "DISPLAY": ":" + display.decode().strip(),
        "DBUS_SESSION_BUS_ADDRESS": "unix:path=" + bus_path,
        "XDG_RUNTIME_DIR": run,
        "XDG_DATA_HOME": os.path.join(tmp, "data"),
        "XDG_CONFIG_HOME": os.path.join(tmp, "config"),
        "HOME": os.path.join(tmp, "home"),
        "LANG": "C.UTF-8",
        "OVELIN_TEST_SOCKET": os.path.join(tmp, "hook"),
    })
    return xvfb, bus, env


def ask(sock, line):
    sock.sendall(line.encode() + b"\n")
    data = b""
    while not data.endswith(b"\n"):
        chunk = sock.recv(65536)
        if not chunk:
            raise ConnectionError("the program closed its test socket")
        data += chunk
    return json.loads(data)


def tree_cpu(root):
    """CPU seconds (user + system) used so far by a process and all its descendants."""
    tick = os.sysconf("SC_CLK_TCK")
    parent, cpu = {}, {}
    for d in os.listdir("/proc"):
        if not d.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % d) as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        parent[int(d)] = int(fields[1])
        cpu[int(d)] = (int(fields[11]) + int(fields[12])) / tick
    total = 0.0
    for pid in cpu:
        p = pid
        while p > 1 and p != root:
            p = parent.get(p, 0)
        if p == root:
            total += cpu[pid]
    return total


def launch(env):
    hook = env["OVELIN_TEST_SOCKET"]
    if os.path.exists(hook):
        os.unlink(hook)
    log = open(LOG, "a") if LOG else subprocess.DEVNULL
    t0 = time.time()
    if LOG:
        log.write("launch at %.3f\n" % t0)
        log.flush()
    proc = subprocess.Popen([PROGRAM], env=env, stdout=log, stderr=log)
    if LOG:
        log.close()
    try:
        sock = None
        while sock is None:
            if time.time() - t0 > LIMIT or proc.poll() is not None:
                return None
            try:
                s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                s.connect(hook)
                sock = s
            except OSError:
                s.close()
                time.sleep(0.003)
        with sock:
            while time.time() - t0 < LIMIT:
                answer = ask(sock, "eval " + READY)
                ready = answer.get("value")
                if isinstance(ready, (int, float)) and ready > 0:
                    return ready / 1000.0 - t0, tree_cpu(proc.pid)
                time.sleep(0.003)
        return None
    finally:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def main():
    tmp = tempfile.mkdtemp(prefix="ovelin-startup-")
    xvfb = bus = None
    try:
        xvfb, bus, env = start_desktop(tmp)
        warm = launch(env)  # first run: writes the menu entry and the web view's data folder
        print("startup warm-up_s=%s" % ("failed" if warm is None else "%.3f" % warm[0]))
        times, cpus = [], []
        for i in range(LAUNCHES):
            r = launch(env)
            if r is None:
                print("startup launch=%d ready_s=failed" % (i + 1))
                continue
            print("startup launch=%d ready_s=%.3f cpu_s=%.3f" % (i + 1, r[0], r[1]))
            times.append(r[0])
            cpus.append(r[1])
        if times:
            print("startup launches=%d median_s=%.3f min_s=%.3f max_s=%.3f median_cpu_s=%.3f load=%.1f"
                  % (len(times), statistics.median(times), min(times), max(times), statistics.median(cpus),
                     os.getloadavg()[0]))
        return 0 if len(times) == LAUNCHES else 1
    finally:
        for p in (bus, xvfb):
            if p is not None:
                p.terminate()
                p.wait()
        shutil.rmtree(tmp, ignore_errors=True)


sys.exit(main())
