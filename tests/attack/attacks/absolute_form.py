"""8. Absolute-form request targets in a live session.

HTTP/1.1 servers must accept `GET http://host/path HTTP/1.1` (the form sent
to proxies) and route it on its path. In a live session the about page is
asked for that way (and with variations: another host name, upper-case
scheme, https scheme, a query), and compared byte for byte with the same
page asked for in origin form.
"""
import collections
import time

from common import Server, during_normal, normal_targets, target
from httpio import COOKIE_NAME, Request, exchange, open_session

NAME = "absolute-form"
TITLE = "Absolute-form request target"
DEFAULT_SECONDS = 10
PAGE = "/page/TAbout"


def run(options):
    seconds = options.duration or DEFAULT_SECONDS
    server = Server(options.build_dir).start()
    cookie = open_session(server.port)
    header = [("Cookie", f"{COOKIE_NAME}={cookie}")]
    origin = exchange(server.port, [Request("GET", PAGE, header)])[0]
    host = f"127.0.0.1:{server.port}"
    cases = [
        ("http://<Host header's host>/page/TAbout", f"http://{host}{PAGE}"),
        ("http://example.org/page/TAbout (another host)", f"http://example.org{PAGE}"),
        ("HTTP://<host>/page/TAbout (upper-case scheme)", f"HTTP://{host}{PAGE}"),
        ("https://<host>/page/TAbout", f"https://{host}{PAGE}"),
        ("http://<host>/page/TAbout?x=1", f"http://{host}{PAGE}?x=1"),
    ]
    seen = {label: collections.Counter() for label, _ in cases}
    same = {label: 0 for label, _ in cases}
    rounds = 0

    def work(deadline):
        nonlocal rounds
        while time.monotonic() < deadline:
            requests = [Request("GET", target_form, header) for _, target_form in cases]
            for (label, _), response in zip(cases, exchange(server.port, requests)):
                seen[label][response.status or response.error] += 1
                same[label] += response.status == 200 and response.body == origin.body
            rounds += 1
            time.sleep(0.05)

    _, view = during_normal(server, options, seconds, work)
    status, _ = server.stop()
    rows = [{"case": label, "target": target_form, "statuses": dict(seen[label]), "about_page": same[label]}
            for label, target_form in cases]
    summary = [f"origin form {PAGE}: {origin.status}, {len(origin.body)} bytes; {rounds} rounds of:"]
    summary += [f"`GET {row['target']} HTTP/1.1`: {row['statuses']}, the about page {row['about_page']}/{rounds}"
                for row in rows]
    first = rows[0]
    targets = [
        target("absolute-form target in a live session: 200, the about page",
               f"{first['statuses']}, the about page {first['about_page']}/{rounds}", first["about_page"] == rounds),
        target("every variation answered with the about page",
               ", ".join(f"{r['about_page']}/{rounds}" for r in rows), all(r["about_page"] == rounds for r in rows)),
    ] + normal_targets(view, sessions=False)
    return {"figures": {"rows": rows, "rounds": rounds, "exit_status": status}, "normal": view, "targets": targets,
            "summary": summary}
