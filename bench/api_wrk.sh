#!/usr/bin/env bash
# Load test of the HTTP API with wrk: the token status route with the full token, the 401
# refusal, and nginx serving a small static file as a yardstick, each over keep-alive
# connections on loopback. Usage: bench/api_wrk.sh BUILD_DIR [DURATION_SECONDS]
set -euo pipefail

BUILD=${1:?usage: api_wrk.sh BUILD_DIR [DURATION_SECONDS]}
DURATION=${2:-10}
BIN="$BUILD/bench/hv_api_bench_server"
[ -x "$BIN" ] || BIN="$BUILD/bin/hv_api_bench_server"
[ -x "$BIN" ] || { echo "missing hv_api_bench_server in $BUILD/bench (build target hv_api_bench_server)" >&2; exit 1; }
NGINX=$(command -v nginx || echo /usr/sbin/nginx)
for tool in wrk python3 taskset "$NGINX"; do
  command -v "$tool" >/dev/null || { echo "api_wrk: skipped, $tool is not installed"; exit 0; }
done

CORES=$(nproc)
# Server on cores 0-1, wrk on the next two when the machine has them.
if [ "$CORES" -ge 4 ]; then SRV_CPUS=0,1; WRK_CPUS=2,3; else SRV_CPUS=0-$((CORES - 1)); WRK_CPUS=$SRV_CPUS; fi

TMP=$(mktemp -d /tmp/hv-api-wrk-XXXXXX)
SRV_PID=""
NGX_PID=""
cleanup() {
  [ -n "$SRV_PID" ] && kill "$SRV_PID" 2>/dev/null && wait "$SRV_PID" 2>/dev/null || true
  [ -n "$NGX_PID" ] && kill "$NGX_PID" 2>/dev/null && wait "$NGX_PID" 2>/dev/null || true
  rm -rf "$TMP"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'; }

# --- the API server ---
taskset -c "$SRV_CPUS" "$BIN" --threads 2 --root "$TMP/root" > "$TMP/server.out" 2> "$TMP/server.err" &
SRV_PID=$!
for _ in $(seq 1 100); do grep -q '^port=' "$TMP/server.out" 2>/dev/null && break; sleep 0.05; done
LINE=$(grep '^port=' "$TMP/server.out") || { echo "server did not start"; cat "$TMP/server.err"; exit 1; }
PORT=$(sed -E 's/^port=([0-9]+) .*/\1/' <<<"$LINE")
TOKEN=$(cat "$(sed -E 's/.* token_file=(.*)$/\1/' <<<"$LINE")")

# --- nginx with one small static file ---
NPORT=$(free_port)
mkdir -p "$TMP/www" "$TMP/nginx"
printf '{"active":true}' > "$TMP/www/status.json"
chmod 755 "$TMP" "$TMP/www"; chmod 644 "$TMP/www/status.json"
cat > "$TMP/nginx.conf" <<CONF
daemon off;
worker_processes 2;
pid $TMP/nginx/nginx.pid;
error_log $TMP/nginx/error.log warn;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $TMP/nginx/body;
  proxy_temp_path $TMP/nginx/proxy;
  fastcgi_temp_path $TMP/nginx/fastcgi;
  uwsgi_temp_path $TMP/nginx/uwsgi;
  scgi_temp_path $TMP/nginx/scgi;
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$NPORT;
    location / { root $TMP/www; }
  }
}
CONF
taskset -c "$SRV_CPUS" "$NGINX" -p "$TMP/nginx" -c "$TMP/nginx.conf" &
NGX_PID=$!
for _ in $(seq 1 100); do
  python3 -c "import socket,sys; s=socket.socket(); sys.exit(s.connect_ex(('127.0.0.1',$NPORT)))" 2>/dev/null && break
  sleep 0.05
done

run() {
  local name=$1; shift
  echo "== $name"
  taskset -c "$WRK_CPUS" wrk -t2 -c64 -d"${DURATION}s" --latency "$@" > "$TMP/wrk.out"
  awk '/Requests\/sec/ {print "  requests/s: " $2}
       /Non-2xx/ {print "  non-2xx responses: " $NF}
       /Socket errors/ {print "  " $0}
       /Latency Distribution/ {d=1; next}
       d && /%/ {p=$1; sub(/%/, "", p); print "  latency p" p ": " $2}
       d && !/%/ {d=0}' "$TMP/wrk.out"
}

echo "server cpus: $SRV_CPUS, wrk cpus: $WRK_CPUS, 2 wrk threads, 64 keep-alive connections, ${DURATION}s each"
run "GET /api/v1/auth/status, full token (200)" -H "Authorization: Bearer $TOKEN" "http://127.0.0.1:$PORT/api/v1/auth/status"
run "GET /api/v1/status, no token (401)" "http://127.0.0.1:$PORT/api/v1/status"
run "nginx, static file (200)" "http://127.0.0.1:$NPORT/status.json"
