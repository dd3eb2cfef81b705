"""3. Slow-header connections (slowloris) from one address (127.0.0.1).

Two attacking processes keep 21,000 connections to the server open between
them, each with non-blocking sockets on one epoll: one connection in three
(--slow-silent-every) sends nothing at all; the others send "GET /
HTTP/1.1", a Host line and then one more header byte every two seconds,
never the blank line that ends the header. A connection the server closes
is opened again a second later (--slow-reopen-delay), as a determined
attacker would. The attacking processes raise their own descriptor limit
(root may); the server keeps its own.

It runs twice: with the descriptor limit the server inherits (it raises its
soft limit to the hard one), then under `prlimit --nofile=1024:1024`.
"""
import errno
import multiprocessing
import os
import resource
import selectors
import socket
import time

from httpio import Request, exchange
from common import (NormalClient, Sampler, Server, compare, log, mib, normal_baseline, normal_summary, normal_targets,
                    refused_sum, target, wait_for_report)

NAME = "slow-headers"
TITLE = "Slow-header connections"
DEFAULT_SECONDS = 45
PROCESSES = 2
DRIP_INTERVAL = 2.0


def _attacker(port, slots, first_slot, seconds, silent_every, reopen_delay, results):
    """One attacking process: keeps `slots` connections open for `seconds`;
    every `silent_every`-th connection sends nothing (0: none); a closed one
    is opened again after `reopen_delay` s (negative: never)."""
    need = slots + 1024
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < need:
        resource.setrlimit(resource.RLIMIT_NOFILE, (max(need, soft), max(need, hard)))
    selector = selectors.EpollSelector()
    stats = {"attempts": 0, "connect_errors": {}, "established": 0, "closed_at_once": 0, "closed_after_timeout": 0,
             "closed_other": 0, "peak_open": 0, "bytes_sent": 0}
    state = {}           # socket -> [slot, connected_at or None, next drip, header bytes left]
    waiting = []         # (time to open, slot)
    now = time.monotonic()
    until = now + seconds
    open_count = 0
    filler = b"X-Slow-Header-%d: "

    def silent(slot):
        return silent_every > 0 and slot % silent_every == silent_every - 1

    def open_slot(slot):
        nonlocal open_count
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.setblocking(False)
        stats["attempts"] += 1
        code = sock.connect_ex(("127.0.0.1", port))
        if code not in (0, errno.EINPROGRESS):
            sock.close()
            name = errno.errorcode.get(code, str(code))
            stats["connect_errors"][name] = stats["connect_errors"].get(name, 0) + 1
            if reopen_delay >= 0:
                waiting.append((time.monotonic() + reopen_delay, slot))
            return
        state[sock] = [slot, None, 0.0, filler % slot]
        selector.register(sock, selectors.EVENT_WRITE)
        open_count += 1

    def close(sock, reason):
        nonlocal open_count
        slot, connected_at = state[sock][0], state[sock][1]
        selector.unregister(sock)
        sock.close()
        del state[sock]
        open_count -= 1
        if connected_at is None:
            stats["connect_errors"][reason] = stats["connect_errors"].get(reason, 0) + 1
        else:
            lived = time.monotonic() - connected_at
            key = "closed_at_once" if lived < 1.0 else "closed_after_timeout" if 4.0 <= lived <= 7.0 else "closed_other"
            stats[key] += 1
        if reopen_delay >= 0:
            waiting.append((time.monotonic() + reopen_delay, slot))

    def send(sock, data):
        try:
            sent = sock.send(data)
            stats["bytes_sent"] += sent
            return True
        except BlockingIOError:
            return True
        except OSError as error:
            close(sock, errno.errorcode.get(error.errno, "send"))
            return False

    pending = list(range(first_slot, first_slot + slots))
    next_drip = time.monotonic() + DRIP_INTERVAL
    while time.monotonic() < until:
        # Open what is due: the first round as fast as the loop allows, in batches.
        batch = 0
        while pending and batch < 500:
            open_slot(pending.pop())
            batch += 1
        now = time.monotonic()
        if waiting:
            due = [slot for at, slot in waiting if at <= now]
            waiting[:] = [(at, slot) for at, slot in waiting if at > now]
            pending.extend(due)
        stats["peak_open"] = max(stats["peak_open"], open_count)
        for key, mask in selector.select(0.05):
            sock = key.fileobj
            if sock not in state:
                continue
            entry = state[sock]
            if entry[1] is None:
                code = sock.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR)
                if code:
                    close(sock, errno.errorcode.get(code, str(code)))
                    continue
                entry[1] = time.monotonic()
                stats["established"] += 1
                selector.modify(sock, selectors.EVENT_READ)
                if not silent(entry[0]):
                    send(sock, b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n")
                continue
            try:
                data = sock.recv(4096)
            except OSError as error:
                close(sock, errno.errorcode.get(error.errno, "recv"))
                continue
            if not data:
                close(sock, "eof")
        now = time.monotonic()
        if now >= next_drip:
            next_drip = now + DRIP_INTERVAL
            for sock, entry in list(state.items()):
                if entry[1] is not None and not silent(entry[0]) and entry[3]:
                    if send(sock, entry[3][:1]):
                        entry[3] = entry[3][1:]
    stats["open_at_end"] = open_count
    times = os.times()
    stats["cpu_s"] = round(times.user + times.system, 1)
    for sock in list(state):
        selector.unregister(sock)
        sock.close()
    results.put(stats)


def _merge(parts):
    total = {}
    for part in parts:
        for key, value in part.items():
            if isinstance(value, dict):
                bucket = total.setdefault(key, {})
                for name, count in value.items():
                    bucket[name] = bucket.get(name, 0) + count
            else:
                total[key] = total.get(key, 0) + value
    return total


def _part(options, label, nofile, seconds):
    server = Server(options.build_dir, nofile=nofile, name=f"server ({label})").start()
    limit = server.open_files_limit()
    sampler = Sampler(server).start()
    baseline = normal_baseline(server, options.baseline, options)
    lines_before = len(server.limit_lines())
    cpu_before = server.cpu_seconds()
    descriptors = []

    context = multiprocessing.get_context("fork")
    results = context.Queue()
    share = options.slow_connections // PROCESSES
    attackers = []
    log(f"{label}: {options.slow_connections} slow-header connections from 127.0.0.1 for {seconds} s "
        f"({PROCESSES} processes); normal client meanwhile")
    for index in range(PROCESSES):
        slots = share if index < PROCESSES - 1 else options.slow_connections - share * (PROCESSES - 1)
        process = context.Process(target=_attacker, args=(server.port, slots, index * share, seconds,
                                                                  options.slow_silent_every,
                                                                  options.slow_reopen_delay, results))
        process.start()
        attackers.append(process)
    normal = NormalClient(server.port, seconds, options.normal_conns, options.normal_bind)
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        count = server.open_descriptors()
        if count is not None:
            descriptors.append(count)
        time.sleep(1.0)
    during = normal.result()
    parts = [results.get(timeout=60) for _ in attackers]
    for process in attackers:
        process.join(10)
        if process.is_alive():
            process.terminate()
            process.join()
    cpu = server.cpu_seconds() - cpu_before
    lines = wait_for_report(server, len(server.limit_lines()))
    samples = sampler.stop()
    after = exchange(server.port, [Request("GET", "/css/app.css")], timeout=5.0)[0]
    answers = after.status == 200
    status, took = server.stop()
    hang = server.hang_backtrace
    stats = _merge(parts)
    refused, _, _ = refused_sum(lines[lines_before:])
    view = compare(baseline, during)
    figures = {
        "descriptor_limit": limit,
        "attacker": stats,
        "server_refused_connections": refused,
        "server_descriptors_max": max(descriptors) if descriptors else None,
        "server_cpu_s": round(cpu, 1),
        "rss_max_mib": mib(max(rss for _, rss in samples)) if samples else None,
        "answers_after_attack": answers,
        "answer_after_attack": after.status or after.error,
        "exit_status": status,
        "exit_seconds_after_sigterm": round(took, 2),
        "hang_backtrace": hang,
    }
    summary = [
        f"{label}: server descriptor limit {limit} (soft:hard, as the running server has it)",
        f"  attacker: {stats.get('attempts')} connection attempts for {options.slow_connections} slots, "
        f"{stats.get('established')} established, peak {stats.get('peak_open')} open at once "
        f"({round(stats.get('cpu_s', 0), 1)} s of attacker CPU); closed by the server "
        f"at once (refused or evicted) {stats.get('closed_at_once')}, after the 5 s header timeout "
        f"{stats.get('closed_after_timeout')}, other {stats.get('closed_other')}; connect errors "
        f"{stats.get('connect_errors')}",
        f"  server: {refused} connections refused (its stderr), at most {figures['server_descriptors_max']} descriptors "
        f"open, {figures['server_cpu_s']} s CPU over the attack, RSS max {figures['rss_max_mib']} MiB",
        f"  after the attack: a new GET /css/app.css answered {after.status or after.error}; SIGTERM: exit status "
        f"{status} after {took:.1f} s" + (f" (killed; thread stacks in {hang})" if hang else ""),
    ]
    return {"figures": figures, "normal": view, "summary": summary, "limit_lines": lines}


def run(options):
    seconds = options.duration or DEFAULT_SECONDS
    labels = [part.strip() for part in options.slow_parts.split(",") if part.strip()]
    silent = (f"one connection in {options.slow_silent_every} silent" if options.slow_silent_every
              else "no silent connection")
    out = {"figures": {}, "normal": None, "targets": [], "summary": [], "limit_lines": [], "parts": {}}
    out["summary"].append(f"{options.slow_connections} connections from 127.0.0.1, {silent}; the others send "
                          f"a partial header and one more byte every {DRIP_INTERVAL:g} s; " +
                          (f"a closed one is reopened {options.slow_reopen_delay:g} s later"
                           if options.slow_reopen_delay >= 0 else "a closed one is not reopened"))
    for label in labels:
        nofile = None if label == "default" else int(label)
        name = "default descriptor limit" if nofile is None else f"descriptor limit {nofile}:{nofile}"
        part = _part(options, name, nofile, seconds)
        out["parts"][name] = part
        out["figures"][name] = part["figures"]
        out["summary"] += part["summary"]
        out["summary"] += ["  normal client: " + line.strip() for line in normal_summary(part["normal"]).splitlines()]
        series = (part["normal"].get("during") or {}).get("per_second")
        if series:
            out["summary"].append(f"  normal client's answers in each second of the attack: {series}")
        out["limit_lines"] += [f"({name}) {line}" for line in part["limit_lines"]]
        for item in normal_targets(part["normal"], throughput=0.9):
            item["target"] = f"{name}: {item['target']}"
            out["targets"].append(item)
        figures = part["figures"]
        out["targets"].append(target(
            f"{name}: the server still answers after the attack and exits 0 on SIGTERM",
            f"GET after the attack: {figures['answer_after_attack']}; exit status {figures['exit_status']} after "
            f"{figures['exit_seconds_after_sigterm']} s", figures["answers_after_attack"] and figures["exit_status"] == 0))
    out["normal"] = None
    return out
