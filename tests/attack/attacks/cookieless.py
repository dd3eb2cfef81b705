"""2. Cookieless requests flood (127.0.0.1).

wrk sends GET / without a cookie as fast as it can: every answer starts a
new session. Such sessions never send a second request, so at the address's
limit the server ends the oldest of them to make room; the count of
sessions, and the resident size with it, must stay bounded. The server runs
with the product's limits (no [LIMITS] in port.ini): sized from the
machine's memory.
"""
from common import (NormalClient, Sampler, Server, compare, finish_wrk, log, mib, normal_baseline, normal_targets,
                    refused_sum, session_limits_from, start_wrk, target, wait_for_report)

NAME = "cookieless"
TITLE = "Cookieless requests flood"
DEFAULT_SECONDS = 45


def run(options):
    seconds = options.duration or DEFAULT_SECONDS
    server = Server(options.build_dir).start()
    sampler = Sampler(server).start()
    rss_idle = server.rss_kib()
    baseline = normal_baseline(server, options.baseline, options)

    rss_before = server.rss_kib()
    lines_before = len(server.limit_lines())
    t0 = sampler.mark()
    conns = max(options.flood_conns, 64)
    log(f"flood: cookieless GET / on {conns} connections for {seconds} s; normal client meanwhile")
    wrk = start_wrk(f"http://127.0.0.1:{server.port}/", seconds, 2, conns)
    during = NormalClient(server.port, seconds, options.normal_conns, options.normal_bind).result()
    flood = finish_wrk(wrk, seconds)
    t1 = sampler.mark()
    rss_flood_end = server.rss_kib()
    lines = wait_for_report(server, len(server.limit_lines()))
    samples = sampler.stop()
    status, _ = server.stop()

    flood_rss = [rss for t, rss in samples if t0 <= t <= t1]
    rss_max = max(flood_rss) if flood_rss else None
    half = [(t, rss) for t, rss in samples if (t0 + t1) / 2 <= t <= t1]
    growth_second_half = (half[-1][1] - half[0][1]) if len(half) > 1 else None
    growth_rate = growth_second_half / (half[-1][0] - half[0][0]) if growth_second_half is not None else None
    created = (flood.get("requests") or 0) - (flood.get("non_2xx_3xx") or 0)
    _, evicted, turned_away = refused_sum(lines[lines_before:])
    limits = session_limits_from(lines)
    per_address = limits[1] if limits else None
    per_created = (rss_flood_end - rss_before) * 1024 / created if created else None
    timeline = [(round(t - t0, 1), mib(rss)) for t, rss in samples[::10]]
    view = compare(baseline, during)
    figures = {
        "flood_requests": flood.get("requests"),
        "flood_rps": flood.get("rps"),
        "flood_non_2xx_3xx": flood.get("non_2xx_3xx"),
        "flood_socket_errors": flood.get("socket_errors"),
        "sessions_created": created,
        "server_evicted": evicted,
        "server_turned_away": turned_away,
        "session_limits": {"total": limits[0], "per_address": limits[1]} if limits else None,
        "rss_idle_mib": mib(rss_idle),
        "rss_before_flood_mib": mib(rss_before),
        "rss_max_mib": mib(rss_max),
        "rss_end_of_flood_mib": mib(rss_flood_end),
        "rss_growth_second_half_kib": growth_second_half,
        "rss_growth_rate_second_half_kib_s": round(growth_rate, 1) if growth_rate is not None else None,
        "rss_growth_per_session_created_bytes": round(per_created, 1) if per_created else None,
        "rss_timeline_mib": timeline,
        "exit_status": status,
    }
    targets = normal_targets(view)
    targets.append(target(
        "memory bounded by the limits",
        f"RSS {mib(rss_before)} -> max {mib(rss_max)} MiB for {created} sessions created and {evicted} evicted "
        f"(at most {per_address} held for the address); over the flood's second half, with the address at its "
        f"limit, RSS still grew {growth_second_half} KiB ({figures['rss_growth_rate_second_half_kib_s']} KiB/s)",
        rss_max is not None and growth_second_half is not None and growth_second_half < 4096 and
        (evicted > 0 or created <= (per_address or 0))))
    summary = [
        f"limits: the product's (no [LIMITS] in port.ini): at most {limits[0] if limits else '?'} sessions in all, "
        f"{per_address} per client address",
        f"flood: {flood.get('requests')} cookieless GET / in {flood.get('seconds')} s ({flood.get('rps')}/s) from "
        f"{conns} connections; {created} sessions created, {flood.get('non_2xx_3xx')} answers not 2xx/3xx; "
        f"socket errors {flood.get('socket_errors')}",
        f"server: {evicted} sessions that never sent a second request ended to make room, {turned_away} newcomers "
        f"turned away (503)",
        f"RSS: idle {mib(rss_idle)} MiB, before flood {mib(rss_before)} MiB, max {mib(rss_max)} MiB, end of flood "
        f"{mib(rss_flood_end)} MiB; growth {figures['rss_growth_per_session_created_bytes']} bytes per session created, "
        f"{figures['rss_growth_rate_second_half_kib_s']} KiB/s over the flood's second half",
        f"RSS timeline (s from flood start, MiB): {timeline}",
    ]
    return {"figures": figures, "normal": view, "targets": targets, "summary": summary, "limit_lines": lines}
