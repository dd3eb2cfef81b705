# Shared by bench/run and bench/profile: installing what the benchmark needs,
# building Quorlane, and starting and stopping the three servers.
# Everything listens on 127.0.0.1 and lives in a scratch folder.

BENCH_DIR=${BENCH_DIR:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)}
REPO=${REPO:-$(cd "$BENCH_DIR/.." && pwd)}
BUILD_DIR=${BENCH_BUILD_DIR:-$REPO/build-bench}
EXPRESS_DIR=$BENCH_DIR/peers/express
COOKIE_NAME=IW_MyApp

log() { printf '[bench %s] %s\n' "$(date +%H:%M:%S)" "$*" >&2; }
die() { log "error: $*"; exit 1; }

STARTED_PIDS=()

install_deps() {
  local missing=()
  command -v wrk >/dev/null || missing+=(wrk)
  command -v nginx >/dev/null || [ -x /usr/sbin/nginx ] || missing+=(nginx-light)
  command -v node >/dev/null || missing+=(nodejs)
  command -v npm >/dev/null || missing+=(npm)
  command -v curl >/dev/null || missing+=(curl)
  command -v openssl >/dev/null || missing+=(openssl)
  [ -e /usr/include/openssl/ssl.h ] || missing+=(libssl-dev) # lib/tlsload.c
  command -v cc >/dev/null || missing+=(gcc)
  command -v redis-server >/dev/null || missing+=(redis-server) # cases (m) and (p)
  if [ ${#missing[@]} -gt 0 ]; then
    log "installing ${missing[*]}"
    DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}" >&2 ||
      { apt-get update >&2 && DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}" >&2; }
  fi
  if [ ! -d "$EXPRESS_DIR/node_modules/express-session" ]; then
    log "npm ci in $EXPRESS_DIR"
    (cd "$EXPRESS_DIR" && npm ci --no-audit --no-fund >&2)
  fi
}

NGINX_BIN=$(command -v nginx || echo /usr/sbin/nginx)

build_ours() {
  if [ "${BENCH_SKIP_BUILD:-0}" = 1 ] && [ -x "$BUILD_DIR/quorlane" ]; then
    log "using the existing $BUILD_DIR/quorlane (BENCH_SKIP_BUILD=1)"
    return
  fi
  log "building a Release binary in $BUILD_DIR"
  # BENCH_CXX_FLAGS: extra compiler flags for the benchmark's build.
  cmake -S "$REPO" -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=Release -DQUORLANE_TESTS=OFF \
    -DCMAKE_CXX_FLAGS="${BENCH_CXX_FLAGS:-}" >&2
  cmake --build "$BUILD_DIR" --target quorlane -j"$(nproc)" >&2
}

make_scratch() {
  SCRATCH=$(mktemp -d /tmp/quorlane-bench.XXXXXX)
  chmod 755 "$SCRATCH" # nginx's workers read from here as "nobody"
}

stop_pid() {
  local pid=$1 signal=${2:-TERM} i
  [ -n "$pid" ] || return 0
  kill -0 "$pid" 2>/dev/null || return 0
  kill -"$signal" "$pid" 2>/dev/null || true
  for i in $(seq 1 100); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$pid" 2>/dev/null; then
    log "pid $pid ignored SIG$signal for 10 s: SIGKILL"
    kill -KILL "$pid" 2>/dev/null || true
  fi
  wait "$pid" 2>/dev/null || true
}

cleanup() {
  local pid
  for pid in "${STARTED_PIDS[@]}"; do
    stop_pid "$pid"
  done
  if [ -n "${SCRATCH:-}" ] && [ "${BENCH_KEEP_SCRATCH:-0}" != 1 ]; then
    rm -rf "$SCRATCH"
  fi
}

# Waits for "PATTERN N" in FILE and prints N.
wait_port() {
  local file=$1 pattern=$2 pid=$3 i port
  for i in $(seq 1 200); do
    port=$(grep -o "$pattern [0-9]*" "$file" 2>/dev/null | head -1 | grep -o '[0-9]*$' || true)
    if [ -n "$port" ]; then
      echo "$port"
      return 0
    fi
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.05
  done
  cat "$file" >&2
  die "no port line in $file"
}

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}

vmrss_kib() {
  awk '/^VmRSS:/ {print $2}' "/proc/$1/status"
}

CLK_TCK=$(getconf CLK_TCK)

# process_tree PID: PID and all its descendants, one a line.
process_tree() {
  local child
  echo "$1"
  for child in $(pgrep -P "$1" || true); do
    process_tree "$child"
  done
}

# cpu_ticks PID...: "<user> <system>" CPU time in clock ticks (CLK_TCK a
# second) of the PIDs and all their descendants (nginx: the master and its
# workers), from utime/stime of /proc/<pid>/stat; cutime/cstime add children
# they reaped.
cpu_ticks() {
  local root pid stat user=0 sys=0
  local -a fields
  for pid in $(for root in "$@"; do process_tree "$root"; done); do
    { read -r stat <"/proc/$pid/stat"; } 2>/dev/null || continue
    # The fields after "(command)", which may hold blanks: fields[0] is the
    # 3rd field (state), so utime, stime, cutime, cstime are [11] to [14].
    read -r -a fields <<<"${stat##*) }"
    user=$((user + fields[11] + fields[13]))
    sys=$((sys + fields[12] + fields[14]))
  done
  echo "$user $sys"
}

SERVER_SEQ=0

# make_tls_pair: a throw-away self-signed certificate and key (ECDSA P-256,
# CN=localhost) in the scratch folder, made at every run: nothing secret is
# kept in the repository. Both servers use this one pair. Sets TLS_CERT,
# TLS_KEY.
TLS_SETUP="self-signed ECDSA P-256 certificate (CN=localhost), made per run with openssl req; TLS 1.2 and 1.3, ECDHE/DHE AEAD suites for 1.2 in the server's order, groups X25519:P-256:P-384, session tickets on"
make_tls_pair() {
  local dir=$SCRATCH/tls
  mkdir -p "$dir"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
    -subj /CN=localhost -keyout "$dir/key.pem" -out "$dir/cert.pem" 2>"$dir/openssl.txt" ||
    { cat "$dir/openssl.txt" >&2; die "openssl req could not make a test certificate"; }
  chmod 644 "$dir/cert.pem"
  chmod 600 "$dir/key.pem" # read by nginx's master (root) and by Quorlane
  TLS_CERT=$dir/cert.pem
  TLS_KEY=$dir/key.pem
}

# build_tlsload: the handshake client of cases (i) and (j); sets TLSLOAD.
build_tlsload() {
  TLSLOAD=$SCRATCH/tlsload
  cc -O2 -Wall -Wextra -Werror -o "$TLSLOAD" "$BENCH_DIR/lib/tlsload.c" -lssl -lcrypto -lpthread ||
    die "could not build lib/tlsload.c"
}

# Extra environment of the Quorlane process ("NAME=value" words), such as
# bench/profile's LD_PRELOAD; none by default.
OURS_ENV=()

# HTTPS for the next start_ours: 1 opens its HTTPS listener too, on a free
# port, with make_tls_pair's certificate and key.
OURS_TLS=0

# More of port.ini for the next start_ours (printf %b text), such as a
# [CLUSTER] section; none by default.
OURS_INI_EXTRA=""

# The port of the next start_ours; 0 (the default) lets the system choose.
# An instance restarted behind the load balancer must come back on its port.
OURS_FIXED_PORT=0

# start_ours [TUNING_INI_TEXT]: sets OURS_PID, OURS_PORT, OURS_DIR, and with
# OURS_TLS=1 OURS_TLS_PORT.
start_ours() {
  SERVER_SEQ=$((SERVER_SEQ + 1))
  OURS_DIR=$SCRATCH/ours-$SERVER_SEQ
  mkdir -p "$OURS_DIR"
  cp "$BUILD_DIR/quorlane" "$OURS_DIR/"
  cp -r "$BUILD_DIR/wwwroot" "$OURS_DIR/"
  # [LIMITS]: the server's default caps of open connections (256 per client
  # address) keep one client of a public server from holding them all. Here
  # every connection comes from 127.0.0.1 and case (e) opens 1024 at once;
  # nginx has no such cap, so both are raised to the server's most (20,000),
  # as for a server behind a proxy, and (e) measures serving, not refusals.
  # The session caps (a hundredth of the machine's share per address) would
  # likewise turn away most of the 100,000 and 1,000,000 sessions that (c),
  # (f) and (g) make from one address: raised past them.
  {
    printf '[PORTS]\nPort=%s\n' "$OURS_FIXED_PORT"
    if [ "$OURS_TLS" = 1 ]; then
      OURS_TLS_PORT=$(free_port)
      printf 'SSLPort=%s\n[SSL]\nCertFile=%s\nKeyFile=%s\n' "$OURS_TLS_PORT" "$TLS_CERT" "$TLS_KEY"
    fi
    printf '[LIMITS]\nMaxConnections=20000\nMaxConnectionsPerAddress=20000\n'
    printf 'MaxSessions=4000000\nMaxSessionsPerAddress=4000000\n'
    printf '%b' "$OURS_INI_EXTRA"
  } >"$OURS_DIR/port.ini"
  if [ -n "${1:-}" ]; then
    printf '%b' "$1" >"$OURS_DIR/tuning.ini"
  fi
  (cd "$OURS_DIR" && exec env "${OURS_ENV[@]}" ./quorlane </dev/null >stdout.txt 2>stderr.txt) &
  OURS_PID=$!
  STARTED_PIDS+=("$OURS_PID")
  OURS_PORT=$(wait_port "$OURS_DIR/stdout.txt" 'HTTP Server is active on port:' "$OURS_PID")
  if [ "$OURS_TLS" = 1 ]; then
    wait_port "$OURS_DIR/stdout.txt" 'HTTPS Server is active on port:' "$OURS_PID" >/dev/null
    log "Quorlane pid $OURS_PID on port $OURS_PORT, HTTPS on $OURS_TLS_PORT"
  else
    log "Quorlane pid $OURS_PID on port $OURS_PORT"
  fi
}

# ours_session PORT [PAGE_OUT]: opens a session like a browser and prints the
# cookie ("IW_MyApp=..."); writes the main page to PAGE_OUT when given.
ours_session() {
  ours_session_at "http://127.0.0.1:$1" "${2:-/dev/null}"
}

# ours_session_at BASE_URL [PAGE_OUT]: the same at http:// or https://
# 127.0.0.1:PORT (the test certificate is not checked: curl -k).
ours_session_at() {
  local base=$1 out=${2:-/dev/null} cookie code
  cookie=$(curl -sk -D - -o /dev/null "$base/" | tr -d '\r' |
    grep -i '^set-cookie:' | grep -o "$COOKIE_NAME=[^;]*" | head -1)
  [ -n "$cookie" ] || die "GET $base/ gave no $COOKIE_NAME cookie"
  code=$(curl -sk -o /dev/null -w '%{http_code}' -H "Cookie: $cookie" "$base/\$/start?w=1200&h=800")
  [ "$code" = 302 ] || die "GET $base/\$/start answered $code, not 302"
  code=$(curl -sk -o "$out" -w '%{http_code}' -H "Cookie: $cookie" "$base/\$/page")
  [ "$code" = 200 ] || die "GET $base/\$/page answered $code, not 200"
  echo "$cookie"
}

# Writes the static files nginx and Express answer: the main page as our
# server renders it, beside each copy a .gz holding Quorlane's gzip answer
# of it, and app.css; and Express's static folder, app.css alone (with the
# page files there, express.static would answer the page routes itself,
# before the session middleware). Sets PAGE_FILE, STATIC_ROOT, EXPRESS_WWWROOT.
prepare_static() {
  local cookie
  STATIC_ROOT=$SCRATCH/static
  mkdir -p "$STATIC_ROOT/page" "$STATIC_ROOT/css" "$STATIC_ROOT/\$"
  start_ours
  cookie=$(ours_session "$OURS_PORT" "$SCRATCH/page.html")
  curl -s -o "$SCRATCH/page2.html" -H "Cookie: $cookie" "http://127.0.0.1:$OURS_PORT/page/TMainPage"
  cmp -s "$SCRATCH/page.html" "$SCRATCH/page2.html" || die "/\$/page and /page/TMainPage differ"
  # Quorlane's gzip answer, byte for byte, for nginx's gzip_static.
  curl -s -o "$SCRATCH/page.html.gz" -H "Cookie: $cookie" -H "Accept-Encoding: gzip" \
    "http://127.0.0.1:$OURS_PORT/page/TMainPage"
  gzip -dc "$SCRATCH/page.html.gz" 2>/dev/null | cmp -s - "$SCRATCH/page.html" ||
    die "the gzip answer of /page/TMainPage does not unpack to the page"
  stop_pid "$OURS_PID"
  PAGE_FILE=$SCRATCH/page.html
  for name in page/TMainPage page/TAbout page/TLogin page/TChangePwd index.html '$/page'; do
    cp "$PAGE_FILE" "$STATIC_ROOT/$name"
    cp "$PAGE_FILE.gz" "$STATIC_ROOT/$name.gz"
  done
  cp "$BUILD_DIR/wwwroot/css/app.css" "$STATIC_ROOT/css/app.css"
  chmod -R a+rX "$STATIC_ROOT"
  EXPRESS_WWWROOT=$SCRATCH/express-www
  mkdir -p "$EXPRESS_WWWROOT/css"
  cp "$BUILD_DIR/wwwroot/css/app.css" "$EXPRESS_WWWROOT/css/app.css"
  log "main page: $(wc -c <"$PAGE_FILE") bytes"
}

# HTTPS for the next start_nginx: 1 adds a server on a free port (NGINX_TLS_PORT)
# with make_tls_pair's certificate and key and the same files.
NGINX_TLS=0
# Quorlane's TLS 1.2 suites (src/framework/server/TlsContext.cpp), for nginx.
NGINX_TLS12_CIPHERS="ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:DHE-RSA-AES128-GCM-SHA256:DHE-RSA-AES256-GCM-SHA384:DHE-RSA-CHACHA20-POLY1305"

# The access log of the next start_nginx: 1 writes one (combined format, in
# its folder, buffer=64k flush=1s); off by default.
NGINX_ACCESS_LOG=0

# start_nginx: sets NGINX_PID, NGINX_PORT, and with NGINX_TLS=1 NGINX_TLS_PORT.
# Configured as a production site serving static files is: descriptors and
# sizes kept in open_file_cache (no open/fstat/close per request), sendfile
# with TCP_CORK and TCP_NODELAY, keep-alive, no access log, errors at warn,
# 2 workers. Accept-Encoding: gzip is answered by gzip_static from the .gz
# files prepare_static writes (Quorlane's own gzip bytes): nothing is
# compressed per request, as Quorlane compresses a page once and keeps it.
NGINX_SETUP="static files; open_file_cache max=16 inactive=60s (valid 60s, min_uses 1), sendfile, tcp_nopush, tcp_nodelay, keep-alive, access log off, error log at warn, 2 workers; gzip: gzip_static, the .gz holding Quorlane's own gzip answer (no compression per request)"
start_nginx() {
  SERVER_SEQ=$((SERVER_SEQ + 1))
  local dir=$SCRATCH/nginx-$SERVER_SEQ
  mkdir -p "$dir/tmp"
  chmod -R 755 "$dir"
  NGINX_PORT=$(free_port)
  # The HTTPS server: the same files and headers, TLS as Quorlane offers it
  # (TLS 1.2 and 1.3, the same TLS 1.2 suites in the server's order, the same
  # groups), tickets and a shared session cache as production sites have.
  local tls_server="" access_log="access_log off;"
  if [ "$NGINX_ACCESS_LOG" = 1 ]; then
    access_log="access_log $dir/access.log combined buffer=64k flush=1s;"
  fi
  if [ "$NGINX_TLS" = 1 ]; then
    NGINX_TLS_PORT=$(free_port)
    tls_server="
  server {
    listen 127.0.0.1:$NGINX_TLS_PORT ssl;
    root $STATIC_ROOT;
    index index.html;
    add_header Cache-Control no-cache;
    ssl_certificate $TLS_CERT;
    ssl_certificate_key $TLS_KEY;
    ssl_protocols TLSv1.2 TLSv1.3;
    ssl_ciphers $NGINX_TLS12_CIPHERS;
    ssl_prefer_server_ciphers on;
    ssl_ecdh_curve X25519:prime256v1:secp384r1;
    ssl_session_tickets on;
    ssl_session_cache shared:SSL:10m;
  }"
  fi
  cat >"$dir/nginx.conf" <<EOF
daemon off;
master_process on;
worker_processes 2;
worker_rlimit_nofile 16384;
pid $dir/nginx.pid;
error_log $dir/error.log warn;
events {
  worker_connections 8192;
}
http {
  $access_log
  sendfile on;
  tcp_nopush on;
  tcp_nodelay on;
  keepalive_timeout 65;
  keepalive_requests 1000000;
  open_file_cache max=16 inactive=60s;
  open_file_cache_valid 60s;
  open_file_cache_min_uses 1;
  open_file_cache_errors on;
  client_body_temp_path $dir/tmp/body;
  proxy_temp_path $dir/tmp/proxy;
  fastcgi_temp_path $dir/tmp/fastcgi;
  uwsgi_temp_path $dir/tmp/uwsgi;
  scgi_temp_path $dir/tmp/scgi;
  types {
    text/html html;
    text/css css;
  }
  default_type text/html;
  charset UTF-8;
  gzip off;
  gzip_static on;
  gzip_vary on;
  server {
    listen 127.0.0.1:$NGINX_PORT;
    root $STATIC_ROOT;
    index index.html;
    add_header Cache-Control no-cache;
  }$tls_server
}
EOF
  "$NGINX_BIN" -p "$dir" -e "$dir/error.log" -c "$dir/nginx.conf" >"$dir/stdout.txt" 2>"$dir/stderr.txt" &
  NGINX_PID=$!
  STARTED_PIDS+=("$NGINX_PID")
  local i
  for i in $(seq 1 100); do
    curl -s -o /dev/null "http://127.0.0.1:$NGINX_PORT/css/app.css" && break
    kill -0 "$NGINX_PID" 2>/dev/null || { cat "$dir/stderr.txt" >&2; die "nginx did not start"; }
    sleep 0.05
  done
  if [ "$NGINX_TLS" = 1 ]; then
    for i in $(seq 1 100); do
      curl -sk -o /dev/null "https://127.0.0.1:$NGINX_TLS_PORT/css/app.css" && break
      sleep 0.05
    done
    log "nginx pid $NGINX_PID on port $NGINX_PORT, HTTPS on $NGINX_TLS_PORT"
  else
    log "nginx pid $NGINX_PID on port $NGINX_PORT"
  fi
}

# start_proxy PORT_A PORT_B: nginx as the load balancer of the shipped
# deploy/nginx/quorlane.conf, its instances 127.0.0.1:8881 and :8882 made
# PORT_A and PORT_B (the same port twice: one instance behind it), its
# "listen 80" a free port. Sets PROXY_PID, PROXY_PORT.
PROXY_SETUP="deploy/nginx/quorlane.conf as shipped (the cookie's route picks the instance; keep-alive to the instances, up to 32 idle connections per upstream and worker), 2 workers, access log off, error log at warn"
start_proxy() {
  SERVER_SEQ=$((SERVER_SEQ + 1))
  local dir=$SCRATCH/proxy-$SERVER_SEQ i
  mkdir -p "$dir/tmp"
  chmod -R 755 "$dir"
  PROXY_PORT=$(free_port)
  sed -e "s/listen 80;/listen 127.0.0.1:$PROXY_PORT;/" -e "s/127\.0\.0\.1:8881/127.0.0.1:$1/g" \
    -e "s/127\.0\.0\.1:8882/127.0.0.1:$2/g" "$REPO/deploy/nginx/quorlane.conf" >"$dir/quorlane.conf"
  grep -q "listen 127.0.0.1:$PROXY_PORT;" "$dir/quorlane.conf" || die "deploy/nginx/quorlane.conf has no \"listen 80;\""
  cat >"$dir/nginx.conf" <<EOF
daemon off;
master_process on;
worker_processes 2;
worker_rlimit_nofile 16384;
pid $dir/nginx.pid;
error_log $dir/error.log warn;
events {
  worker_connections 8192;
}
http {
  access_log off;
  client_body_temp_path $dir/tmp/body;
  proxy_temp_path $dir/tmp/proxy;
  fastcgi_temp_path $dir/tmp/fastcgi;
  uwsgi_temp_path $dir/tmp/uwsgi;
  scgi_temp_path $dir/tmp/scgi;
  include $dir/quorlane.conf;
}
EOF
  "$NGINX_BIN" -p "$dir" -e "$dir/error.log" -c "$dir/nginx.conf" >"$dir/stdout.txt" 2>"$dir/stderr.txt" &
  PROXY_PID=$!
  STARTED_PIDS+=("$PROXY_PID")
  for i in $(seq 1 100); do
    curl -s -o /dev/null "http://127.0.0.1:$PROXY_PORT/\$/health" && break
    kill -0 "$PROXY_PID" 2>/dev/null || { cat "$dir/stderr.txt" "$dir/error.log" >&2; die "nginx (proxy) did not start"; }
    sleep 0.05
  done
  log "nginx (proxy) pid $PROXY_PID on port $PROXY_PORT, instances on $1 and $2"
}

# proxy_session PORT ROUTE: opens sessions through the proxy on PORT until
# one lives on the instance of ROUTE, and prints its cookie.
proxy_session() {
  local port=$1 route=$2 i cookie
  for i in $(seq 1 20); do
    cookie=$(ours_session "$port")
    if [[ "$cookie" == *".$route" ]]; then
      echo "$cookie"
      return 0
    fi
  done
  die "no session on the instance of route $route through the proxy"
}

# start_redis: redis-server on a free loopback port, in the foreground,
# nothing saved to disk (--save "", no append-only file), its folder in the
# scratch folder. Sets REDIS_PID, REDIS_PORT.
start_redis() {
  SERVER_SEQ=$((SERVER_SEQ + 1))
  local dir=$SCRATCH/redis-$SERVER_SEQ i
  mkdir -p "$dir"
  REDIS_PORT=$(free_port)
  redis-server --bind 127.0.0.1 --port "$REDIS_PORT" --save "" --appendonly no --dir "$dir" \
    --daemonize no </dev/null >"$dir/stdout.txt" 2>&1 &
  REDIS_PID=$!
  STARTED_PIDS+=("$REDIS_PID")
  for i in $(seq 1 100); do
    [ "$(redis-cli -p "$REDIS_PORT" ping 2>/dev/null)" = PONG ] && break
    kill -0 "$REDIS_PID" 2>/dev/null || { cat "$dir/stdout.txt" >&2; die "redis-server did not start"; }
    sleep 0.05
  done
  log "redis-server pid $REDIS_PID on port $REDIS_PORT"
}

# start_express: sets EXPRESS_PID, EXPRESS_PORT.
start_express() {
  SERVER_SEQ=$((SERVER_SEQ + 1))
  local dir=$SCRATCH/express-$SERVER_SEQ
  mkdir -p "$dir"
  PAGE_FILE=$PAGE_FILE WWWROOT=$EXPRESS_WWWROOT PORT=0 NODE_ENV=production \
    node --expose-gc "$EXPRESS_DIR/app.js" </dev/null >"$dir/stdout.txt" 2>"$dir/stderr.txt" &
  EXPRESS_PID=$!
  STARTED_PIDS+=("$EXPRESS_PID")
  EXPRESS_DIR_RUN=$dir
  EXPRESS_PORT=$(wait_port "$dir/stdout.txt" 'Express peer is listening on port:' "$EXPRESS_PID")
  log "Express pid $EXPRESS_PID on port $EXPRESS_PORT"
}

# express_collect: a full garbage collection in the Express process, then
# prints "<VmRSS KiB> <V8 heapUsed bytes>".
express_collect() {
  local n heap
  n=$(grep -c '^memory rss=' "$EXPRESS_DIR_RUN/stdout.txt" || true)
  kill -USR2 "$EXPRESS_PID"
  for _ in $(seq 1 50); do
    [ "$(grep -c '^memory rss=' "$EXPRESS_DIR_RUN/stdout.txt" || true)" -gt "$n" ] && break
    sleep 0.1
  done
  sleep 1
  heap=$(grep '^memory rss=' "$EXPRESS_DIR_RUN/stdout.txt" | tail -1 | grep -o 'heapUsed=[0-9]*' | cut -d= -f2)
  echo "$(vmrss_kib "$EXPRESS_PID") ${heap:-0}"
}

express_session() {
  local port=$1 cookie
  cookie=$(curl -s -D - -o /dev/null "http://127.0.0.1:$port/" | tr -d '\r' |
    grep -i '^set-cookie:' | grep -o "$COOKIE_NAME=[^;]*" | head -1)
  [ -n "$cookie" ] || die "Express gave no $COOKIE_NAME cookie"
  echo "$cookie"
}

# make_sessions PORT COUNT OUT [DEADLINE_S]: COUNT cookieless GET / through wrk
# (-t2 -c64), stopped as soon as every thread has its share.
make_sessions() {
  local port=$1 count=$2 out=$3 deadline=${4:-300} marker i
  marker=$SCRATCH/marker.$RANDOM$RANDOM
  rm -f "$marker".*
  wrk -t2 -c64 -d"${deadline}s" --latency -s "$BENCH_DIR/lib/count.lua" \
    "http://127.0.0.1:$port/" -- $(((count + 1) / 2)) "$marker" >"$out" 2>&1 &
  local wpid=$!
  for i in $(seq 1 $((deadline * 10 + 50))); do
    kill -0 "$wpid" 2>/dev/null || break
    if [ -e "$marker.1" ] && [ -e "$marker.2" ]; then
      kill -INT "$wpid" 2>/dev/null || true
      break
    fi
    sleep 0.1
  done
  wait "$wpid" 2>/dev/null || true
  rm -f "$marker".*
}
