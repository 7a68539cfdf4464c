#!/usr/bin/env bash
# Relay benchmark: the dev service alone (direct), behind nginx (reverse proxy with
# buffering off) and behind corvane-relay, each driven by wrk in one run.
#   bench/relay/run.sh [build-dir]      (default: build)
# Scenarios: small answers at 1, 64 and 256 connections; streamed answers (200 events) at
# 1, 16 and 64; then the time to the first and to the last byte of a streamed answer.
# Environment: DURATION (seconds per wrk run, default 3), KEEP=1 keeps the temp folder.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${1:-$root/build}
bin=$build/bin
duration=${DURATION:-3}
token=crv-bench-0123456789abcdef0123456789abcdef0123456789ab
key=cv-dev-key

for b in corvane-dev-service corvane-relay; do
  [ -x "$bin/$b" ] || { echo "missing $bin/$b: build the targets corvane-dev-service corvane-relay" >&2; exit 1; }
done
command -v wrk >/dev/null || { echo "wrk is not installed" >&2; exit 1; }
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)
[ -x "$nginx_bin" ] || { echo "nginx is not installed" >&2; exit 1; }

tmp=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  [ "${KEEP:-}" = 1 ] || rm -rf "$tmp"
}
trap cleanup EXIT

wait_file() { for _ in $(seq 100); do [ -s "$1" ] && return 0; sleep 0.05; done; echo "timed out waiting for $1" >&2; exit 1; }
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
rss_kb() { local t=0; for p in "$@"; do t=$((t + $(awk '/^VmRSS/{print $2}' /proc/$p/status))); done; echo $t; }

# 1. The stand-in service: 200 events of 16 bytes per streamed answer.
"$bin/corvane-dev-service" --port 0 --port-file "$tmp/dev.port" --events 200 --event-bytes 16 \
  >"$tmp/dev.log" 2>&1 &
dev_pid=$!; pids+=($dev_pid)
wait_file "$tmp/dev.port"
dev_port=$(head -1 "$tmp/dev.port")

# 2. The relay, one thread (nginx gets one worker).
CORVANE_RELAY_KEY=$key "$bin/corvane-relay" --token "$token" --upstream "http://127.0.0.1:$dev_port" \
  --port 0 --port-file "$tmp/relay.port" >"$tmp/relay.log" 2>&1 &
relay_pid=$!; pids+=($relay_pid)
wait_file "$tmp/relay.port"
relay_port=$(cat "$tmp/relay.port")
sleep 0.2
relay_idle_kb=$(rss_kb $relay_pid)

# 3. nginx as a reverse proxy with buffering off, run as this user on loopback.
nginx_port=$(free_port)
mkdir -p "$tmp/nginx/logs"
cat >"$tmp/nginx/nginx.conf" <<CONF
worker_processes 1;
daemon off;
pid $tmp/nginx/nginx.pid;
error_log $tmp/nginx/logs/error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $tmp/nginx/body;
  proxy_temp_path $tmp/nginx/proxy;
  fastcgi_temp_path $tmp/nginx/fastcgi;
  uwsgi_temp_path $tmp/nginx/uwsgi;
  scgi_temp_path $tmp/nginx/scgi;
  upstream service { server 127.0.0.1:$dev_port; keepalive 256; }
  server {
    listen 127.0.0.1:$nginx_port;
    location / {
      proxy_pass http://service;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_set_header Authorization "Bearer $key";
      proxy_buffering off;
      proxy_request_buffering off;
    }
  }
}
CONF
"$nginx_bin" -p "$tmp/nginx" -c "$tmp/nginx/nginx.conf" -e "$tmp/nginx/logs/error.log" &
nginx_pid=$!; pids+=($nginx_pid)
sleep 0.5
nginx_pids=$(pgrep -P $nginx_pid | tr '\n' ' ')
nginx_idle_kb=$(rss_kb $nginx_pid $nginx_pids)

cat >"$tmp/get.lua" <<'LUA'
wrk.headers["authorization"] = "Bearer " .. os.getenv("BENCH_AUTH")
LUA
cat >"$tmp/stream.lua" <<'LUA'
wrk.method = "POST"
wrk.body = '{"model":"m","stream":true}'
wrk.headers["content-type"] = "application/json"
wrk.headers["authorization"] = "Bearer " .. os.getenv("BENCH_AUTH")
LUA

# wrk's figures in ms: requests/s, p50, p99.
to_ms() { awk -v v="$1" 'BEGIN{ if (v ~ /us$/) {sub(/us$/,"",v); print v/1000} else if (v ~ /ms$/) {sub(/ms$/,"",v); print v+0} else if (v ~ /s$/) {sub(/s$/,"",v); print v*1000} else print v }'; }
run_wrk() {  # name url script conns auth
  local out threads=2
  [ "$4" -lt 2 ] && threads=1
  out=$(BENCH_AUTH=$5 wrk -t$threads -c"$4" -d"${duration}s" --latency -s "$3" "$2" 2>&1)
  local rps p50 p99 errs
  rps=$(echo "$out" | awk '/^Requests\/sec/{print $2}')
  p50=$(to_ms "$(echo "$out" | awk '$1=="50%"{print $2}')")
  p99=$(to_ms "$(echo "$out" | awk '$1=="99%"{print $2}')")
  errs=$(echo "$out" | awk '/Non-2xx|Socket errors/{print}' | tr '\n' ' ')
  echo "$rps $p50 $p99 ${errs:-}"
}

declare -A R
scenarios=("small-c1:/v1/echo:get:1" "small-c64:/v1/echo:get:64" "small-c256:/v1/echo:get:256"
  "stream200-c1:/v1/messages:stream:1" "stream200-c16:/v1/messages:stream:16" "stream200-c64:/v1/messages:stream:64")
for s in "${scenarios[@]}"; do
  IFS=: read -r name path script conns <<<"$s"
  R[$name,direct]=$(run_wrk "$name" "http://127.0.0.1:$dev_port$path" "$tmp/$script.lua" "$conns" "$key")
  R[$name,nginx]=$(run_wrk "$name" "http://127.0.0.1:$nginx_port$path" "$tmp/$script.lua" "$conns" "$token")
  R[$name,relay]=$(run_wrk "$name" "http://127.0.0.1:$relay_port$path" "$tmp/$script.lua" "$conns" "$token")
done

# Time to the first byte of a streamed answer, and to its last, one request at a time on
# one keep-alive connection (ms: p50 and p99 of each).
python3 - "$dev_port" "$nginx_port" "$relay_port" "$key" "$token" >"$tmp/ttfb.txt" <<'PY'
import socket, sys, time
dev_port, nginx_port, relay_port = (int(x) for x in sys.argv[1:4])
key, token = sys.argv[4], sys.argv[5]
body = b'{"model":"m","stream":true}'
def request(auth):
    return (b"POST /v1/messages HTTP/1.1\r\nhost: 127.0.0.1\r\ncontent-type: application/json\r\n"
            b"authorization: Bearer " + auth.encode() + b"\r\ncontent-length: " +
            str(len(body)).encode() + b"\r\n\r\n" + body)
class Conn:
    def __init__(self, port):
        self.s = socket.create_connection(("127.0.0.1", port))
        self.s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.buf = b""
    def more(self):
        d = self.s.recv(65536)
        if not d:
            raise EOFError
        self.buf += d
    def take_line(self):
        while b"\r\n" not in self.buf:
            self.more()
        line, _, self.buf = self.buf.partition(b"\r\n")
        return line
    def take(self, n):
        while len(self.buf) < n:
            self.more()
        out, self.buf = self.buf[:n], self.buf[n:]
        return out
    def exchange(self, req):
        t0 = time.perf_counter()
        self.s.sendall(req)
        if not self.buf:
            self.more()
        first = time.perf_counter() - t0
        while b"\r\n\r\n" not in self.buf:
            self.more()
        head, _, self.buf = self.buf.partition(b"\r\n\r\n")
        fields = {l.split(b":", 1)[0].strip().lower(): l.split(b":", 1)[1].strip()
                  for l in head.split(b"\r\n")[1:]}
        if b"content-length" in fields:
            self.take(int(fields[b"content-length"]))
        else:
            while True:
                size = int(self.take_line().split(b";")[0], 16)
                self.take(size + 2)
                if size == 0:
                    break
        return first * 1000, (time.perf_counter() - t0) * 1000
def pct(v, p):
    v = sorted(v)
    return v[min(len(v) - 1, int(len(v) * p))]
for name, port, auth in (("direct", dev_port, key), ("nginx", nginx_port, token), ("relay", relay_port, token)):
    c = Conn(port)
    req = request(auth)
    for _ in range(10):
        c.exchange(req)
    firsts, lasts = [], []
    for _ in range(100):
        f, l = c.exchange(req)
        firsts.append(f)
        lasts.append(l)
    print(name, "%.3f %.3f %.3f %.3f" % (pct(firsts, .5), pct(firsts, .99), pct(lasts, .5), pct(lasts, .99)))
PY

# Resident memory with 1,000 open keep-alive connections (each has made one request).
python3 - "$relay_port" "$nginx_port" "$token" "$relay_pid" "$nginx_pid $nginx_pids" >"$tmp/mem.txt" <<'PY'
import socket, sys
relay_port, nginx_port, token, relay_pid, nginx_pids = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4], sys.argv[5].split()
def rss(pids):
    t = 0
    for p in pids:
        for line in open(f"/proc/{p}/status"):
            if line.startswith("VmRSS"):
                t += int(line.split()[1])
    return t
def hold(port, n=1000):
    socks = []
    req = f"GET /v1/echo HTTP/1.1\r\nhost: 127.0.0.1\r\nauthorization: Bearer {token}\r\n\r\n".encode()
    for _ in range(n):
        s = socket.create_connection(("127.0.0.1", port))
        s.sendall(req)
        socks.append(s)
    for s in socks:
        buf = b""
        while b"\r\n\r\n" not in buf:
            buf += s.recv(65536)
        head, _, rest = buf.partition(b"\r\n\r\n")
        length = int([l.split(b":")[1] for l in head.split(b"\r\n") if l.lower().startswith(b"content-length")][0])
        while len(rest) < length:
            rest += s.recv(65536)
    return socks
s1 = hold(relay_port)
r = rss([relay_pid])
for s in s1: s.close()
s2 = hold(nginx_port)
n = rss(nginx_pids)
for s in s2: s.close()
print(r, n)
PY
read -r relay_1k_kb nginx_1k_kb <"$tmp/mem.txt"

ratio() { awk -v a="$1" -v b="$2" 'BEGIN{ if (b+0 == 0) print "-"; else printf "%.2f", a/b }'; }
printf "\nRelay benchmark (%ss per run; 2 shared cores, so the figures are rough)\n\n" "$duration"
printf "%-14s %-7s %10s %9s %9s   %s\n" scenario path req/s p50_ms p99_ms notes
for s in "${scenarios[@]}"; do
  IFS=: read -r name _ _ _ <<<"$s"
  for p in direct nginx relay; do
    read -r rps p50 p99 notes <<<"${R[$name,$p]}"
    printf "%-14s %-7s %10s %9s %9s   %s\n" "$name" "$p" "$rps" "$p50" "$p99" "${notes:-}"
  done
  read -r drps dp50 dp99 _ <<<"${R[$name,direct]}"
  read -r nrps np50 np99 _ <<<"${R[$name,nginx]}"
  read -r rrps rp50 rp99 _ <<<"${R[$name,relay]}"
  printf "%-14s relay/nginx: req/s %s  p50 %s  p99 %s | relay/direct: req/s %s  p50 %s  p99 %s\n" "$name" \
    "$(ratio "$rrps" "$nrps")" "$(ratio "$rp50" "$np50")" "$(ratio "$rp99" "$np99")" \
    "$(ratio "$rrps" "$drps")" "$(ratio "$rp50" "$dp50")" "$(ratio "$rp99" "$dp99")"
  printf "%-14s added p99 over direct: relay %s ms, nginx %s ms\n\n" "$name" \
    "$(awk -v a="$rp99" -v b="$dp99" 'BEGIN{printf "%.2f", a-b}')" \
    "$(awk -v a="$np99" -v b="$dp99" 'BEGIN{printf "%.2f", a-b}')"
done
printf "%-14s %-7s %12s %12s %12s %12s\n" stream200-c1 path first_p50 first_p99 last_p50 last_p99
while read -r p f50 f99 l50 l99; do
  printf "%-14s %-7s %12s %12s %12s %12s\n" time-to-byte "$p" "$f50" "$f99" "$l50" "$l99"
done <"$tmp/ttfb.txt"
echo
dev_kb=$(rss_kb $dev_pid)
printf "resident memory (KiB): relay idle %s, with 1000 keep-alive connections %s; nginx idle %s, with 1000 %s; dev service now %s\n" \
  "$relay_idle_kb" "$relay_1k_kb" "$nginx_idle_kb" "$nginx_1k_kb" "$dev_kb"
printf "relay/nginx memory: idle %s, 1000 connections %s\n" "$(ratio "$relay_idle_kb" "$nginx_idle_kb")" "$(ratio "$relay_1k_kb" "$nginx_1k_kb")"
