#!/usr/bin/env bash
# How long qel2 takes to end while configurations that are slow to parse are
# at work, and how long an API request waits meanwhile:
#  - saves: SAVES requests (default 8) post a 2 MB configuration each, a
#    valid TOML document of many keys, each holding arrays nested 10 deep,
#    the slowest shape of its size found (1.5 s to save here, one core);
#  - start: one start of a 20 MB configuration of the same shape.
# Each row starts qel2 in a temporary directory pinned to CPUS with taskset,
# begins the work, sends SIGTERM once the parses run (and SIGINT HURRY
# seconds later when given), and prints the time from SIGTERM to the exit
# with its code. The version row times GET /api/version sent while the saves
# parse, without a stop.
# Usage: bench/stop-under-parses.sh [build-dir]
#   env: CPUS (default "0,1"), SERVICE=1 for --service, HURRY (seconds),
#        SAVES, ROWS (default "saves start version"), QEL2 (a binary to use)
set -euo pipefail
build=${1:-}
if [ -z "$build" ]; then
  build=build/bench
  [ -x "$build/src/qel2" ] || build=build/default
fi
qel2=${QEL2:-$(cd "$build" && pwd)/src/qel2}
[ -x "$qel2" ] || { echo "no qel2 binary at $qel2" >&2; exit 1; }
command -v taskset >/dev/null || { echo "taskset is not installed" >&2; exit 1; }

exec python3 - "$qel2" <<'EOF'
import json, os, re, signal, socket, subprocess, sys, tempfile, threading, time

qel2 = sys.argv[1]
cpus = os.environ.get("CPUS", "0,1")
service = os.environ.get("SERVICE") == "1"
hurry = float(os.environ["HURRY"]) if os.environ.get("HURRY") else None
saves = int(os.environ.get("SAVES", "8"))
rows = os.environ.get("ROWS", "saves start version").split()
token = "bench-token-%d" % os.getpid()

def nested(size):
    # Lines of a key each with arrays nested 10 deep, `size` bytes.
    head = 'network_code = "n"\nserver = ["tcp://127.0.0.1:1"]\n'
    lines, total, i = [], len(head), 0
    while total < size:
        line = "x%d=%s%s" % (i, "[" * 10, "]" * 10)
        lines.append(line)
        total += len(line) + 1
        i += 1
    return head + "\n".join(lines) + "\n"

# Under the body limit of 2 MiB with the JSON around it.
SAVE_TEXT = nested(2_000_000)

def launch(work):
    args = ["taskset", "-c", cpus, qel2, "--addr", "127.0.0.1:0", "--token", token]
    if service:
        args.insert(4, "--service")
    out = open(os.path.join(work, "out.txt"), "wb")
    p = subprocess.Popen(args, cwd=work, stdout=out, stderr=subprocess.STDOUT,
                         stdin=subprocess.DEVNULL)
    for _ in range(500):
        # The service mode writes the log file only.
        for log in ("out.txt", "logs/qel2-web.log"):
            try:
                text = open(os.path.join(work, log), "rb").read()
            except OSError:
                continue
            m = re.search(rb"Listening on http://127\.0\.0\.1:(\d+)", text)
            if m:
                return p, int(m.group(1))
        time.sleep(0.02)
    p.kill()
    raise SystemExit("qel2 did not start")

def request(port, method, target, body=None, timeout=120):
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    head = "%s %s HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer %s\r\n" % (method, target, token)
    data = b""
    if body is not None:
        data = body.encode()
        head += "Content-Type: application/json\r\nContent-Length: %d\r\n" % len(data)
    s.sendall((head + "Connection: close\r\n\r\n").encode() + data)
    return s

def answer(s):
    got = b""
    try:
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            got += chunk
    except OSError:
        pass
    s.close()
    return got

def cpu_seconds(pid):
    fields = open("/proc/%d/stat" % pid).read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

def wait_parsing(p, seconds):
    # The parses run once the process has used this much CPU since.
    start = cpu_seconds(p.pid)
    while cpu_seconds(p.pid) - start < seconds:
        time.sleep(0.01)

def begin_saves(port):
    conns = []
    for i in range(saves):
        body = json.dumps({"file_name": "big%d.toml" % i, "config": SAVE_TEXT})
        conns.append(request(port, "POST", "/api/config", body))
    return conns

def stop_and_time(p):
    t0 = time.monotonic()
    p.send_signal(signal.SIGTERM)
    if hurry is not None:
        time.sleep(hurry)
        if p.poll() is None:
            p.send_signal(signal.SIGINT)
    try:
        code = p.wait(timeout=120)
    except subprocess.TimeoutExpired:
        p.kill()
        code = "killed"
    return time.monotonic() - t0, code

def label(what):
    mode = "service" if service else "console"
    second = "; SIGINT at +%.1f s" % hurry if hurry is not None else ""
    return "%s, cpus %s, %s%s" % (what, cpus, mode, second)

for row in rows:
    with tempfile.TemporaryDirectory() as work:
        os.makedirs(os.path.join(work, "qel_config"))
        if row == "start":
            with open(os.path.join(work, "qel_config", "huge.toml"), "w") as f:
                f.write(nested(20_000_000))
        p, port = launch(work)
        if row == "saves":
            conns = begin_saves(port)
            wait_parsing(p, 0.3)
            took, code = stop_and_time(p)
            print("%s: exit %.2f s after SIGTERM, code %s" % (label("%d saves" % saves), took, code))
        elif row == "start":
            answer(request(port, "POST", "/api/start", json.dumps({"file_name": "huge.toml"})))
            wait_parsing(p, 0.3)
            took, code = stop_and_time(p)
            print("%s: exit %.2f s after SIGTERM, code %s" % (label("start of 20 MB"), took, code))
        elif row == "version":
            conns = begin_saves(port)
            wait_parsing(p, 0.3)
            # One request every 20 ms for as long as the saves go on.
            times, unanswered = [], 0
            for c in conns:
                c.setblocking(False)
            while any(c.fileno() >= 0 for c in conns) and len(times) < 1000:
                time.sleep(0.02)
                t0 = time.monotonic()
                reply = answer(request(port, "GET", "/api/version"))
                times.append(time.monotonic() - t0)
                unanswered += not reply.startswith(b"HTTP/1.1 200")
                for c in conns:
                    try:
                        if c.fileno() >= 0 and c.recv(65536, socket.MSG_PEEK):
                            c.close()
                    except BlockingIOError:
                        pass
                    except OSError:
                        c.close()
            times.sort()
            print("%s: GET /api/version answered in %.3f s at most, %.3f s median (%d requests%s)" %
                  (label("%d saves parsing" % saves), times[-1], times[len(times) // 2],
                   len(times), ", %d unanswered" % unanswered if unanswered else ""))
            p.send_signal(signal.SIGINT)
            p.send_signal(signal.SIGINT)
            try:
                p.wait(timeout=120)
            except subprocess.TimeoutExpired:
                p.kill()
EOF
