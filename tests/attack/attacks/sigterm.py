"""7. SIGTERM while 200 requests are half-way in.

Twenty live sessions are opened; then 200 connections each start a login
post for one of them: 150 send the whole header and 5 bytes of the 16-byte
body, 50 send half of the header. The normal client works meanwhile. Then
the server gets SIGTERM, and half a second later every client sends the
rest of its request and reads until the server closes. A request whose
header was complete when the signal came must be answered; the server must
then exit with status 0 within its 5 s grace period. A second server gets
the same, except that the clients never send the rest: it must not wait
for them longer than the grace period.
"""
import collections
import selectors
import signal
import socket
import threading
import time

from common import NormalClient, Server, compare, log, normal_baseline, normal_targets, target
from httpio import COOKIE_NAME, open_session

NAME = "sigterm"
TITLE = "SIGTERM with 200 part-sent requests"
DEFAULT_SECONDS = 3
# The half-sent headers must still be within the server's 5 s header time
# when the signal comes: the hold before it is at most this, whatever
# --duration says.
MAX_HOLD = 3.5
SESSIONS = 20
HEADER_COMPLETE = 150
HEADER_HALF = 50
FINISH_AFTER = 0.5
GRACE = 5.0
BODY = b"edtID=x&edtPwd=y"


def _phase(options, hold, finish):
    """One server, 200 part-sent requests, SIGTERM; with `finish` the clients
    send the rest of their requests after it, else they never do."""
    server = Server(options.build_dir).start()
    baseline = normal_baseline(server, options.baseline, options)
    cookies = [open_session(server.port) for _ in range(SESSIONS)]
    if not all(cookies):
        raise RuntimeError("could not open the sessions")

    clients = []
    for index in range(HEADER_COMPLETE + HEADER_HALF):
        head = (f"POST /page/TLogin HTTP/1.1\r\nHost: 127.0.0.1:{server.port}\r\n"
                f"Cookie: {COOKIE_NAME}={cookies[index % SESSIONS]}\r\n"
                f"Content-Type: application/x-www-form-urlencoded\r\nContent-Length: {len(BODY)}\r\n\r\n").encode()
        request = head + BODY
        group = "header complete" if index < HEADER_COMPLETE else "header half-sent"
        cut = len(head) + 5 if index < HEADER_COMPLETE else len(head) // 2
        sock = socket.create_connection(("127.0.0.1", server.port))
        sock.sendall(request[:cut])
        clients.append({"sock": sock, "group": group, "rest": request[cut:], "data": bytearray(), "outcome": None})
    log(f"{len(clients)} part-sent requests open; normal client for {hold} s, then SIGTERM")
    during = NormalClient(server.port, hold, options.normal_conns, options.normal_bind).result()

    # Anything the server closed already (a time-out) is not the signal's doing.
    probe = selectors.DefaultSelector()
    for client in clients:
        probe.register(client["sock"], selectors.EVENT_READ, client)
    for key, _ in probe.select(0):
        key.data["outcome"] = "closed before the signal"
        key.data["sock"].close()
    probe.close()
    exited = {}

    def wait_exit():
        server.process.wait()
        exited["at"] = time.monotonic()

    signalled = time.monotonic()
    server.process.send_signal(signal.SIGTERM)
    waiter = threading.Thread(target=wait_exit, daemon=True)
    waiter.start()
    if finish:
        time.sleep(FINISH_AFTER)
        for client in clients:
            if client["outcome"] is not None:
                continue
            try:
                client["sock"].sendall(client["rest"])
            except OSError as error:
                client["outcome"] = f"send failed: {error.strerror}"

    selector = selectors.DefaultSelector()
    for client in clients:
        if client["outcome"] is None:
            client["sock"].setblocking(False)
            selector.register(client["sock"], selectors.EVENT_READ, client)
    deadline = signalled + GRACE + 5
    while selector.get_map() and time.monotonic() < deadline:
        for key, _ in selector.select(0.2):
            client = key.data
            try:
                data = client["sock"].recv(65536)
            except OSError as error:
                data = b""
                client["error"] = error.strerror
            if data:
                client["data"] += data
                continue
            selector.unregister(client["sock"])
            client["sock"].close()
            text = bytes(client["data"])
            if text.startswith(b"HTTP/1."):
                client["outcome"] = f"answered {text.split(b' ', 2)[1].decode()}"
            else:
                client["outcome"] = "closed without an answer" + (f" ({client['error']})" if "error" in client else "")
            client["closed_after"] = time.monotonic() - signalled
    for key in list(selector.get_map().values()):
        key.data["outcome"] = "no answer, still open"
        key.fileobj.close()
    waiter.join(GRACE + 10)
    took = exited["at"] - signalled if "at" in exited else None
    status, _ = server.stop()
    if took is None:
        took = time.monotonic() - signalled
        log(f"the server did not exit on its own within {GRACE + 10} s")

    outcomes = {}
    for client in clients:
        outcomes.setdefault(client["group"], collections.Counter())[client["outcome"]] += 1
    closes = sum(1 for client in clients if b"connection: close" in bytes(client["data"]).lower())
    last_close = max((client.get("closed_after", 0) for client in clients), default=0)
    return {"outcomes": {group: dict(counter) for group, counter in outcomes.items()}, "exit_status": status,
            "exit_seconds": round(took, 3), "connection_close_answers": closes,
            "last_close_after_signal_s": round(last_close, 2), "normal": compare(baseline, during)}


def run(options):
    hold = min(options.duration or DEFAULT_SECONDS, MAX_HOLD)
    finished = _phase(options, hold, finish=True)
    stalled = _phase(options, hold, finish=False)
    answered = finished["outcomes"].get("header complete", {}).get("answered 200", 0)
    view = finished["normal"]
    summary = [
        f"{SESSIONS} live sessions; {HEADER_COMPLETE} login posts with the header complete and 5 of {len(BODY)} "
        f"body bytes sent, {HEADER_HALF} with half the header sent; {hold:g} s later SIGTERM",
        f"(a) the clients send the rest {FINISH_AFTER} s after the signal:",
        f"  header complete: {finished['outcomes'].get('header complete')}",
        f"  header half-sent: {finished['outcomes'].get('header half-sent')}",
        f"  answers carrying Connection: close: {finished['connection_close_answers']}; exit status "
        f"{finished['exit_status']}, {finished['exit_seconds']:.2f} s after SIGTERM (grace period {GRACE:g} s)",
        "(b) the clients never send the rest:",
        f"  header complete: {stalled['outcomes'].get('header complete')}",
        f"  header half-sent: {stalled['outcomes'].get('header half-sent')}",
        f"  last connection closed {stalled['last_close_after_signal_s']} s after SIGTERM; exit status "
        f"{stalled['exit_status']}, {stalled['exit_seconds']:.2f} s after SIGTERM",
    ]
    targets = [
        target("every request whose header was complete is answered",
               f"{answered}/{HEADER_COMPLETE} answered 200", answered == HEADER_COMPLETE),
        target(f"exit status 0 within the {GRACE:g} s grace period",
               f"status {finished['exit_status']} after {finished['exit_seconds']:.2f} s",
               finished["exit_status"] == 0 and finished["exit_seconds"] <= GRACE),
        target(f"(b) clients that never finish: exit status 0 soon after the {GRACE:g} s grace period (within 6 s)",
               f"status {stalled['exit_status']} after {stalled['exit_seconds']:.2f} s",
               stalled["exit_status"] == 0 and stalled["exit_seconds"] <= GRACE + 1),
    ] + normal_targets(view)
    figures = {"clients_finish": {k: v for k, v in finished.items() if k != "normal"},
               "clients_never_finish": {k: v for k, v in stalled.items() if k != "normal"},
               "normal_during_phase_b": stalled["normal"]}
    return {"figures": figures, "normal": view, "targets": targets, "summary": summary}
