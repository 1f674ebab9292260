#!/usr/bin/env bash
# Memory of the daemon while 8 clients read GET /api/v1/sessions/:id/events of a session that
# holds 10,000 events of 2 KB each: the real halvorin-daemon on a temporary root, the events
# posted over HTTP, then 8 parallel readers (3 reads each) while the daemon's RSS is sampled.
# Prints the RSS before the reads and the peak during them (sampled and VmHWM).
#
# Usage: bench/events_rss.sh BUILD_DIR
# BASELINE_DAEMON=/path/to/another/halvorin-daemon runs the same load against that binary too
# (an older build, for a before/after figure in the same run).
set -euo pipefail

BUILD=${1:?usage: events_rss.sh BUILD_DIR}
BIN="$BUILD/bin/halvorin-daemon"
[ -x "$BIN" ] || { echo "events_rss: skipped, $BIN is not built"; exit 0; }
command -v python3 > /dev/null || { echo "events_rss: skipped, python3 is not installed"; exit 0; }

run_one() {
  local label=$1 bin=$2
  local tmp
  tmp=$(mktemp -d /tmp/hv-events-rss-XXXXXX)
  mkdir -p "$tmp/root" "$tmp/home"
  ln -s /proc "$tmp/root/proc"
  local port
  port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()')
  printf '[daemon]\nsocket_path = "%s/d.sock"\n\n[http_api]\nbind = "127.0.0.1:%s"\n' "$tmp" "$port" > "$tmp/daemon.toml"
  env -i PATH=/usr/bin:/bin TMPDIR="$tmp" HOME="$tmp/home" HALVORIN_TEST_ROOT="$tmp/root" \
    HALVORIN_CONFIG="$tmp/daemon.toml" "$bin" > "$tmp/daemon.log" 2>&1 &
  local pid=$!
  local status=0
  python3 - "$label" "$pid" "$port" "$tmp" <<'PY' || status=$?
import http.client, json, os, sys, threading, time

label, pid, port, tmp = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
EVENTS, TARGET_BYTES, READERS, ROUNDS = 10000, 2000, 8, 3

def status_kb(field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0

token = None
for _ in range(400):
    for p in (f"{tmp}/root/var/lib/halvorin/api-token", f"{tmp}/home/.config/halvorin/api-token"):
        if os.path.exists(p) and os.path.getsize(p) > 0:
            token = open(p).read().strip()
    if token:
        try:
            c = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
            c.request("GET", "/api/v1/health")
            c.getresponse().read()
            break
        except OSError:
            token = None
    time.sleep(0.05)
if not token:
    sys.exit("daemon did not start; see " + tmp + "/daemon.log")
auth = {"Authorization": "Bearer " + token, "Content-Type": "application/json"}

c = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
c.request("POST", "/api/v1/sessions", body='{"actor":"bench"}', headers=auth)
r = c.getresponse()
sid = json.loads(r.read())["id"]
t0 = time.time()
body_base = '{"process":"bench","allowed":true,"target":"%s' % ("x" * (TARGET_BYTES - 8))
for i in range(EVENTS):
    c.request("POST", f"/api/v1/sessions/{sid}/events", body=body_base + "%08d\"}" % i, headers=auth)
    r = c.getresponse()
    r.read()
    if r.status != 201:
        sys.exit(f"post failed: {r.status}")
fill_secs = time.time() - t0
rss_before = status_kb("VmRSS")
hwm_before = status_kb("VmHWM")

peak = [rss_before]
done = threading.Event()
def sample():
    while not done.is_set():
        try:
            peak[0] = max(peak[0], status_kb("VmRSS"))
        except OSError:
            return
        time.sleep(0.005)

sizes, errors = [], []
def reader():
    try:
        rc = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
        for _ in range(ROUNDS):
            rc.request("GET", f"/api/v1/sessions/{sid}/events", headers={"Authorization": auth["Authorization"]})
            rr = rc.getresponse()
            data = rr.read()
            if rr.status != 200 or json.loads(data)["count"] != EVENTS:
                errors.append(rr.status)
            sizes.append(len(data))
    except Exception as e:  # noqa: BLE001
        errors.append(repr(e))

s = threading.Thread(target=sample)
s.start()
t1 = time.time()
threads = [threading.Thread(target=reader) for _ in range(READERS)]
for t in threads: t.start()
for t in threads: t.join()
read_secs = time.time() - t1
done.set()
s.join()
alive = os.path.exists(f"/proc/{pid}")
hwm_after = status_kb("VmHWM") if alive else 0
print(f"{label}: {EVENTS} events of {TARGET_BYTES} B posted in {fill_secs:.1f} s; reply {max(sizes or [0])} B; "
      f"{READERS} readers x {ROUNDS} reads in {read_secs:.2f} s")
print(f"{label}: RSS before reads {rss_before / 1024:.1f} MiB; peak RSS during reads {peak[0] / 1024:.1f} MiB "
      f"(sampled), VmHWM {hwm_before / 1024:.1f} -> {hwm_after / 1024:.1f} MiB; errors {len(errors)}; "
      f"daemon {'alive' if alive else 'GONE'}")
if errors or not alive:
    sys.exit(1)
PY
  kill "$pid" 2> /dev/null || true
  wait "$pid" 2> /dev/null || true
  rm -rf "$tmp"
  return $status
}

rc=0
run_one "streamed" "$BIN" || rc=1
if [ -n "${BASELINE_DAEMON:-}" ]; then
  run_one "baseline" "$BASELINE_DAEMON" || rc=1
fi
exit $rc
