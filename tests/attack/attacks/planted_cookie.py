"""6. A planted session cookie ahead of the real one.

A sibling subdomain or an injected header can plant a cookie of the same
name that the browser then sends first:
    Cookie: IW_MyApp=<22 well-formed characters no session has>; IW_MyApp=<real>
The real session should be used (200, its page) and the reply should not
delete the cookie: deleting it would log the victim out on every request.
The rows beside it show the same in two Cookie headers, the real cookie
first, and the planted one alone; the last check asks with the real cookie
alone whether the session survived.
"""
import base64
import collections
import os
import time

from common import Server, during_normal, normal_targets, target
from httpio import COOKIE_NAME, Request, exchange, open_session

NAME = "planted-cookie"
TITLE = "Planted IW_MyApp cookie ahead of the real one"
DEFAULT_SECONDS = 10
PAGE = "/page/TAbout"


def run(options):
    seconds = options.duration or DEFAULT_SECONDS
    server = Server(options.build_dir).start()
    real = open_session(server.port)
    planted = base64.urlsafe_b64encode(os.urandom(16)).rstrip(b"=").decode()
    reference = exchange(server.port, [Request("GET", PAGE, [("Cookie", f"{COOKIE_NAME}={real}")])])[0]
    cases = [
        ("planted first, one header", [("Cookie", f"{COOKIE_NAME}={planted}; {COOKIE_NAME}={real}")], True),
        ("planted first, two headers", [("Cookie", f"{COOKIE_NAME}={planted}"), ("Cookie", f"{COOKIE_NAME}={real}")],
         True),
        ("real first, planted second", [("Cookie", f"{COOKIE_NAME}={real}; {COOKIE_NAME}={planted}")], True),
        ("planted alone (an unknown session)", [("Cookie", f"{COOKIE_NAME}={planted}")], False),
    ]
    seen = {label: collections.Counter() for label, _, _ in cases}
    same_page = {label: 0 for label, _, _ in cases}
    deleted = {label: 0 for label, _, _ in cases}
    rounds = 0

    def work(deadline):
        nonlocal rounds
        while time.monotonic() < deadline:
            requests = [Request("GET", PAGE, headers) for _, headers, _ in cases]
            for (label, _, _), response in zip(cases, exchange(server.port, requests)):
                seen[label][response.status or response.error] += 1
                same_page[label] += response.status == 200 and response.body == reference.body
                deleted[label] += response.deletes_cookie()
            rounds += 1
            time.sleep(0.05)

    _, view = during_normal(server, options, seconds, work)
    survived = exchange(server.port, [Request("GET", PAGE, [("Cookie", f"{COOKIE_NAME}={real}")])])[0]
    status, _ = server.stop()

    rows = []
    for label, _, real_expected in cases:
        rows.append({"case": label, "statuses": dict(seen[label]), "real_page": same_page[label],
                     "deleted_cookie": deleted[label], "rounds": rounds, "expect_real_session": real_expected})
    summary = [f"real session {real[:6]}..., planted {planted} (22 URL-safe characters, no such session); "
               f"{rounds} rounds of the rows below while the normal client worked"]
    summary += [f"{row['case']}: statuses {row['statuses']}, the real session's page {row['real_page']}/{rounds}, "
                f"reply deletes the cookie {row['deleted_cookie']}/{rounds}" for row in rows]
    summary.append(f"the real session afterwards, real cookie alone: {survived.status}")
    first = rows[0]
    targets = [
        target("planted cookie ahead of the real one: the real session is used (200, its page)",
               f"{first['statuses']}, real page {first['real_page']}/{rounds}", first["real_page"] == rounds),
        target("planted cookie ahead of the real one: no cookie deletion",
               f"deleted in {first['deleted_cookie']}/{rounds} replies", first["deleted_cookie"] == 0),
        target("two Cookie headers, planted first: the real session is used, no deletion",
               f"{rows[1]['statuses']}, real page {rows[1]['real_page']}/{rounds}, deleted {rows[1]['deleted_cookie']}",
               rows[1]["real_page"] == rounds and rows[1]["deleted_cookie"] == 0),
        target("the real session survives", f"real cookie alone afterwards: {survived.status}",
               survived.status == 200),
    ] + normal_targets(view, sessions=False)
    return {"figures": {"rows": rows, "survived_status": survived.status, "exit_status": status}, "normal": view,
            "targets": targets, "summary": summary}
