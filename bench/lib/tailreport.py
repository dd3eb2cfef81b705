"""Turns bench/tail's raw folder into its Markdown table.

Usage: tailreport.py RAW_FOLDER
RAW_FOLDER holds meta.txt, and for each run <tool>_<target>_<server>_c<N>_r<R>.txt
(wrk's output, or latload's key=value lines) and .stall (the stops: stallprobe's line, or the
same fields of latload's).
"""
import os
import re
import statistics
import sys

raw = sys.argv[1]
meta = dict(line.rstrip("\n").split("=", 1) for line in open(os.path.join(raw, "meta.txt")))


def millis(text):
    value, unit = re.fullmatch(r"([\d.]+)(us|ms|s)", text).groups()
    return float(value) * {"us": 0.001, "ms": 1.0, "s": 1000.0}[unit]


def run(name):
    text = open(os.path.join(raw, name + ".txt")).read()
    stall = dict(kv.split("=") for kv in open(os.path.join(raw, name + ".stall")).read().split())
    if name.startswith("wrk_"):
        errors = re.search(r"Non-2xx or 3xx responses: (\d+)", text)
        result = {"p99": millis(re.search(r"^\s+99%\s+(\S+)", text, re.M).group(1)),
                  "rps": float(re.search(r"Requests/sec:\s+([\d.]+)", text).group(1)),
                  "errors": int(errors.group(1)) if errors else 0}
    else:
        kv = dict(item.split("=") for item in text.split())
        # Paced runs are judged on each request's time less the machine's
        # stops within it; the others on the time as measured.
        p99 = kv["p99_run_us"] if name.startswith("paced_") else kv["p99_us"]
        result = {"p99": int(p99) / 1000, "rps": float(kv["rps"]),
                  "errors": int(kv["non2xx"]) + int(kv["errors"]),
                  "skipped": int(kv.get("skipped", 0)), "requests": int(kv["requests"])}
    result["stop"] = float(stall["max_stall_ms"])
    return result


TOOLS = {"paced": "paced", "rate": "steady", "lat": "closed", "wrk": "wrk"}


def ms(v):
    return "—" if v is None else f"{v:.2f} ms"


def med(values):
    return statistics.median(values) if values else None


rounds = sorted({int(m.group(1)) for n in os.listdir(raw) if (m := re.search(r"_r(\d+)\.txt$", n))})
print("# The tail: p99 at 64 and 256 connections, Quorlane and nginx in pairs")
print()
print(f"`bench/tail` on commit {meta['commit']} (Release build), {meta['date']}: runs of {meta['duration']} "
      f"at 64 and 256 connections (two client threads), {meta['rounds']} pairs per case and tool, the two "
      f"servers side by side and each pair back to back, which goes first alternating. nginx {meta['nginx']} "
      "serves the same bytes from files, with 2 workers.")
print()
print("Four measures of p99. **wrk's** corrects for coordinated omission: it adds the requests that would "
      "have been sent while an answer was late. **closed** (lib/latload.c, the same closed loop) is each "
      "request's own time from its send to the last byte of its answer. **steady** is latload at "
      f"{int(meta['rate']):,} requests/s in all, a load both servers keep up with, each request's own time "
      "again; a turn missed while the answer before it was awaited is made up as soon as it comes. "
      "**paced** is the same rate, but a turn that fell within a stop of the whole machine is skipped (the "
      "client could not have sent it), and each request's time is taken less the time within it when any "
      "CPU stood still. On this virtual "
      "machine the host stops every CPU at once, several times a second, for 1 to 200 ms (3–15% of the "
      "time in all, idle or busy); the probe of lib/stops.h measures those stops during each run (the "
      "*stop* columns below: the longest, ms). One stop covering more than 1% of a run makes wrk's p99 the "
      "stop's length, whichever server was under load. After a stop a steady client makes up the missed "
      "turns as a closed-loop rush, and the rushes of a run with more stopped time fill its p99. In a closed "
      "loop the faster server also keeps the client busier, on the same two CPUs, and the client's own "
      "queueing lands in its latencies. Paced, the load is the same for both servers, before and after a "
      "stop, and what is left of each request's time is what the server (and the client beside it) took "
      "while the machine ran: that is the comparison judged by.")
print()
# Only the measures that ran (BENCH_TAIL_MEASURES) get columns.
present = [tool for tool in ("paced", "rate", "lat", "wrk") if any(n.startswith(tool + "_") for n in os.listdir(raw))]
header = ["case"]
for tool in present:
    header += [f"{TOOLS[tool]} p99, median: ours / nginx", "pairs ours ≤ nginx"]
    if tool == "wrk":
        header.append("req/s (wrk, median): ours / nginx")
    if tool == "paced":
        header.append("turns skipped (median): ours / nginx")
header.append("met?")
print("| " + " | ".join(header) + " |")
print("|" + "|".join("---:" if h.startswith("pairs") else "---" for h in header) + "|")
detail = []
for target, label in (("page", "live page"), ("static", "static file")):
    for conns in (64, 256):
        cells, ok = [], None
        errors = 0
        for tool in present:
            pairs = []
            for r in rounds:
                try:
                    pairs.append((r, run(f"{tool}_{target}_ours_c{conns}_r{r}"),
                                  run(f"{tool}_{target}_nginx_c{conns}_r{r}")))
                except (FileNotFoundError, AttributeError, KeyError, ValueError):
                    continue
            o, n = med([o["p99"] for _, o, _ in pairs]), med([n["p99"] for _, _, n in pairs])
            wins = sum(1 for _, o_, n_ in pairs if o_["p99"] <= n_["p99"])
            if tool == "paced":
                ok = o is not None and o <= n
            errors += sum(o_["errors"] for _, o_, _ in pairs)
            cells += [f"{ms(o)} / {ms(n)}", f"{wins} of {len(pairs)}"]
            if tool == "wrk":
                ro, rn = med([o_["rps"] for _, o_, _ in pairs]), med([n_["rps"] for _, _, n_ in pairs])
                cells.append(f"{ro:,.0f} / {rn:,.0f}" if ro and rn else "—")
            if tool == "paced":
                def skipped(run):
                    return 100 * run["skipped"] / max(1, run["skipped"] + run["requests"])
                so, sn = med([skipped(o_) for _, o_, _ in pairs]), med([skipped(n_) for _, _, n_ in pairs])
                cells.append(f"{so:.1f}% / {sn:.1f}%" if so is not None else "—")
            for r, o_, n_ in pairs:
                detail.append(f"| {label}, {conns} | {TOOLS[tool]} | {r} "
                              f"| {ms(o_['p99'])} | {o_['stop']:.1f} | {ms(n_['p99'])} | {n_['stop']:.1f} |")
        verdict = "—" if ok is None else "yes" if ok and errors == 0 else "no"
        print(f"| {label}, {conns} | " + " | ".join(cells) + f" | {verdict} |")
print()
print("Met: the paced median no higher than nginx's, and no error answers in any run (— when the "
      "paced measure did not run).")
print()
print("Each pair: p99 (paced: less the stops), and the longest stop of the whole machine during the run (ms).")
print()
print("| case | tool | pair | Quorlane p99 | stop | nginx p99 | stop |")
print("|---|---|---:|---:|---:|---:|---:|")
print("\n".join(detail))
