#!/usr/bin/env python3
"""The normal client: what an ordinary visitor sees while an attack runs.

From its own loopback address (127.0.0.2 by default: the server counts
connections and sessions per client address, and the attacks come from
127.0.0.1), it keeps CONNS browsers busy, each on its own keep-alive
connection and its own session: the start sequence (GET /, /$/start,
/$/page), then one live page (/page/TAbout by default) after another, as
fast as the answers come (closed loop). Every PROBE seconds a new visitor
arrives on a new connection and runs a whole first visit: the start
sequence, the four pages and a login post; it must get a session and every
page.

Prints one JSON object: requests and requests/s of the busy browsers,
latency percentiles (ms), failures by kind, and the probes' outcome.

Usage: normal.py --port N --seconds S [--conns 4] [--bind 127.0.0.2] ...
"""
import argparse
import collections
import json
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from httpio import COOKIE_NAME, Engine, Request, Sleep, percentile, visitor_script  # noqa: E402


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--bind", default="127.0.0.2")
    parser.add_argument("--seconds", type=float, required=True)
    parser.add_argument("--conns", type=int, default=4)
    parser.add_argument("--page", default="/page/TAbout")
    parser.add_argument("--probe", type=float, default=1.0, help="seconds between new visitors; 0: none")
    args = parser.parse_args()

    engine = Engine(args.host, args.port)
    start = time.monotonic()
    until = start + args.seconds
    latencies = []
    per_second = collections.Counter()
    failures = collections.Counter()
    sessions = {"started": 0, "refused": 0, "lost": 0}
    probes = []

    def count(response):
        if response.error:
            failures[response.error.split(":")[0]] += 1
            return
        latencies.append(response.latency)
        per_second[int(time.monotonic() - start)] += 1
        if response.status not in (200, 302):
            failures[f"status {response.status}"] += 1

    def busy_browser():
        while True:
            # A session first: the start sequence, again after a refusal.
            first = yield Request("GET", "/")
            count(first)
            cookie = first.cookie()
            if first.status != 200 or not cookie:
                sessions["refused"] += 1
                yield Sleep(1.0)
                continue
            header = [("Cookie", f"{COOKIE_NAME}={cookie}")]
            ok = True
            for path in ("/$/start?w=1200&h=800", "/$/page"):
                response = yield Request("GET", path, header)
                count(response)
                ok = ok and not response.error and response.status in (200, 302)
            if not ok:
                yield Sleep(1.0)
                continue
            sessions["started"] += 1
            while True:
                response = yield Request("GET", args.page, header)
                count(response)
                if response.status == 500 and response.deletes_cookie():
                    sessions["lost"] += 1
                    break  # the session is gone: start a new one
                if response.error:
                    yield Sleep(0.05)

    def probe():
        result = {"at": time.monotonic() - start}
        probes.append(result)
        began = time.monotonic()
        yield from visitor_script(result)
        result["seconds"] = time.monotonic() - began

    def schedule_probe():
        if time.monotonic() + 0.5 < until:
            engine.add(probe(), bind=args.bind, timeout=10.0)
            engine.call_later(args.probe, schedule_probe)

    for _ in range(args.conns):
        engine.add(busy_browser(), bind=args.bind, timeout=10.0)
    if args.probe > 0:
        engine.call_later(args.probe / 2, schedule_probe)
    engine.run(until)
    elapsed = time.monotonic() - start
    engine.close_all()

    def ms(value):
        return None if value is None else round(value * 1000, 3)

    probe_latencies = [l for p in probes for l in p.get("latencies", [])]
    first_statuses = collections.Counter(str(p.get("first_status", 0)) for p in probes)
    done_probes = [p for p in probes if "seconds" in p]
    report = {
        "seconds": round(elapsed, 2),
        "conns": args.conns,
        "page": args.page,
        "requests": len(latencies),
        "rps": round(len(latencies) / elapsed, 1),
        "p50_ms": ms(percentile(latencies, 0.50)),
        "p90_ms": ms(percentile(latencies, 0.90)),
        "p99_ms": ms(percentile(latencies, 0.99)),
        "max_ms": ms(max(latencies) if latencies else None),
        "failures": dict(failures),
        "sessions": sessions,
        "probes": len(done_probes),
        "probes_ok": sum(1 for p in done_probes if p["ok"]),
        "probe_first_status": dict(first_statuses),
        "probe_failed_at": dict(collections.Counter(p["failed_at"] for p in done_probes if "failed_at" in p)),
        "probe_p99_ms": ms(percentile(probe_latencies, 0.99)),
        "probe_visit_max_ms": ms(max((p["seconds"] for p in done_probes), default=None)),
        "per_second": [per_second.get(i, 0) for i in range(int(elapsed) + 1)],
    }
    print(json.dumps(report))


if __name__ == "__main__":
    main()
