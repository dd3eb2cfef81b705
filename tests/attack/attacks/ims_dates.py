"""4. If-Modified-Since with years the clock types cannot hold.

std::chrono::system_clock in nanoseconds spans 1677-09-21 to 2262-04-11;
a date parser that converts a far year into it may overflow and turn 9999
into a date in the past (a wrong 304) or crash. A static file
(/css/app.css) is asked for with dates outside (and just inside) that span,
in the three formats HTTP allows, again and again while the normal client
works. Every one must be answered 200, and the control rows show that the
server does answer 304 when the date is valid, after the file's time and
not in the future.
"""
import collections
import email.utils
import time

from common import Server, during_normal, normal_targets, target
from httpio import Request, exchange

NAME = "ims-dates"
TITLE = "If-Modified-Since with far years"
DEFAULT_SECONDS = 10
PATH = "/css/app.css"

# (label, header value, expected status)
CASES = [
    ("year 1600", "Sat, 01 Jan 1600 00:00:00 GMT", 200),
    ("year 0001", "Mon, 01 Jan 0001 00:00:00 GMT", 200),
    ("1677-09-21 00:12:43 (just before the nanosecond clock's first second)", "Tue, 21 Sep 1677 00:12:43 GMT", 200),
    ("year 1678", "Sat, 01 Jan 1678 00:00:00 GMT", 200),
    ("year 2262, April 10 (just inside)", "Thu, 10 Apr 2262 00:00:00 GMT", 200),
    ("2262-04-12 (just past the nanosecond clock's last second)", "Sat, 12 Apr 2262 00:00:00 GMT", 200),
    ("year 2263", "Tue, 01 Jan 2263 00:00:00 GMT", 200),
    ("year 9999", "Fri, 31 Dec 9999 23:59:59 GMT", 200),
    ("year 9999, RFC 850 form (two-digit year 99)", "Friday, 31-Dec-99 23:59:59 GMT", 200),
    ("year 9999, asctime form", "Fri Dec 31 23:59:59 9999", 200),
    ("year 1600, asctime form", "Sat Jan  1 00:00:00 1600", 200),
    ("five-digit year 99999", "Fri, 31 Dec 99999 23:59:59 GMT", 200),
    ("year 2100 (in the future, in range)", "Fri, 01 Jan 2100 00:00:00 GMT", 200),
]


def run(options):
    seconds = options.duration or DEFAULT_SECONDS
    server = Server(options.build_dir).start()
    now = email.utils.formatdate(time.time() - 1, usegmt=True)
    cases = CASES + [("control: a second ago (after the file's time)", now, 304)]
    statuses = {label: collections.Counter() for label, _, _ in cases}
    rounds = 0

    def work(deadline):
        nonlocal rounds
        while time.monotonic() < deadline:
            requests = [Request("GET", PATH, [("If-Modified-Since", value)]) for _, value, _ in cases]
            for (label, _, _), response in zip(cases, exchange(server.port, requests)):
                statuses[label][response.status if not response.error else response.error] += 1
            rounds += 1

    _, view = during_normal(server, options, seconds, work)
    # One more round after the normal client: the server must still answer.
    after = exchange(server.port, [Request("GET", PATH)])
    alive = server.alive() and after and after[0].status == 200
    status, _ = server.stop()

    rows = []
    all_ok = True
    for label, value, expected in cases:
        seen = dict(statuses[label])
        ok = set(seen) == {expected}
        all_ok = all_ok and ok
        rows.append({"case": label, "header": value, "expected": expected, "statuses": seen, "ok": ok})
    summary = [f"{rounds} rounds of {len(cases)} requests for {PATH} (one connection, keep-alive)"]
    summary += [f"{row['case']}: `If-Modified-Since: {row['header']}` -> {row['statuses']} "
                f"(expected {row['expected']}){'' if row['ok'] else '  <-- NOT AS EXPECTED'}" for row in rows]
    summary.append(f"server alive and answering afterwards: {bool(alive)}; exit status {status}")
    targets = [
        target("every out-of-range or future date answered 200, never 304",
               f"{sum(1 for r in rows if r['ok'] and r['expected'] == 200)}/"
               f"{sum(1 for r in rows if r['expected'] == 200)} cases as expected",
               all(r["ok"] for r in rows if r["expected"] == 200)),
        target("control: a valid recent date answered 304",
               str(rows[-1]["statuses"]), rows[-1]["ok"]),
        target("no crash", f"alive afterwards: {bool(alive)}, exit status {status}", bool(alive) and status == 0),
    ] + normal_targets(view, sessions=False)
    return {"figures": {"rounds": rounds, "cases": rows, "exit_status": status}, "normal": view,
            "targets": targets, "summary": summary}
