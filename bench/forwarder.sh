#!/usr/bin/env bash
# Forwarder benchmark: ovelindns-cli forward beside dnsdist 1.7 (packet cache), knot-resolver
# (kresd, forwarding over DoT) and unbound (forwarding over DoT), all in front of one stand-in
# resolver (dnsdist without cache serving DoH and DoT in front of knotd; for DoQ, which nothing in
# Debian 12 serves, our own DoQ test server answering by itself). Measured with dnsperf.
# Usage: bench/forwarder.sh BUILD_DIR   (see bench/README.md for the knobs)
set -uo pipefail
build=$(cd "${1:-build-bench}" && pwd)
protos=${OVELIN_BENCH_PROTO:-doh dot doq}  # one ovelin forwarder per transport of its member
secs=${OVELIN_BENCH_SECONDS:-5}       # length of one throughput run
reps=${OVELIN_BENCH_REPEAT:-3}        # repetitions; the median is reported
only=${OVELIN_BENCH_FORWARDERS:-ovelin dnsdist kresd unbound}
cli=$build/src/cli/ovelindns-cli

need=(dnsperf dnsdist knot knot-resolver unbound openssl procps util-linux)
missing=()
for p in "${need[@]}"; do dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p"); done
if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then echo "forwarder bench: needs root to install ${missing[*]}; skipped"; exit 0; fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq && apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null ||
    { echo "forwarder bench: could not install ${missing[*]}; skipped"; exit 0; }
fi
[ -x "$cli" ] || { echo "forwarder bench: $cli not built; skipped"; exit 0; }
standin_doq=$build/bench/doq-standin

dir=$(mktemp -d /tmp/ovelin-bench-XXXXXX)
pids=()
names=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  sleep 0.5
  for i in "${!pids[@]}"; do
    if grep -qs '^State:[[:space:]]*[^Z]' "/proc/${pids[$i]}/status"; then  # alive, not a zombie
      echo "forwarder bench: ${names[$i]} had not ended 0.5 s after SIGTERM; killed"
      kill -9 "${pids[$i]}" 2>/dev/null
    fi
  done
  rm -rf "$dir"
}
trap cleanup EXIT

# Pinning: load generator and forwarder on the first core, the stand-in on the second.
if [ "$(nproc)" -ge 2 ]; then near="taskset -c 0"; far="taskset -c 1"; else near=""; far=""; fi
res=127.0.0.153   # stand-in resolver: DoH on 443, DoT on 853, knotd on 5300
fwd=127.0.0.154   # forwarders under test

# Throwaway test CA and the stand-in's certificate.
(
  cd "$dir"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.pem -days 2 \
    -subj /CN=bench-ca
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout srv.key -out srv.csr -subj /CN=dns.bench
  printf 'subjectAltName=DNS:dns.bench,IP:%s\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' $res > ext
  openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out srv.pem -days 2 -extfile ext
) >/dev/null 2>&1 || { echo "forwarder bench: openssl failed"; exit 0; }

# A large zone: 200,000 names, and a wildcard for the unique names of the miss runs.
mkdir -p "$dir/knot"
{
  printf '$ORIGIN bench.\n$TTL 3600\n@ SOA ns.bench. admin.bench. 1 3600 600 86400 3600\n@ NS ns.bench.\nns A %s\n* A 192.0.2.250\n' $res
  awk 'BEGIN { for (i = 0; i < 200000; i++) printf "h%d A 192.0.%d.%d\n", i, int(i / 250) % 250, i % 250 + 1 }'
} > "$dir/bench.zone"
cat > "$dir/knot.conf" <<CONF
server:
    rundir: "$dir/knot"
    listen: $res@5300
    udp-workers: 1
    tcp-workers: 1
    background-workers: 1
database:
    storage: "$dir/knot"
zone:
  - domain: bench.
    storage: "$dir"
    file: "bench.zone"
CONF
cat > "$dir/standin.conf" <<CONF
setSecurityPollSuffix('')
setLocal('$res:5301')
addDOHLocal('$res:443', '$dir/srv.pem', '$dir/srv.key', '/dns-query')
addTLSLocal('$res:853', '$dir/srv.pem', '$dir/srv.key')
newServer({address='$res:5300'})
CONF
# The unique names of the miss and mixed runs (u..., x...) are answered by the stand-in itself, so
# that its core does not set the forwarders' misses (see bench/README.md); hits and bursts still go
# to knotd. OVELIN_BENCH_STANDIN_KNOTD=1 sends everything there.
[ -n "${OVELIN_BENCH_STANDIN_KNOTD:-}" ] ||
  echo "addAction(RegexRule('^[ux]'), SpoofAction('192.0.2.250'))" >> "$dir/standin.conf"
cat > "$dir/dnsdist.conf" <<CONF
setSecurityPollSuffix('')
setLocal('$fwd:5402')
newServer({address='$res:853', tls='openssl', subjectName='dns.bench', caStore='$dir/ca.pem', validateCertificates=true})
newServer({address='$res:443', tls='openssl', subjectName='dns.bench', dohPath='/dns-query', caStore='$dir/ca.pem', validateCertificates=true})
getPool(''):setCache(newPacketCache(100000))
CONF
mkdir -p "$dir/kresd"
cat > "$dir/kresd.conf" <<CONF
net.listen('$fwd', 5403, { kind = 'dns' })
modules = { 'policy' }
-- The bench zone is unsigned and there is no root to prime from: no validation.
trust_anchors.remove('.')
cache.size = 100 * MB
policy.add(policy.all(policy.TLS_FORWARD({{'$res@853', hostname = 'dns.bench', ca_file = '$dir/ca.pem'}})))
CONF
cat > "$dir/unbound.conf" <<CONF
server:
    interface: $fwd@5404
    do-ip6: no
    chroot: ""
    username: ""
    directory: "$dir"
    pidfile: ""
    use-syslog: no
    num-threads: 1
    access-control: 127.0.0.0/8 allow
    do-not-query-localhost: no
    qname-minimisation: no
    module-config: "iterator"
    tls-cert-bundle: "$dir/ca.pem"
    msg-cache-size: 64m
    rrset-cache-size: 128m
forward-zone:
    name: "."
    forward-tls-upstream: yes
    forward-addr: $res@853#dns.bench
CONF

member() {  # transport
  case $1 in
    doh) echo "doh=https://dns.bench/dns-query;bootstrap=$res" ;;
    dot) echo "dot=dns.bench;bootstrap=$res" ;;
    doq) echo "doq=dns.bench:8853;bootstrap=$res" ;;
  esac
}

start() {  # name, then the command; remembers the PID
  local name=$1; shift
  "$@" >"$dir/$name.log" 2>&1 &
  pids+=($!)
  names+=("$name")
  eval "pid_$name=$!"
}
wait_udp() {  # address port: until it answers
  for _ in $(seq 1 100); do
    dig +time=1 +tries=1 -p "$2" @"$1" h1.bench A >/dev/null 2>&1 && return 0
    sleep 0.2
  done
  return 1
}

start knotd $far knotd -c "$dir/knot.conf"
start standin $far dnsdist --supervised --disable-syslog -C "$dir/standin.conf"
wait_udp $res 5300 || { echo "forwarder bench: knotd did not start"; cat "$dir/knotd.log"; exit 0; }
wait_udp $res 5301 || { echo "forwarder bench: stand-in dnsdist did not start"; cat "$dir/standin.log"; exit 0; }
if [[ " $protos " == *" doq "* ]]; then
  if [ -x "$standin_doq" ]; then
    start standin_doq $far "$standin_doq" $res 8853 "$dir/srv.pem" "$dir/srv.key"
  else
    echo "forwarder bench: $standin_doq not built; DoQ skipped"
    protos=${protos//doq/}
  fi
fi

# "ovelin" stands for one forwarder per transport: ovelin-doh, ovelin-dot, ovelin-doq.
declare -A port=([ovelin-doh]=5401 [dnsdist]=5402 [kresd]=5403 [unbound]=5404 [ovelin-dot]=5406 [ovelin-doq]=5407)
forwarders=()
for f in $only; do
  if [ "$f" = ovelin ]; then for p in $protos; do forwarders+=("ovelin-$p"); done; else forwarders+=("$f"); fi
done
only="${forwarders[*]}"
for f in $only; do
  case $f in
    ovelin-*) start "${f/-/_}" $near "$cli" forward --listen $fwd:${port[$f]} --ca "$dir/ca.pem" --upstream "key=bench;$(member ${f#ovelin-})" ;;
    dnsdist) start dnsdist $near dnsdist --supervised --disable-syslog -C "$dir/dnsdist.conf" ;;
    kresd) start kresd $near kresd -n -c "$dir/kresd.conf" "$dir/kresd" ;;
    unbound) start unbound $near unbound -d -c "$dir/unbound.conf" ;;
  esac
done
for f in $only; do wait_udp $fwd ${port[$f]} || { echo "forwarder bench: $f did not start"; cat "$dir/$f.log"; exit 0; }; done

cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
hwm_kb() { awk '/VmHWM/ { print $2 }' "/proc/$1/status"; }
tck=$(getconf CLK_TCK)

# Query files: hits (100 names repeated), unique names per run, and an 80/20 mix.
awk 'BEGIN { for (i = 1; i <= 100; i++) printf "h%d.bench A\n", i }' > "$dir/hit.txt"
unique() {  # file tag count
  awk -v t="$2" -v n="$3" 'BEGIN { for (i = 0; i < n; i++) printf "u%s-%d.bench A\n", t, i }' > "$1"
}
mixed() {  # file tag count: four hits, then one unique name
  awk -v t="$2" -v n="$3" 'BEGIN { for (i = 0; i < n; i++) if (i % 5 == 4) printf "x%s-%d.bench A\n", t, i; else printf "h%d.bench A\n", i % 100 + 1 }' > "$1"
}
perq=$((secs * 40000))

# The CPU time of the resolver behind a forwarder (the stand-in and knotd, or doq-standin).
upstream_ticks() {  # forwarder
  if [ "$1" = ovelin-doq ]; then cpu_ticks $pid_standin_doq; else echo $(($(cpu_ticks $pid_standin) + $(cpu_ticks $pid_knotd))); fi
}

# One measurement: throughput (queries per second and CPU per query, unlimited rate) and latency
# (percentiles at 1,000 queries per second). Prints "qps p50 p99 cpu_s cpu_us_per_query
# upstream_cpu_us_per_query".
measure() {  # forwarder mix rep
  local f=$1 mix=$2 rep=$3 p=${port[$1]} pid file lfile
  eval "pid=\$pid_${f/-/_}"
  case $mix in
    hit) file=$dir/hit.txt; lfile=$dir/hit.txt ;;
    miss) file=$dir/m.txt; unique "$file" "$f$rep" $perq; lfile=$dir/ml.txt; unique "$lfile" "l$f$rep" 6000 ;;
    mixed) file=$dir/x.txt; mixed "$file" "$f$rep" $perq; lfile=$dir/xl.txt; mixed "$lfile" "l$f$rep" 6000 ;;
  esac
  [ $mix = hit ] && $near dnsperf -s $fwd -p $p -d "$file" -n 2 >/dev/null 2>&1  # fill the cache
  local c0 c1 u0 u1 out qps sent rec=
  # OVELIN_BENCH_PERF=DIR: a call-graph profile of our forwarder during the first run of each mix.
  if [ -n "${OVELIN_BENCH_PERF:-}" ] && [[ $f == ovelin-* ]] && [ "$rep" = 1 ]; then
    mkdir -p "$OVELIN_BENCH_PERF"
    perf record -q -g -p "$pid" -o "$OVELIN_BENCH_PERF/$f-$mix.data" >/dev/null 2>&1 &
    rec=$!
  fi
  c0=$(cpu_ticks $pid); u0=$(upstream_ticks $f)
  out=$($near dnsperf -s $fwd -p $p -d "$file" -l $secs -q 64 -n 1000 2>&1)
  c1=$(cpu_ticks $pid); u1=$(upstream_ticks $f)
  if [ -n "$rec" ]; then kill -INT "$rec" 2>/dev/null; wait "$rec" 2>/dev/null || true; fi
  qps=$(awk '/Queries per second/ { print $4 }' <<<"$out")
  sent=$(awk '/Queries completed/ { print $3 }' <<<"$out")
  local lat
  lat=$($near dnsperf -s $fwd -p $p -d "$lfile" -l 3 -Q 1000 -n 1000 -v 2>/dev/null |
    awk '/^> (NOERROR|NXDOMAIN)/ { print $NF * 1000 }' | sort -n |
    awk '{ v[NR] = $1 } END { if (NR == 0) { print "nan nan"; exit } a = int(NR * 0.5) + 1; b = int(NR * 0.99) + 1; if (a > NR) a = NR; if (b > NR) b = NR; printf "%.3f %.3f\n", v[a], v[b] }')
  awk -v q="$qps" -v l="$lat" -v c0=$c0 -v c1=$c1 -v u=$((u1 - u0)) -v t=$tck -v n="${sent:-0}" \
    'BEGIN { cpu = (c1 - c0) / t; per = 0; up = 0; if (n > 0) { per = cpu * 1e6 / n; up = u / t * 1e6 / n }
             printf "%.0f %s %.2f %.1f %.1f\n", q, l, cpu, per, up }'
}

median() { sort -n | awk 'NF { v[++n] = $1 } END { print v[int((n + 1) / 2)] }'; }  # blank lines: runs without a figure

declare -A cpuq
echo "ovelin members over: $protos; $reps runs of ${secs}s each, medians"
# The runs of one mix take turns between the forwarders (first run of each, then the second...), so
# that a slow spell of the machine falls on all of them rather than on one forwarder's every run.
for mix in hit miss mixed; do
  declare -A rows=()
  for rep in $(seq 1 "$reps"); do
    for f in $only; do rows[$f]+="$(measure "$f" $mix "$rep")"$'\n'; done
  done
  for f in $only; do
    col() { printf '%s' "${rows[$f]}" | awk -v c=$1 'NF { print $c }' | median; }
    eval "pid=\$pid_${f/-/_}"
    cpuq[$f.$mix]=$(col 5)
    printf 'forwarder=%s mix=%s qps=%s p50_ms=%s p99_ms=%s cpu_s=%s rss_mb=%s cpu_us_per_query=%s upstream_cpu_us_per_query=%s\n' \
      "$f" $mix "$(col 1)" "$(col 2)" "$(col 3)" "$(col 4)" "$(awk -v k="$(hwm_kb "$pid")" 'BEGIN { printf "%.1f", k / 1024 }')" "$(col 5)" "$(col 6)"
  done
done
# Latency of the resolver itself over DoH and DoT (dnsperf has no DoQ), for the added latency of
# a miss: the median of three runs' medians, as one run can meet a stall of the stand-in.
for proto in doh dot; do
  [[ " $protos " == *" $proto "* ]] || continue
  direct=$(for rep in 1 2 3; do
    unique "$dir/d.txt" direct$proto$rep 3000
    $near dnsperf -m $proto -s $res -p $([ $proto = doh ] && echo 443 || echo 853) -d "$dir/d.txt" -l 3 -Q 1000 -v \
      2>/dev/null | awk '/^> (NOERROR|NXDOMAIN)/ { print $NF * 1000 }' | median
  done | median)
  echo "forwarder=direct-$proto mix=miss p50_ms=$direct"
done
for f in $only; do
  [[ $f == ovelin-* ]] || continue
  for mix in hit miss mixed; do
    if [ -n "${cpuq[$f.$mix]:-}" ] && [ -n "${cpuq[dnsdist.$mix]:-}" ]; then
      awk -v a="${cpuq[$f.$mix]}" -v b="${cpuq[dnsdist.$mix]}" -v m=$mix -v f=$f \
        'BEGIN { r = 0; if (b > 0) r = a / b; printf "ratio mix=%s %s/dnsdist=%.2f\n", m, f, r }'
    fi
  done
done

# Bursts: 5,000 unique names sent at once, each once, to each of our forwarders; answered (NOERROR)
# within 6 s of the last send, without any client retry.
burst=$build/bench/dns-burst
for f in $only; do
  [[ $f == ovelin-* ]] || continue
  if [ -x "$burst" ]; then
    echo "burst forwarder=$f $($near "$burst" $fwd ${port[$f]} 5000 "$f")"
  else
    echo "burst forwarder=$f skipped: $burst not built"
  fi
done

# Memory: a three-member pool at rest, then with a full cache (5,000 entries).
first=$(member ${protos%% *})
start mem $near "$cli" forward --listen $fwd:5405 --ca "$dir/ca.pem" --upstream "key=a;$first" \
  --upstream "key=b;$first" --upstream "key=c;$first"
wait_udp $fwd 5405
sleep 2
idle=$(awk '/VmRSS/ { print $2 }' /proc/$pid_mem/status)
unique "$dir/c.txt" cache 5000
$near dnsperf -s $fwd -p 5405 -d "$dir/c.txt" -n 1 -q 20 >/dev/null 2>&1
full=$(awk '/VmRSS/ { print $2 }' /proc/$pid_mem/status)
awk -v i=$idle -v f=$full 'BEGIN { printf "memory idle_rss_mb=%.1f full_cache_rss_mb=%.1f cache_adds_mb=%.1f\n", i / 1024, f / 1024, (f - i) / 1024 }'
