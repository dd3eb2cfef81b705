"""1. Full-session flood from one address (127.0.0.1).

wrk opens as many full sessions as it can (session_flood.lua: GET /, the
start sequence, the four pages and a login post, one session after another
on each connection) while the normal client works from 127.0.0.2. A full
session has sent its second request, so the server never ends it to make
room: once the address holds MaxSessionsPerAddress of them, every new
browser from it gets 503 and the resident size must stop growing.
"""
import os

from common import (NormalClient, Sampler, Server, compare, finish_wrk, log, mib, normal_baseline, normal_targets,
                    refused_sum, start_wrk, target, wait_for_report)

NAME = "session-flood"
TITLE = "Full-session flood from one address"
DEFAULT_SECONDS = 60
LUA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "session_flood.lua")


def run(options):
    seconds = options.duration or DEFAULT_SECONDS
    limits = {"MaxSessions": options.max_sessions, "MaxSessionsPerAddress": options.max_sessions_per_address}
    server = Server(options.build_dir, limits=limits).start()
    sampler = Sampler(server).start()
    rss_idle = server.rss_kib()
    baseline = normal_baseline(server, options.baseline, options)

    rss_before = server.rss_kib()
    lines_before = len(server.limit_lines())
    cpu_before = server.cpu_seconds()
    t0 = sampler.mark()
    log(f"flood: {options.flood_conns} connections for {seconds} s; normal client meanwhile")
    wrk = start_wrk(f"http://127.0.0.1:{server.port}/", seconds, options.flood_conns, options.flood_conns, LUA)
    during = NormalClient(server.port, seconds, options.normal_conns, options.normal_bind).result()
    flood = finish_wrk(wrk, seconds)
    t1 = sampler.mark()
    cpu_flood = server.cpu_seconds() - cpu_before
    rss_flood_end = server.rss_kib()
    lines = wait_for_report(server, len(server.limit_lines()))
    rss_after = server.rss_kib()
    samples = sampler.stop()
    status, took = server.stop()

    counts = {}
    for line in flood["raw"].splitlines():
        if line.startswith("FLOOD "):
            counts = {k: float(v) for k, v in (pair.split("=") for pair in line.split()[1:])}
            counts = {k: v if k == "fill_seconds" else int(v) for k, v in counts.items()}
    flood_rss = [rss for t, rss in samples if t0 <= t <= t1]
    rss_max = max(flood_rss) if flood_rss else None
    # The second half of the flood: the table is full, the size must stay flat.
    half = [rss for t, rss in samples if (t0 + t1) / 2 <= t <= t1]
    growth_second_half = (max(half) - min(half)) if half else None
    established = counts.get("established", 0)
    per_session = (rss_flood_end - rss_before) * 1024 / established if established else None
    bound_total = per_session * options.max_sessions if per_session else None
    bound_address = per_session * options.max_sessions_per_address if per_session else None
    _, evicted, turned_away = refused_sum(lines[lines_before:])
    timeline = [(round(t - t0, 1), mib(rss)) for t, rss in samples[::10]]

    view = compare(baseline, during)
    figures = {
        "flood_seconds": flood.get("seconds"),
        "flood_requests": flood.get("requests"),
        "flood_non_2xx_3xx": flood.get("non_2xx_3xx"),
        "flood_socket_errors": flood.get("socket_errors"),
        "sessions_started": counts.get("started"),
        "sessions_established": established,
        "full_sessions": counts.get("full"),
        "full_sessions_per_s": round(counts.get("full", 0) / seconds, 1),
        "fill_seconds": counts.get("fill_seconds"),
        "full_sessions_per_s_while_room": round(counts["full"] / counts["fill_seconds"], 1)
        if counts.get("fill_seconds") else None,
        "answered_503": counts.get("busy503"),
        "answered_500_session_ended": counts.get("ended500"),
        "other_failures": counts.get("other"),
        "server_evicted": evicted,
        "server_turned_away": turned_away,
        "rss_idle_mib": mib(rss_idle),
        "rss_before_flood_mib": mib(rss_before),
        "rss_max_mib": mib(rss_max),
        "rss_end_of_flood_mib": mib(rss_flood_end),
        "rss_10s_later_mib": mib(rss_after),
        "rss_growth_second_half_kib": growth_second_half,
        "bytes_per_full_session": round(per_session) if per_session else None,
        "bound_max_sessions_mib": round(bound_total / 2**20, 1) if bound_total else None,
        "bound_per_address_mib": round(bound_address / 2**20, 1) if bound_address else None,
        "server_cpu_s_during_flood": round(cpu_flood, 1),
        "rss_timeline_mib": timeline,
        "exit_status": status,
    }
    targets = normal_targets(view)
    targets.append(target(
        "resident memory bounded by the session limits",
        f"{established} sessions held from 127.0.0.1 (limit {options.max_sessions_per_address}); RSS max "
        f"{mib(rss_max)} MiB; growth over the flood's second half {growth_second_half} KiB",
        established <= options.max_sessions_per_address and growth_second_half is not None
        and growth_second_half < 4096))
    summary = [
        f"limits: MaxSessions={options.max_sessions}, MaxSessionsPerAddress={options.max_sessions_per_address}",
        f"flood: {flood.get('requests')} requests in {flood.get('seconds')} s from {options.flood_conns} connections; "
        f"{counts.get('started')} sessions started, {established} established, {counts.get('full')} full "
        f"({figures['full_sessions_per_s']}/s over the flood; {figures['full_sessions_per_s_while_room']}/s over the "
        f"{counts.get('fill_seconds')} s until the last one); {counts.get('busy503')} answers 503, "
        f"{counts.get('ended500')} answers 500 (session ended before its next step)",
        f"server: {evicted} fresh sessions evicted, {turned_away} newcomers turned away (its stderr reports)",
        f"RSS: idle {mib(rss_idle)} MiB, before flood {mib(rss_before)} MiB, max {mib(rss_max)} MiB, end of flood "
        f"{mib(rss_flood_end)} MiB, 10 s later {mib(rss_after)} MiB",
        f"bytes per full session: {figures['bytes_per_full_session']} (RSS growth / sessions established); bound: "
        f"MaxSessions x that = {figures['bound_max_sessions_mib']} MiB, one address "
        f"{figures['bound_per_address_mib']} MiB",
        f"RSS timeline (s from flood start, MiB): {timeline}",
    ]
    return {"figures": figures, "normal": view, "targets": targets, "summary": summary,
            "limit_lines": lines, "limits": limits}
