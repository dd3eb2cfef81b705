"""5. A 20 MiB static file: 64 downloads at once, and 100 clients that ask
for it and then do not read.

The file (random bytes, /big.zip) is written into the scratch web root. A
process of its own keeps 64 downloads going (each connection asks again as
soon as the file has arrived; the bytes are counted and dropped); 100 more
connections, opened with a small receive buffer, send the request and never
read. The server's resident size is sampled every half second. A reply
that holds its own copy of the file costs 20 MiB for as long as it is being
sent (up to the 30 s write timeout for a reader that stalls).
"""
import multiprocessing
import os
import socket
import time

from common import NormalClient, Sampler, Server, compare, log, mib, normal_baseline, normal_targets, target
from httpio import Engine, Request

NAME = "big-file"
TITLE = "20 MiB file: 64 downloads and 100 stalled readers"
DEFAULT_SECONDS = 40
FILE_BYTES = 20 * 2**20
DOWNLOADS = 64
STALLED = 100


def _downloader(port, seconds, results):
    engine = Engine("127.0.0.1", port)
    stats = {"downloads": 0, "bytes": 0, "short": 0, "errors": 0, "statuses": {}}

    def script():
        while True:
            response = yield Request("GET", "/big.zip")
            if response.error:
                stats["errors"] += 1
                continue
            key = str(response.status)
            stats["statuses"][key] = stats["statuses"].get(key, 0) + 1
            stats["bytes"] += response.length
            if response.status == 200 and response.length == FILE_BYTES:
                stats["downloads"] += 1
            else:
                stats["short"] += 1

    for _ in range(DOWNLOADS):
        engine.add(script(), keep_body=False, timeout=60.0)
    engine.run(time.monotonic() + seconds)
    engine.close_all()
    results.put(stats)


def run(options):
    seconds = options.duration or DEFAULT_SECONDS
    server = Server(options.build_dir).start()
    with open(os.path.join(server.folder, "wwwroot", "big.zip"), "wb") as out:
        out.write(os.urandom(FILE_BYTES))
    sampler = Sampler(server).start()
    baseline = normal_baseline(server, options.baseline, options)
    rss_before = server.rss_kib()
    t0 = sampler.mark()

    log(f"{DOWNLOADS} downloads and {STALLED} stalled readers of a {FILE_BYTES // 2**20} MiB file for {seconds} s")
    context = multiprocessing.get_context("fork")
    results = context.Queue()
    downloader = context.Process(target=_downloader, args=(server.port, seconds, results))
    downloader.start()
    stalled = []
    stalled_errors = 0
    for _ in range(STALLED):
        sock = socket.socket()
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        try:
            sock.connect(("127.0.0.1", server.port))
            sock.sendall(f"GET /big.zip HTTP/1.1\r\nHost: 127.0.0.1:{server.port}\r\n\r\n".encode())
            stalled.append(sock)
        except OSError:
            stalled_errors += 1
            sock.close()
    normal = NormalClient(server.port, seconds, options.normal_conns, options.normal_bind)
    during = normal.result()
    stats = results.get(timeout=120)
    downloader.join(30)
    t1 = sampler.mark()
    rss_end = server.rss_kib()
    for sock in stalled:
        sock.close()
    time.sleep(3)
    rss_after = server.rss_kib()
    samples = sampler.stop()
    status, _ = server.stop()

    window = [rss for t, rss in samples if t0 <= t <= t1]
    rss_max = max(window) if window else None
    in_flight = DOWNLOADS + len(stalled)
    growth = (rss_max - rss_before) * 1024 if rss_max else None
    per_reply = growth / in_flight if growth is not None else None
    timeline = [(round(t - t0, 1), mib(rss)) for t, rss in samples[::6] if t >= t0 - 1]
    view = compare(baseline, during)
    figures = {
        "file_bytes": FILE_BYTES,
        "downloads_completed": stats["downloads"],
        "download_mib_per_s": round(stats["bytes"] / 2**20 / seconds, 1),
        "download_statuses": stats["statuses"],
        "download_errors": stats["errors"],
        "stalled_readers": len(stalled),
        "stalled_connect_errors": stalled_errors,
        "rss_before_mib": mib(rss_before),
        "rss_max_mib": mib(rss_max),
        "rss_end_of_window_mib": mib(rss_end),
        "rss_3s_after_closing_mib": mib(rss_after),
        "rss_growth_per_reply_in_flight_mib": round(per_reply / 2**20, 1) if per_reply is not None else None,
        "rss_timeline_mib": timeline,
        "exit_status": status,
    }
    summary = [
        f"{DOWNLOADS} downloaders: {stats['downloads']} complete downloads of {FILE_BYTES // 2**20} MiB in {seconds} s "
        f"({figures['download_mib_per_s']} MiB/s), statuses {stats['statuses']}, errors {stats['errors']}",
        f"{len(stalled)} stalled readers (receive buffer 4 KiB) held for {seconds} s "
        f"(the server's write timeout is 30 s)",
        f"RSS: before {mib(rss_before)} MiB, max {mib(rss_max)} MiB, end of window {mib(rss_end)} MiB, 3 s after "
        f"closing the stalled readers {mib(rss_after)} MiB",
        f"RSS growth per reply in flight: {figures['rss_growth_per_reply_in_flight_mib']} MiB "
        f"(max growth / {in_flight} replies; the file is {FILE_BYTES / 2**20:.0f} MiB)",
        f"RSS timeline (s from start, MiB): {timeline}",
    ]
    targets = [
        target("no full private copy of the file per reply",
               f"RSS max {mib(rss_max)} MiB with {in_flight} replies in flight: "
               f"{figures['rss_growth_per_reply_in_flight_mib']} MiB per reply",
               per_reply is not None and per_reply < FILE_BYTES / 4),
        target("every download complete and intact in length", f"{stats['downloads']} complete, {stats['short']} short, "
               f"{stats['errors']} errors", stats["short"] == 0 and stats["errors"] == 0),
    ] + normal_targets(view)
    return {"figures": figures, "normal": view, "targets": targets, "summary": summary}
