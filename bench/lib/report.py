#!/usr/bin/env python3
"""Turns the raw output of bench/run (one folder) into the Markdown table.

Usage: report.py RAW_FOLDER > latest.md
"""
import os
import re
import statistics
import sys

RAW = sys.argv[1]
SERVERS = ("ours", "nginx", "express")
NAMES = {"ours": "Quorlane", "nginx": "nginx", "express": "Express"}


def read(name):
    path = os.path.join(RAW, name)
    if not os.path.exists(path):
        return None
    with open(path, encoding="utf-8", errors="replace") as f:
        return f.read()


def keyvalues(text):
    return dict(re.findall(r"(\w+)=(\S+)", text or ""))


def millis(text):
    m = re.match(r"([\d.]+)(us|ms|s|m)$", text)
    if not m:
        return None
    value, unit = float(m.group(1)), m.group(2)
    return value * {"us": 0.001, "ms": 1, "s": 1000, "m": 60000}[unit]


def parse_wrk(text):
    """requests/s, p50 and p99 in ms, non-2xx/3xx count, socket errors, requests."""
    r = {"rps": None, "p50": None, "p99": None, "non2xx": 0, "sockerr": 0, "requests": None}
    if text is None:
        return None
    m = re.search(r"Requests/sec:\s+([\d.]+)", text)
    if m:
        r["rps"] = float(m.group(1))
    for pct, key in (("50", "p50"), ("99", "p99")):
        m = re.search(r"^\s+%s%%\s+(\S+)" % pct, text, re.M)
        if m:
            r[key] = millis(m.group(1))
    m = re.search(r"Non-2xx or 3xx responses:\s+(\d+)", text)
    if m:
        r["non2xx"] = int(m.group(1))
    m = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", text)
    if m:
        r["sockerr"] = sum(int(x) for x in m.groups())
        r["sockdetail"] = "c%s/r%s/w%s/t%s" % m.groups()
    m = re.search(r"(\d+) requests in", text)
    if m:
        r["requests"] = int(m.group(1))
    # lib/tlsload.c's own lines: which handshakes the server resumed.
    m = re.search(r"^Handshakes: (\d+) \(full (\d+), resumed (\d+)\)", text, re.M)
    if m:
        r["full"], r["resumed"] = int(m.group(2)), int(m.group(3))
    m = re.search(r"^Protocol: (.+)$", text, re.M)
    if m:
        r["protocol"] = m.group(1).strip()
    return r


def add_cpu(parsed, text):
    """Adds the server's user and system CPU µs per answered request, from
    the .cpu file bench/run writes beside each wrk run."""
    cpu = keyvalues(text)
    parsed["user"] = parsed["sys"] = parsed["cpu"] = parsed["first"] = None
    if "user_us" in cpu and parsed["requests"]:
        parsed["user"] = int(cpu["user_us"]) / parsed["requests"]
        parsed["sys"] = int(cpu["sys_us"]) / parsed["requests"]
        parsed["cpu"] = parsed["user"] + parsed["sys"]
        # The first process's share (case k: the load balancer's).
        if "first_us" in cpu:
            parsed["first"] = int(cpu["first_us"]) / parsed["requests"]


def runs(case, server, conns):
    out = []
    for name in sorted(os.listdir(RAW)):
        m = re.match(r"%s_%s_c%d_r(\d+)\.txt$" % (case, server, conns), name)
        if m:
            parsed = parse_wrk(read(name))
            if parsed and parsed["rps"] is not None:
                add_cpu(parsed, read(name[:-len(".txt")] + ".cpu"))
                out.append(parsed)
    return out


def summary(case, server, conns=64):
    rs = runs(case, server, conns)
    if not rs:
        return None

    def med(key):
        values = [r[key] for r in rs if r[key] is not None]
        return statistics.median(values) if values else None

    return {
        "rps": med("rps"),
        "p50": med("p50"),
        "p99": med("p99"),
        "user": med("user"),
        "sys": med("sys"),
        "cpu": med("cpu"),
        "first": med("first"),
        "non2xx": sum(r["non2xx"] for r in rs),
        "sockerr": sum(r["sockerr"] for r in rs),
        "rounds": len(rs),
        "full": sum(r.get("full", 0) for r in rs) if any("full" in r for r in rs) else None,
        "resumed": sum(r.get("resumed", 0) for r in rs) if any("resumed" in r for r in rs) else None,
        "protocol": next((r["protocol"] for r in rs if r.get("protocol")), None),
    }


def fmt_rps(v):
    return "—" if v is None else f"{v:,.0f}"


def fmt_ms(v):
    if v is None:
        return "—"
    return f"{v * 1000:.0f} µs" if v < 1 else f"{v:.2f} ms"


def fmt_us(v):
    if v is None:
        return "—"
    return f"{v:.1f}" if v < 100 else f"{v:,.0f}"


def cpu_cells(s):
    """user, sys and total µs per request of a summary."""
    return [fmt_us(s and s["user"]), fmt_us(s and s["sys"]), fmt_us(s and s["cpu"])]


def ratio(a, b):
    if a is None or b is None or b == 0:
        return None
    return a / b


def fmt_ratio(v):
    return "—" if v is None else f"{v:.2f}×"


def errs(s):
    if s is None:
        return "—"
    return f"{s['non2xx']} / {s['sockerr']}"


def met(ok):
    if ok is None:
        return "not measured"
    return "**met**" if ok else "**not met**"


meta = keyvalues(read("meta.txt"))
meta_lines = dict(line.split("=", 1) for line in (read("meta.txt") or "").splitlines() if "=" in line)
cases = meta_lines.get("cases", "abcdefghijk")
conns_main = 64

print("# Quorlane side-by-side benchmark")
print()
print(f"Date: {meta_lines.get('date', '?')}  ")
print(f"CPU: {meta_lines.get('cpu', '?')} ({meta_lines.get('cores', '?')} cores), memory {meta_lines.get('memory', '?')}  ")
print(f"Load average at start / end: {meta_lines.get('loadavg_start', '?')} / {meta_lines.get('loadavg_end', '?')}  ")
print(f"Versions: nginx {meta_lines.get('nginx', '?')}; node {meta_lines.get('node', '?')}; "
      f"express {meta_lines.get('express', '?')}, express-session {meta_lines.get('express_session', '?')}; "
      f"{meta_lines.get('wrk', '?')}; {meta_lines.get('gxx', '?')}  ")
print(f"Quorlane: commit {meta_lines.get('commit', '?')}, Release build (build-bench)  ")
print(f"Runs: wrk -t2 -c64 -d{meta_lines.get('duration', '?')} --latency, "
      f"{meta_lines.get('rounds', '?')} round(s) of the three servers in turn; medians over rounds. "
      f"Main page: {meta_lines.get('page_bytes', '?')} bytes.  ")
print("Errors column: non-2xx/3xx answers / socket errors, summed over rounds.  ")
print("CPU per request: user and system CPU time of all the server's processes (utime/stime of /proc/<pid>/stat; "
      "nginx: master and workers) from just before to just after the wrk run, divided by the requests wrk answered; "
      "µs per request, medians over rounds (the total is the median of each round's total).  ")
print(f"nginx: {meta_lines.get('nginx_setup', '?')}")
if any(c in cases for c in "hij"):
    print(f"  \nHTTPS: {meta_lines.get('tls_setup', '?')}; {meta_lines.get('openssl', '?')}")
print()

# --- Throughput table.
rows = [
    ("a", "(a) live page, keep-alive"),
    ("b", "(b) live page, gzip"),
    ("c", "(c) new browsers (cookieless GET /)"),
    ("d", "(d) static /css/app.css"),
]
S = {}
for case, _ in rows:
    for server in SERVERS:
        S[(case, server)] = summary(case, server, conns_main)

print("## Throughput (64 connections)")
print()
print("| case | Quorlane req/s | p50 | p99 | errors | nginx req/s | p50 | p99 | errors | Express req/s | p50 | p99 | errors | ours/nginx | ours/Express |")
print("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
for case, label in rows:
    cells = [label]
    for server in SERVERS:
        s = S[(case, server)]
        cells += [fmt_rps(s and s["rps"]), fmt_ms(s and s["p50"]), fmt_ms(s and s["p99"]), errs(s)]
    ours = S[(case, "ours")]
    ref_nginx = S[("a", "nginx")] if case == "c" else S[(case, "nginx")]
    r_n = ratio(ours and ours["rps"], ref_nginx and ref_nginx["rps"])
    r_e = ratio(ours and ours["rps"], S[(case, "express")] and S[(case, "express")]["rps"])
    cells += [fmt_ratio(r_n) + (" (of nginx's a)" if case == "c" and r_n is not None else ""), fmt_ratio(r_e)]
    print("| " + " | ".join(cells) + " |")
print()
print("nginx has no sessions: for (c) its row is empty and the ratio uses its (a).")
print()

print("## CPU per answered request (64 connections)")
print()
print("| case | Quorlane req/s | user µs/req | sys µs/req | total µs/req | nginx req/s | user µs/req | sys µs/req | total µs/req "
      "| Express req/s | user µs/req | sys µs/req | total µs/req | CPU ours/nginx | CPU ours/Express |")
print("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
for case, label in rows:
    cells = [label]
    for server in SERVERS:
        s = S[(case, server)]
        cells += [fmt_rps(s and s["rps"])] + cpu_cells(s)
    ours = S[(case, "ours")]
    ref_nginx = S[("a", "nginx")] if case == "c" else S[(case, "nginx")]
    r_n = ratio(ours and ours["cpu"], ref_nginx and ref_nginx["cpu"])
    r_e = ratio(ours and ours["cpu"], S[(case, "express")] and S[(case, "express")]["cpu"])
    cells += [fmt_ratio(r_n) + (" (of nginx's a)" if case == "c" and r_n is not None else ""), fmt_ratio(r_e)]
    print("| " + " | ".join(cells) + " |")
print()
print("Lower is better: CPU ours/nginx below 1 means Quorlane spends less CPU on a request than nginx. "
      "wrk shares the 2 cores with the server, so requests/s follows whoever wins the cores; "
      "the CPU a request costs the server moves much less with that.")
print()

# --- Connection scaling.
scaling = [int(c) for c in meta_lines.get("scaling", "1 16 64 256 1024").split()]
E = {}
print("## (e) Connection scaling, live page")
print()
print("| connections | Quorlane req/s | p99 | errors | user µs/req | sys µs/req | total µs/req "
      "| nginx req/s | p99 | errors | user µs/req | sys µs/req | total µs/req | ours/nginx req/s | p99 ours/nginx | CPU ours/nginx |")
print("|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
for c in scaling:
    row = [str(c)]
    for server in ("ours", "nginx"):
        s = summary("a" if c == conns_main else "e", server, c)
        E[(c, server)] = s
        row += [fmt_rps(s and s["rps"]), fmt_ms(s and s["p99"]), errs(s)] + cpu_cells(s)
    o, n = E[(c, "ours")], E[(c, "nginx")]
    row += [fmt_ratio(ratio(o and o["rps"], n and n["rps"])), fmt_ratio(ratio(o and o["p99"], n and n["p99"])),
            fmt_ratio(ratio(o and o["cpu"], n and n["cpu"]))]
    print("| " + " | ".join(row) + " |")
print()
ES = {}
if any(summary("es", server, c) for c in scaling for server in ("ours", "nginx")):
    print("## (e) Connection scaling, static file (/css/app.css)")
    print()
    print("| connections | Quorlane req/s | p99 | errors | total µs/req | nginx req/s | p99 | errors | total µs/req "
          "| ours/nginx req/s | p99 ours/nginx |")
    print("|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
    for c in scaling:
        row = [str(c)]
        for server in ("ours", "nginx"):
            s = summary("es", server, c) or (summary("d", server, c) if c == conns_main else None)
            ES[(c, server)] = s
            row += [fmt_rps(s and s["rps"]), fmt_ms(s and s["p99"]), errs(s), fmt_us(s and s["cpu"])]
        o, n = ES[(c, "ours")], ES[(c, "nginx")]
        row += [fmt_ratio(ratio(o and o["rps"], n and n["rps"])), fmt_ratio(ratio(o and o["p99"], n and n["p99"]))]
        print("| " + " | ".join(row) + " |")
    print()
print("One connection uses wrk -t1; the others -t2.")
print()

# --- HTTPS.
H = {}
https_rows = [
    ("h", "(h) live page, keep-alive TLS (wrk)", "req/s"),
    ("i", "(i) new TLS connection per request, full handshake (tlsload)", "handshakes/s"),
    ("j", "(j) new TLS connection per request, resumed with a ticket (tlsload -r)", "handshakes/s"),
]
for case, _, _ in https_rows:
    for server in ("ours", "nginx"):
        H[(case, server)] = summary(case, server, conns_main)


def handshakes(s):
    if s is None or s["full"] is None:
        return "—"
    return f"{s['full']:,} full, {s['resumed']:,} resumed"


if any(H.values()):
    print("## HTTPS (64 connections)")
    print()
    print("| case | unit | Quorlane | p50 | p99 | errors | user µs/req | sys µs/req | total µs/req | handshakes "
          "| nginx | p50 | p99 | errors | user µs/req | sys µs/req | total µs/req | handshakes "
          "| ours/nginx | CPU ours/nginx |")
    print("|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
    for case, label, unit in https_rows:
        cells = [label, unit]
        for server in ("ours", "nginx"):
            s = H[(case, server)]
            cells += [fmt_rps(s and s["rps"]), fmt_ms(s and s["p50"]), fmt_ms(s and s["p99"]), errs(s)]
            cells += cpu_cells(s) + [handshakes(s)]
        o, n = H[(case, "ours")], H[(case, "nginx")]
        cells += [fmt_ratio(ratio(o and o["rps"], n and n["rps"])), fmt_ratio(ratio(o and o["cpu"], n and n["cpu"]))]
        print("| " + " | ".join(cells) + " |")
    print()
    protocols = sorted({s["protocol"] for s in H.values() if s and s.get("protocol")})
    print("(h) is wrk over https:// with the cookie of a session started over HTTPS; its connections stay open, so "
          "it measures encrypted requests, not handshakes. (i) and (j) are lib/tlsload.c: each exchange is a new TCP "
          "connection, a TLS handshake, one GET of the live page with \"Connection: close\", the whole reply and "
          "the server's close; (i) keeps no session, (j) offers each slot's last ticket. The CPU columns of (i) and "
          "(j) are per exchange, handshake included. \"handshakes\" counts what the server did, from "
          "SSL_session_reused() in the client"
          + (f"; negotiated: {', '.join(protocols)}." if protocols else "."))
    print()

# --- Behind a load balancer.
K = {n: summary("k", "proxy%d" % n, conns_main) for n in (1, 2)}
if any(K.values()):
    A = S[("a", "ours")]
    print("## (k) Live page through nginx as the load balancer (64 connections)")
    print()
    print("| set-up | req/s | p50 | p99 | errors | user µs/req | sys µs/req | total µs/req | of which nginx | of which instances "
          "| req/s vs (a) direct | CPU vs (a) direct |")
    print("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
    for label, s, proxied in (("(a) one instance, no proxy", A, False),
                              ("(k) one instance behind nginx", K[1], True),
                              ("(k) two instances behind nginx", K[2], True)):
        nginx_part = s["first"] if proxied and s else None
        if not proxied:
            instances = s and s["cpu"]
        elif s and s["cpu"] is not None and nginx_part is not None:
            instances = s["cpu"] - nginx_part
        else:
            instances = None
        cells = [label, fmt_rps(s and s["rps"]), fmt_ms(s and s["p50"]), fmt_ms(s and s["p99"]), errs(s)] + cpu_cells(s)
        cells += [fmt_us(nginx_part), fmt_us(instances)]
        cells += [fmt_ratio(ratio(s and s["rps"], A and A["rps"])), fmt_ratio(ratio(s and s["cpu"], A and A["cpu"]))]
        print("| " + " | ".join(cells) + " |")
    print()
    print(f"nginx: {meta_lines.get('proxy_setup', '?')}. Each wrk thread sends the cookie of a session of its own "
          "(lib/cookies.lua); behind two instances the two sessions live on different instances, so each instance "
          "gets half the connections. The CPU columns count nginx's master and workers and every instance; "
          "\"of which nginx\" is the proxy's share. On 2 cores shared with wrk a second instance cannot add "
          "throughput: the rows show what the proxy costs a request, and that nothing fails.")
    print()

# --- Sessions alive / expiring.
A = S[("a", "ours")]
G = summary("g", "ours", conns_main)
X = summary("x", "ours", conns_main)
sessions = meta_lines.get("sessions", "100000")
fills_g = [keyvalues(read(n)) for n in sorted(os.listdir(RAW)) if n.startswith("gfill_ours_")]
fills_x = [keyvalues(read(n)) for n in sorted(os.listdir(RAW)) if n.startswith("xfill_ours_")]
print("## Live page with many other sessions")
print()
print("| run | Quorlane req/s | p50 | p99 | errors | user µs/req | sys µs/req | total µs/req | req/s vs (a) with none | CPU vs (a) with none |")
print("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
for label, s in (
    ("(a) no other sessions", A),
    (f"(g) {int(sessions):,} idle sessions alive", G),
    (f"(f) while expiry destroys {int(sessions):,} timed-out sessions", X),
):
    cells = [label, fmt_rps(s and s["rps"]), fmt_ms(s and s["p50"]), fmt_ms(s and s["p99"]), errs(s)] + cpu_cells(s)
    cells += [fmt_ratio(ratio(s and s["rps"], A and A["rps"])), fmt_ratio(ratio(s and s["cpu"], A and A["cpu"]))]
    print("| " + " | ".join(cells) + " |")
print()
if fills_x:
    secs = ", ".join(f.get("fill_seconds", "?") for f in fills_x)
    rss = ", ".join(f"{int(f.get('rss_before_kib', 0)) // 1024}→{int(f.get('rss_after_kib', 0)) // 1024} MiB" for f in fills_x)
    print(f"Expiry run: tuning.ini FirstTimeoutMs=5000, ExpiryIntervalMs=1000. Making the sessions took {secs} s per round "
          f"(those older than 5 s start to expire while later ones are still being made); resident size before → after the (a) run: {rss}.")
    print()
if fills_g:
    rss = ", ".join(f"{int(f.get('rss_kib', 0)) // 1024} MiB" for f in fills_g)
    print(f"Idle run: the sessions are cookieless ones kept alive by FirstTimeoutMs=3600000; resident size with them: {rss}.")
    print()

# --- Memory.
mem = {}
for line in (read("memory.txt") or "").splitlines():
    parts = line.split(None, 1)
    if parts:
        mem[parts[0]] = keyvalues(parts[1] if len(parts) > 1 else "")


def made(file_name, default):
    parsed = parse_wrk(read(file_name))
    if parsed and parsed["requests"]:
        return parsed["requests"], parsed
    return default, parsed


def per_session(key, count):
    m = mem.get(key)
    if not m or not count:
        return None
    return (int(m["after_kib"]) - int(m["before_kib"])) * 1024 / count


M = {}
if mem:
    print("## (f) Memory (resident size, VmRSS)")
    print()
    print("| run | sessions | RSS before | RSS after | bytes per session (RSS) | errors; notes |")
    print("|---|---:|---:|---:|---:|---:|")
    for key, label, wrkfile in (
        ("ours_new", "Quorlane, new sessions (cookieless GET /)", "f_new_ours.txt"),
        ("ours_four", "Quorlane, sessions with four pages", None),
        ("express_new", "Express, new sessions (cookieless GET /)", "f_new_express.txt"),
        ("express_four", "Express, sessions with four pages", None),
        ("ours_million", "Quorlane, one million new sessions held", "f_million_ours.txt"),
    ):
        m = mem.get(key)
        if not m:
            continue
        if m.get("skipped"):
            print(f"| {label} | — | — | — | — | skipped: {m.get('note', '')} |")
            continue
        if wrkfile:
            count, parsed = made(wrkfile, int(m.get("sessions", 0)))
            err = errs({"non2xx": parsed["non2xx"], "sockerr": parsed["sockerr"]}) if parsed else "—"
        else:
            count = int(m.get("sessions", 0))
            err = f"{m.get('errors', '?')} failed requests"
        M[key] = {"count": count, "per": per_session(key, count), "m": m, "err": err}
        per = M[key]["per"]
        if m.get("heap_after"):
            heap = (int(m["heap_after"]) - int(m["heap_before"])) / count if count else 0
            err += f"; V8 heap used: {heap:,.0f} B per session"
        print(f"| {label} | {count:,} | {int(m['before_kib']) / 1024:,.1f} MiB | {int(m['after_kib']) / 1024:,.1f} MiB | "
              f"{'—' if per is None else f'{per:,.0f} B'} | {err} |")
    print()
    print("The session count is wrk's count of answers (up to 64 more may have been in flight when it stopped). "
          "Express's resident size is read after a full garbage collection (SIGUSR2 → global.gc()), so it counts live sessions, not garbage. "
          "Quorlane's (f) runs keep sessions alive with a long timeout in tuning.ini.")
    if "ours_million" in mem and not mem["ours_million"].get("skipped"):
        m = mem["ours_million"]
        print(f"One million sessions: process alive afterwards: {'yes' if m.get('alive') == '1' else 'no'}, "
              f"a new request then answered {m.get('answer', '?')}, making them took {m.get('seconds', '?')} s.")
    print()

# --- Targets.
def rps(s):
    return s and s["rps"]


print("## Targets")
print()
print("| case | vs nginx | vs Express | measured | met? |")
print("|---|---|---|---|---|")


def row(case, t_n, t_e, measured, ok):
    print(f"| {case} | {t_n} | {t_e} | {measured} | {met(ok)} |")


def both(r_n, lim_n, r_e, lim_e):
    if r_n is None and r_e is None:
        return None
    ok = True
    if lim_n is not None:
        ok = ok and r_n is not None and r_n >= lim_n
    if lim_e is not None:
        ok = ok and r_e is not None and r_e >= lim_e
    return ok


for case, label in (("a", "(a) live page"), ("b", "(b) gzip")):
    r_n = ratio(rps(S[(case, "ours")]), rps(S[(case, "nginx")]))
    r_e = ratio(rps(S[(case, "ours")]), rps(S[(case, "express")]))
    row(label, "≥ 0.8× nginx", "≥ 10× Express", f"{fmt_ratio(r_n)} nginx, {fmt_ratio(r_e)} Express", both(r_n, 0.8, r_e, 10))
r_n = ratio(rps(S[("c", "ours")]), rps(S[("a", "nginx")]))
r_e = ratio(rps(S[("c", "ours")]), rps(S[("c", "express")]))
row("(c) new browsers", "≥ 0.5× of nginx's (a)", "≥ 10×", f"{fmt_ratio(r_n)} nginx (a), {fmt_ratio(r_e)} Express", both(r_n, 0.5, r_e, 10))
r_n = ratio(rps(S[("d", "ours")]), rps(S[("d", "nginx")]))
row("(d) static", "≥ 0.8×", "—", f"{fmt_ratio(r_n)} nginx", None if r_n is None else r_n >= 0.8)
o, n = E.get((1024, "ours")), E.get((1024, "nginx"))
if o and n:
    p = ratio(o["p99"], n["p99"])
    ok = o["non2xx"] == 0 and o["sockerr"] == 0 and p is not None and p <= 2
    row("(e) 1024 conns", "no errors; p99 ≤ 2× nginx's", "—",
        f"errors {errs(o)}; p99 {fmt_ms(o['p99'])} vs {fmt_ms(n['p99'])} = {fmt_ratio(p)}", ok)
else:
    row("(e) 1024 conns", "no errors; p99 ≤ 2× nginx's", "—", "—", None)
if M:
    new, four, exn, mil = M.get("ours_new"), M.get("ours_four"), M.get("express_new"), M.get("ours_million")
    parts, ok = [], True
    if new and new["per"] is not None:
        parts.append(f"{new['per']:,.0f} B per new session")
        ok = ok and new["per"] <= 2048
    else:
        ok = None
    if four and four["per"] is not None:
        parts.append(f"{four['per']:,.0f} B per four-page session")
        ok = ok and four["per"] <= 16384 if ok is not None else None
    if mil and mil["m"].get("skipped") is None:
        held = mil["m"].get("alive") == "1" and mil["count"] >= 1_000_000 and mil["m"].get("answer") == "200"
        parts.append(f"1,000,000 held: {'yes' if held else 'no'} ({int(mil['m']['after_kib']) / 1024:,.0f} MiB)")
        ok = ok and held if ok is not None else None
    else:
        parts.append("1,000,000 not tried")
        ok = False if ok else ok
    r_e = ratio(new and new["per"], exn and exn["per"])
    parts_e = f"{fmt_ratio(r_e)} Express per new session (RSS)"
    if exn and exn["m"].get("heap_after") and exn["count"] and new and new["per"] is not None:
        heap = (int(exn["m"]["heap_after"]) - int(exn["m"]["heap_before"])) / exn["count"]
        if heap > 0:
            parts_e += f", {new['per'] / heap:.2f}× its V8 heap used per session"
    ok_e = None if r_e is None else r_e <= 0.25
    row("(f) memory", "≤ 2 KiB per new session; ≤ 16 KiB per session with four pages; 1,000,000 new sessions held",
        "≤ 0.25× Express per session", "; ".join(parts) + "; " + parts_e,
        None if ok is None and ok_e is None else bool(ok) and bool(ok_e))
for case, label, target in (("h", "(h) HTTPS live page", "≥ 0.8× nginx's req/s"),
                            ("i", "(i) full handshakes", "≥ 0.8× nginx's handshakes/s"),
                            ("j", "(j) resumed handshakes", "≥ 0.8× nginx's handshakes/s")):
    o, n = H.get((case, "ours")), H.get((case, "nginx"))
    r = ratio(rps(o), rps(n))
    measured = fmt_ratio(r)
    ok = None if r is None else r >= 0.8 and o["non2xx"] == 0 and o["sockerr"] == 0
    if case == "j" and o and o["full"] is not None:
        measured += f"; resumed {o['resumed']:,} of {o['full'] + o['resumed']:,} handshakes"
        # Only a slot's first connection may be a full one.
        ok = ok and o["full"] <= conns_main * o["rounds"]
    if r is not None:
        measured += f"; CPU per request {fmt_ratio(ratio(o['cpu'], n['cpu']))} nginx's"
    row(label, target, "—", measured, ok)
for n in (1, 2):
    k = K.get(n)
    if k:
        ok = k["non2xx"] == 0 and k["sockerr"] == 0
        row(f"(k) {'one instance' if n == 1 else 'two instances'} behind nginx", "no errors", "—",
            f"errors {errs(k)}; {fmt_ratio(ratio(rps(k), rps(A)))} of (a)'s req/s", ok)
# CPU a request costs the server, against nginx serving the same bytes: far
# steadier than requests/s on two cores shared with wrk.
def cpu_row(label, ours, ref, limit, ref_name, rps_limit=None):
    r = ratio(ours and ours["cpu"], ref and ref["cpu"])
    measured = f"{fmt_us(ours and ours['cpu'])} vs {fmt_us(ref and ref['cpu'])} µs = {fmt_ratio(r)}"
    ok = None if r is None else r <= limit
    target = f"CPU per request ≤ {limit}× {ref_name}"
    if rps_limit is not None:
        q = ratio(rps(ours), rps(ref))
        measured += f"; req/s {fmt_ratio(q)}"
        ok = None if ok is None or q is None else ok and q >= rps_limit
        target += f", req/s ≥ {rps_limit}×"
    row(label, target, "—", measured, ok)


cpu_row("(a) live page, CPU", S[("a", "ours")], S[("a", "nginx")], 1.1, "nginx's", rps_limit=1.0)
cpu_row("(b) gzip, CPU", S[("b", "ours")], S[("b", "nginx")], 1.0, "nginx's")
cpu_row("(c) new browsers, CPU", S[("c", "ours")], S[("a", "nginx")], 1.5, "nginx's (a)")
cpu_row("(d) static, CPU", S[("d", "ours")], S[("d", "nginx")], 1.0, "nginx's")
if o1024 := E.get((1024, "ours")):
    n1024 = E.get((1024, "nginx"))
    p = ratio(o1024["p99"], n1024 and n1024["p99"])
    ok = None if p is None else o1024["non2xx"] == 0 and o1024["sockerr"] == 0 and p <= 1.0
    row("(e) 1024 conns, tail", "no errors; p99 ≤ 1.0× nginx's", "—", f"p99 {fmt_ratio(p)} nginx's", ok)
# The tail: p99 at 64 and 256 connections, live page and static file.
for label, table in (("live page", E), ("static file", ES)):
    cells, ok = [], None
    for c in (64, 256):
        o, n = table.get((c, "ours")), table.get((c, "nginx"))
        p = ratio(o and o["p99"], n and n["p99"])
        if p is None:
            continue
        cells.append(f"{c}: {fmt_ms(o['p99'])} vs {fmt_ms(n['p99'])} = {fmt_ratio(p)}")
        ok = (ok is not False) and p <= 1.0
    if cells:
        row(f"(e) tail, {label}", "p99 at 64 and 256 conns ≤ 1.0× nginx's", "—", "; ".join(cells), ok)
r = ratio(rps(X), rps(A))
row("(f) during expiry", "≥ 0.8× of (a)", "—", fmt_ratio(r), None if r is None else r >= 0.8)
r = ratio(rps(G), rps(A))
row("(g) 100k idle", "≥ 0.9× of (a) with none", "—", fmt_ratio(r), None if r is None else r >= 0.9)
print()

# --- The session store, off and on.
L = {(kind, store): summary("l%s%s" % (kind, store), "ours", conns_main)
     for kind in ("page", "post", "new") for store in ("off", "on")}
if any(L.values()):
    print("## (l) Session store off and on, in the same rounds (64 connections)")
    print()
    print("| case | store off req/s | p99 | errors | store on req/s | p99 | errors | on/off req/s | CPU on/off | goal | met? |")
    print("|---|---:|---:|---:|---:|---:|---:|---:|---:|---|---|")
    for kind, label, goal in (("page", "live page", 0.95), ("post", "form post, a change each time", 0.8),
                              ("new", "new browsers (cookieless GET /)", 0.95)):
        off, on = L[(kind, "off")], L[(kind, "on")]
        r = ratio(rps(on), rps(off))
        ok = None if r is None else r >= goal and on["non2xx"] == 0 and on["sockerr"] == 0
        cells = [f"(l) {label}", fmt_rps(off and off["rps"]), fmt_ms(off and off["p99"]), errs(off),
                 fmt_rps(on and on["rps"]), fmt_ms(on and on["p99"]), errs(on), fmt_ratio(r),
                 fmt_ratio(ratio(on and on["cpu"], off and off["cpu"])), f"≥ {goal}×", met(ok)]
        print("| " + " | ".join(cells) + " |")
    print()
    restarts = [keyvalues(read(n)) for n in sorted(os.listdir(RAW)) if n.startswith("lrestart_ours_")]
    if restarts:
        times = ", ".join(f"{f.get('restart_ms', '?')} ms (answer {f.get('answer', '?')})" for f in restarts)
        stored = ", ".join(f.get("stored_after_new_browsers", "?") for f in restarts)
        print(f"Restart with the store on (SIGTERM, a new process on the same file, the first answer of the session "
              f"taken up): {times}. Records in the store after the new-browser run: {stored} (the sessions of "
              "the rows before it; new browsers are never written).")
        print()
# --- (o) The metrics page's scrape time.
o = keyvalues(read("o_ours.txt") or "")
if o:
    print("## (o) Metrics page scrape time")
    print()
    print("| live sessions | scrape time, median of %s | fastest | page bytes |" % o.get("scrapes", "?"))
    print("|---:|---:|---:|---:|")
    print(f"| none | {o.get('empty_ms', '?')} ms | {o.get('empty_min_ms', '?')} ms | — |")
    print(f"| {int(float(o.get('live_sessions') or 0)):,} | {o.get('full_ms', '?')} ms | {o.get('full_min_ms', '?')} ms "
          f"| {o.get('page_bytes', '?')} |")

# --- The Redis store, off and on.
MR = {(kind, store): summary("m%s%s" % (kind, store), "ours" if store == "off" else "oursredis", conns_main)
      for kind in ("page", "post") for store in ("off", "on")}
if any(MR.values()):
    print("## (m) Redis store off and on, in the same rounds (64 connections)")
    print()
    print("| case | store off req/s | p99 | errors | store on req/s | p99 | errors | on/off req/s | CPU on/off "
          "| of which Redis µs/req | goal | met? |")
    print("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---|---|")
    for kind, label, goal in (("page", "live page", 0.95), ("post", "form post, a change each time", 0.8)):
        off, on = MR[(kind, "off")], MR[(kind, "on")]
        r = ratio(rps(on), rps(off))
        ok = None if r is None else r >= goal and on["non2xx"] == 0 and on["sockerr"] == 0
        redis_part = on["cpu"] - on["first"] if on and on["cpu"] is not None and on["first"] is not None else None
        cells = [f"(m) {label}", fmt_rps(off and off["rps"]), fmt_ms(off and off["p99"]), errs(off),
                 fmt_rps(on and on["rps"]), fmt_ms(on and on["p99"]), errs(on), fmt_ratio(r),
                 fmt_ratio(ratio(on and on["cpu"], off and off["cpu"])), fmt_us(redis_part), f"≥ {goal}× req/s", met(ok)]
        print("| " + " | ".join(cells) + " |")
    off, on = MR[("page", "off")], MR[("page", "on")]
    if off and on and off["p99"] is not None and on["p99"] is not None:
        d = on["p99"] - off["p99"]
        print(f"| (m) live page p99, on − off | {fmt_ms(off['p99'])} | | | {fmt_ms(on['p99'])} | | | {d:+.2f} ms | | "
              f"| ≤ +1 ms | {met(d <= 1.0)} |")
    print()
    keys = [keyvalues(read(n)).get("keys_after", "?") for n in sorted(os.listdir(RAW)) if n.startswith("mkeys_")]
    print("Both servers have [CLUSTER] Route=a; with the store on, port.ini [SESSIONS] Store=redis:// names a "
          "redis-server on loopback (nothing saved to disk) started for the case, and the CPU columns add "
          "redis-server's time to Quorlane's. Medians over rounds; which store goes first alternates by round."
          + (f" Keys in Redis after each round's run: {', '.join(keys)}." if keys else ""))
    print()

# --- A rolling restart under load.
rolling = []
for name in sorted(os.listdir(RAW)):
    m = re.match(r"p_proxy2_c%d_r(\d+)\.txt$" % conns_main, name)
    if m:
        text = read(name)
        parsed = parse_wrk(text) or {}
        st = re.search(r"^Statuses:(.*)$", text or "", re.M)
        ch = re.search(r"^Cookie changes: (\d+)", text or "", re.M)
        restart = keyvalues(read("prestart_proxy2_r%s.txt" % m.group(1)))
        rolling.append((m.group(1), parsed, st.group(1).strip() if st else "?", ch.group(1) if ch else "?", restart))
if rolling:
    print("## (p) Two instances behind nginx through a rolling restart, under load (64 connections)")
    print()
    print("| round | requests answered | req/s | p50 | p99 | failed (non-2xx/3xx) | socket errors | statuses "
          "| cookie changes | a: stop / start | b: stop / start | goal | met? |")
    print("|---|---:|---:|---:|---:|---:|---:|---|---:|---:|---:|---|---|")
    for r, parsed, statuses, changes, restart in rolling:
        failed = parsed.get("non2xx", 0)
        sockerr = parsed.get("sockerr", 0)
        ok = None if parsed.get("requests") is None else failed == 0 and sockerr == 0
        cells = [r, f"{parsed['requests']:,}" if parsed.get("requests") else "—", fmt_rps(parsed.get("rps")),
                 fmt_ms(parsed.get("p50")), fmt_ms(parsed.get("p99")), str(failed),
                 parsed.get("sockdetail", str(sockerr)), statuses, changes,
                 f"{restart.get('a_stop_ms', '?')} / {restart.get('a_start_ms', '?')} ms",
                 f"{restart.get('b_stop_ms', '?')} / {restart.get('b_start_ms', '?')} ms", "0 failed", met(ok)]
        print("| " + " | ".join(cells) + " |")
    print()
    print("deploy/nginx/quorlane.conf as shipped in front of two instances (routes a and b, the Redis store, fixed "
          "ports); wrk -t2 -c64 with lib/rolling.lua: each thread is a browser whose session lives on one instance, "
          "takes the cookie the replies set, and sends the live page three times in four and a form post the fourth. "
          "A third of the way in the script restarts a (SIGTERM, wait for the exit, start on the same port: the "
          "times in the table), two thirds in b. Failed: any answer but 2xx/3xx (a \"session ended\" 500 or a "
          "502 included). Cookie changes: replies that named another instance (takeovers) as the threads saw them.")
    print()
print()

# --- The access log, off and on.
N = {access: summary("nlog%s" % access, "ours", conns_main) for access in ("off", "on")}
NGINX_LOG = summary("nlogon", "nginx", conns_main)
if any(N.values()):
    print("## (n) Access log off and on, in the same rounds (live page, 64 connections)")
    print()
    print("| run | req/s | p50 | p99 | errors | user µs/req | sys µs/req | total µs/req | req/s vs log off | goal | met? |")
    print("|---|---:|---:|---:|---:|---:|---:|---:|---:|---|---|")
    off, on = N["off"], N["on"]
    r = ratio(rps(on), rps(off))
    for label, s, goal, ok in (
        ("(n) Quorlane, access log off", off, "—", None),
        ("(n) Quorlane, access log on (file, combined)", on, "≥ 0.9×",
         None if r is None else r >= 0.9 and on["non2xx"] == 0 and on["sockerr"] == 0),
        ("(n) nginx, access log on (combined, buffer=64k flush=1s), reference", NGINX_LOG, "—", None),
    ):
        cells = [label, fmt_rps(s and s["rps"]), fmt_ms(s and s["p50"]), fmt_ms(s and s["p99"]), errs(s)] + cpu_cells(s)
        cells += [fmt_ratio(ratio(rps(s), rps(off))), goal, met(ok) if goal != "—" else "—"]
        print("| " + " | ".join(cells) + " |")
    print()
    counts = [keyvalues(read(n)) for n in sorted(os.listdir(RAW)) if n.startswith("nlines_ours_")]
    if counts:
        text = ", ".join(f"{f.get('lines', '?')} lines, {int(f.get('bytes', 0)) // 1024} KiB, {f.get('dropped', '?')} dropped"
                         for f in counts)
        print(f"Access log written per round (the session's start included): {text}.")
        print()
print(f"Raw wrk output: bench/results/raw/{os.path.basename(os.path.normpath(RAW))}/ (not committed).")
