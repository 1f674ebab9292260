#!/usr/bin/env bash
# An agent that keeps being denied, against the real daemon: 20,000 connects of one live session
# (a child of this script that the kernel test feed calls "claude") to distinct addresses, then a
# marker event, written to the feed at once; timed from the first byte written to the marker
# reaching a socket subscriber. Each round runs the denied flood ("blocked":1) and the allowed one
# ("blocked":0) on fresh daemons, back to back, the order alternating. Prints per round both
# times, denied as a share of the allowed rate, how long after the feed took its last line the
# marker came, the session document's size and its pending escalations, and the daemon's peak RSS.
#
# Usage: bench/denied_flood_daemon.sh BUILD_DIR [ROUNDS]
# BASELINE_DAEMON=/path/to/another/halvorin-daemon runs the same rounds against that binary too
# (an older build, for a before/after figure in the same run).
set -euo pipefail

BUILD=${1:?usage: denied_flood_daemon.sh BUILD_DIR [ROUNDS]}
ROUNDS=${2:-3}
BIN="$BUILD/bin/halvorin-daemon"
[ -x "$BIN" ] || { echo "denied_flood_daemon: skipped, $BIN is not built"; exit 0; }
command -v python3 > /dev/null || { echo "denied_flood_daemon: skipped, python3 is not installed"; exit 0; }

python3 - "$BIN" "$ROUNDS" "${BASELINE_DAEMON:-}" <<'PY'
import http.client, json, os, shutil, socket, subprocess, sys, tempfile, time

DENIALS = 20000

def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port

def run(binary, blocked):
    tmp = tempfile.mkdtemp(prefix="hv-flood-daemon-")
    agent = None
    daemon = None
    try:
        root = os.path.join(tmp, "root")
        os.makedirs(root)
        os.makedirs(os.path.join(tmp, "home"))
        os.symlink("/proc", os.path.join(root, "proc"))
        port = free_port()
        sock = os.path.join(tmp, "d.sock")
        with open(os.path.join(tmp, "daemon.toml"), "w") as f:
            f.write('[daemon]\nsocket_path = "%s"\n\n[http_api]\nbind = "127.0.0.1:%d"\n' % (sock, port))
        env = {"PATH": "/usr/bin:/bin", "TMPDIR": tmp, "HOME": os.path.join(tmp, "home"),
               "HALVORIN_TEST_ROOT": root, "HALVORIN_CONFIG": os.path.join(tmp, "daemon.toml"),
               "HALVORIN_TEST_PROC_SCAN_MS": "0"}
        log = open(os.path.join(tmp, "daemon.log"), "w")
        daemon = subprocess.Popen([binary], env=env, stdout=log, stderr=subprocess.STDOUT)
        feed = os.path.join(root, "kernel-feed.sock")
        token = None
        for _ in range(600):
            for p in (os.path.join(root, "var/lib/halvorin/api-token"),
                      os.path.join(tmp, "home/.config/halvorin/api-token")):
                if os.path.exists(p) and os.path.getsize(p) > 0:
                    token = open(p).read().strip()
            if token and os.path.exists(feed) and os.path.exists(sock):
                break
            time.sleep(0.05)
        else:
            sys.exit("daemon did not start; see " + tmp + "/daemon.log")
        agent = subprocess.Popen(["sleep", "600"])
        pid = agent.pid
        sub = socket.socket(socket.AF_UNIX)
        sub.connect(sock)
        sub.sendall(b'{"type":"subscribe"}\n')
        lines = []
        for i in range(DENIALS):
            ip = "10.%d.%d.%d" % ((i >> 16) & 255, (i >> 8) & 255, i & 255)
            lines.append('{"process":"claude","pid":%d,"event_type":20,"dest_ip":"%s","dest_port":443,'
                         '"uid":1000,"blocked":%d}\n' % (pid, ip, blocked))
        lines.append('{"process":"claude","pid":%d,"event_type":1,"path":"/tmp/flood-marker","uid":1000,'
                     '"blocked":0}\n' % pid)
        data = "".join(lines).encode()
        marker = b'"target":"/tmp/flood-marker"'
        f = socket.socket(socket.AF_UNIX)
        f.connect(feed)
        t0 = time.monotonic()
        f.sendall(data)
        f.shutdown(socket.SHUT_WR)
        sent = time.monotonic()
        buf = b""
        sub.settimeout(120)
        while marker not in buf:
            chunk = sub.recv(1 << 20)
            if not chunk:
                sys.exit("subscriber closed; see " + tmp + "/daemon.log")
            buf = buf[-4096:] + chunk
        got = time.monotonic()
        f.close()
        sub.close()
        c = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
        c.request("GET", "/api/v1/sessions/auto-claude-%d" % pid, headers={"Authorization": "Bearer " + token})
        body = c.getresponse().read()
        doc = json.loads(body)
        pending = sum(1 for e in doc.get("escalations", []) if e.get("approved") is None)
        hwm = 0
        with open("/proc/%d/status" % daemon.pid) as st:
            for line in st:
                if line.startswith("VmHWM:"):
                    hwm = int(line.split()[1])
        return got - t0, got - sent, len(body), pending, hwm / 1024.0
    finally:
        if agent:
            agent.kill()
            agent.wait()
        if daemon:
            daemon.terminate()
            try:
                daemon.wait(timeout=30)
            except subprocess.TimeoutExpired:
                daemon.kill()
                daemon.wait()
        shutil.rmtree(tmp, ignore_errors=True)

binary, rounds, baseline = sys.argv[1], int(sys.argv[2]), sys.argv[3]
binaries = [("this build", binary)] + ([("baseline", baseline)] if baseline else [])
for label, b in binaries:
    ratios = []
    for r in range(rounds):
        order = (1, 0) if r % 2 == 0 else (0, 1)
        got = {}
        for blocked in order:
            got[blocked] = run(b, blocked)
        (dt, dlag, dbytes, dpend, drss), (at, alag, _, _, arss) = got[1], got[0]
        ratios.append(at / dt)
        print("%s round %d: denied %.2f s, allowed %.2f s, denied/allowed rate %.2f; marker %.0f ms after the "
              "last line was written (denied); session document %d B, %d pending escalations; peak RSS %.1f MiB "
              "denied, %.1f allowed" % (label, r + 1, dt, at, at / dt, dlag * 1e3, dbytes, dpend, drss, arss))
    print("%s: denied/allowed rate %.2f to %.2f over %d rounds" % (label, min(ratios), max(ratios), rounds))
PY
