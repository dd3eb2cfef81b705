"""Turns bench/tail's raw folder into its Markdown table.

Usage: tailreport.py RAW_FOLDER
RAW_FOLDER holds meta.txt, and for each run <tool>_<target>_<server>_c<N>_r<R>.txt
(wrk's output, or latload's key=value line) and .stall (stallprobe's line).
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
        result = {"p99": int(kv["p99_us"]) / 1000, "rps": float(kv["rps"]),
                  "errors": int(kv["non2xx"]) + int(kv["errors"])}
    result["stop"] = float(stall["max_stall_ms"])
    return result


TOOLS = {"rate": "steady", "lat": "closed", "wrk": "wrk"}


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
print("Three measures of p99. **wrk's** corrects for coordinated omission: it adds the requests that would "
      "have been sent while an answer was late. **closed** (lib/latload.c, the same closed loop) is each "
      "request's own time from its send to the last byte of its answer. **steady** is latload at "
      f"{int(meta['rate']):,} requests/s in all, a load both servers keep up with, each request's own time "
      "again. On this virtual machine the host stops every CPU at once now and then, for 5 to 100 ms; "
      "lib/stallprobe.c measures those stops during each run (the *stop* columns below: the longest, ms). "
      "One stop covering more than 1% of a run makes wrk's p99 the stop's length, whichever server was under "
      "load; latload's counts only the requests under way during it. In a closed loop the faster server also "
      "keeps the client busier, on the same two CPUs, and the client's own queueing lands in its latencies; "
      "at a steady rate the client does the same work for both, so that is the like-for-like comparison "
      "and the one judged by.")
print()
# Only the measures that ran (BENCH_TAIL_MEASURES) get columns.
present = [tool for tool in ("rate", "lat", "wrk") if any(n.startswith(tool + "_") for n in os.listdir(raw))]
header = ["case"]
for tool in present:
    header += [f"{TOOLS[tool]} p99, median: ours / nginx", "pairs ours ≤ nginx"]
    if tool == "wrk":
        header.append("req/s (wrk, median): ours / nginx")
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
            if tool == "rate":
                ok = o is not None and o <= n
            errors += sum(o_["errors"] for _, o_, _ in pairs)
            cells += [f"{ms(o)} / {ms(n)}", f"{wins} of {len(pairs)}"]
            if tool == "wrk":
                ro, rn = med([o_["rps"] for _, o_, _ in pairs]), med([n_["rps"] for _, _, n_ in pairs])
                cells.append(f"{ro:,.0f} / {rn:,.0f}" if ro and rn else "—")
            for r, o_, n_ in pairs:
                detail.append(f"| {label}, {conns} | {TOOLS[tool]} | {r} "
                              f"| {ms(o_['p99'])} | {o_['stop']:.1f} | {ms(n_['p99'])} | {n_['stop']:.1f} |")
        verdict = "—" if ok is None else "yes" if ok and errors == 0 else "no"
        print(f"| {label}, {conns} | " + " | ".join(cells) + f" | {verdict} |")
print()
print("Met: the steady-rate median no higher than nginx's, and no error answers in any run (— when the "
      "steady measure did not run).")
print()
print("Each pair: p99, and the longest stop of the whole machine during the run (ms).")
print()
print("| case | tool | pair | Quorlane p99 | stop | nginx p99 | stop |")
print("|---|---|---:|---:|---:|---:|---:|")
print("\n".join(detail))
