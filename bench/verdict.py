#!/usr/bin/env python3
"""Reads the forwarder benchmark's lines (standard input) and prints one verdict line per goal and a
summary: each goal compares our forwarders with the best peer measured in the same run."""
import re
import sys

rows, direct, burst, memory = {}, {}, {}, {}
for line in sys.stdin:
    fields = dict(re.findall(r"(\w+)=([^\s]+)", line))
    if line.startswith("forwarder=direct-"):
        if "p50_ms" in fields:  # absent when no direct query was answered
            direct[fields["forwarder"][len("direct-"):]] = float(fields["p50_ms"])
    elif line.startswith("forwarder="):
        rows[(fields["forwarder"], fields["mix"])] = {k: float(v) for k, v in fields.items()
                                                      if k not in ("forwarder", "mix") and v != "nan"}
    elif line.startswith("burst ") and "pct" in fields:
        burst[fields["forwarder"]] = float(fields["pct"])
    elif line.startswith("memory "):
        memory = {k: float(v) for k, v in fields.items()}

ours = sorted({f for f, _ in rows if f.startswith("ovelin-")})
peers = sorted({f for f, _ in rows if not f.startswith("ovelin-")})
results = []


def goal(name, ok, detail):
    results.append(ok)
    print(f"verdict goal={name} {'met' if ok else 'MISSED'}: {detail}")


def get(f, mix, key):
    return rows.get((f, mix), {}).get(key)


def busy(f):
    """The share of one core the resolver behind `f` spent during its miss runs, where known."""
    u, q = get(f, "miss", "upstream_cpu_us_per_query"), get(f, "miss", "qps")
    return u * q / 1e6 if u and q else None


def held(f, peer):
    """Notes when the resolver behind both was at the end of its core: the queries per second are
    then its figure more than theirs."""
    a, b = busy(f), busy(peer)
    if a is None or b is None:
        return ""
    note = f"; the resolver behind them {a:.0%} and {b:.0%} busy"
    return note + " (its core is the limit)" if min(a, b) >= 0.9 else note


hit_peers = [p for p in peers if p in ("dnsdist", "unbound") and get(p, "hit", "cpu_us_per_query") is not None]
if hit_peers:
    best = min(get(p, "hit", "cpu_us_per_query") for p in hit_peers)
    for f in ours:
        c = get(f, "hit", "cpu_us_per_query")
        if c is not None:
            goal(f"hit-cpu/{f}", c <= best and c <= 6.0, f"{c:.1f} us/query; best peer {best:.1f}, limit 6.0")
miss_peers = [p for p in peers if get(p, "miss", "qps") is not None]
if miss_peers:
    best = max(miss_peers, key=lambda p: get(p, "miss", "qps"))
    bq, bc = get(best, "miss", "qps"), get(best, "miss", "cpu_us_per_query")
    for f in ours:
        if f == "ovelin-doq" or get(f, "miss", "qps") is None:
            continue
        q, c = get(f, "miss", "qps"), get(f, "miss", "cpu_us_per_query")
        goal(f"miss/{f}", q >= bq and c <= bc,
             f"{q:.0f} q/s at {c:.1f} us; best peer {best} {bq:.0f} q/s at {bc:.1f} us{held(f, best)}")
doq, doh = get("ovelin-doq", "miss", "qps"), get("ovelin-doh", "miss", "qps")
if doq is not None and doh:
    goal("miss/ovelin-doq-vs-doh", doq >= 0.8 * doh, f"{doq:.0f} q/s against DoH {doh:.0f} (at least 80 %)")
for proto, d in sorted(direct.items()):
    p50 = get(f"ovelin-{proto}", "miss", "p50_ms")
    if p50 is not None:
        goal(f"miss-added-p50/{proto}", p50 - d < 0.3, f"{p50:.3f} ms against a direct {d:.3f} ms (under +0.3 ms)")
for f in ours:
    p99 = get(f, "hit", "p99_ms")
    if p99 is not None:
        goal(f"hit-p99/{f}", p99 < 0.1, f"{p99:.3f} ms at 1,000 q/s (under 0.1 ms)")
if memory:
    goal("memory", memory["idle_rss_mb"] < 15 and memory["cache_adds_mb"] < 3,
         f"idle {memory['idle_rss_mb']:.1f} MB (under 15), full cache adds {memory['cache_adds_mb']:.1f} MB (under 3)")
for f, pct in sorted(burst.items()):
    goal(f"burst/{f}", pct >= 99, f"{pct:.1f} % of 5,000 answered (at least 99 %)")
if results:
    print(f"verdict: {sum(results)} of {len(results)} goals met")
