"""A small non-blocking HTTP/1.1 client engine for the attack suite.

One thread, one epoll selector, many connections. Each client runs a script:
a generator that yields what it wants next and is sent the outcome:

    Request(...)  -> the Response (status 0 and .error set when the
                     connection failed before a whole answer arrived)
    Sleep(s)      -> None, after s seconds

The connection is opened on the first request (bound to the client's source
address when one is given), kept alive between requests, and opened again
after the server closed it. Bodies can be dropped as they arrive
(keep_body=False), so a 20 MB download costs no memory here.

Standard library only; the server always frames its answers with
Content-Length (or has no body: HEAD, 1xx, 204, 304), so chunked answers are
not read.
"""
import errno
import heapq
import itertools
import math
import selectors
import socket
import time

COOKIE_NAME = "IW_MyApp"


class Request:
    __slots__ = ("method", "path", "headers", "body", "raw", "label")

    def __init__(self, method, path, headers=(), body=b"", raw=None, label=None):
        self.method = method
        self.path = path
        self.headers = list(headers)
        self.body = body if isinstance(body, bytes) else body.encode()
        self.raw = raw          # bytes sent as they are, instead of the above
        self.label = label or path

    def encode(self, host):
        if self.raw is not None:
            return self.raw
        lines = [f"{self.method} {self.path} HTTP/1.1", f"Host: {host}"]
        lines += [f"{name}: {value}" for name, value in self.headers]
        if self.body or self.method == "POST":
            lines.append(f"Content-Length: {len(self.body)}")
        return ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1") + self.body


class Response:
    __slots__ = ("status", "headers", "body", "length", "latency", "error", "request")

    def __init__(self, request, status=0, headers=None, body=b"", length=0, latency=0.0, error=None):
        self.request = request
        self.status = status
        self.headers = headers or []
        self.body = body
        self.length = length
        self.latency = latency
        self.error = error

    def header(self, name):
        name = name.lower()
        return [v for n, v in self.headers if n.lower() == name]

    def cookie(self, name=COOKIE_NAME):
        """The value the answer sets for cookie `name`, or None."""
        for value in self.header("set-cookie"):
            pair = value.split(";", 1)[0]
            if pair.startswith(name + "="):
                return pair[len(name) + 1:]
        return None

    def deletes_cookie(self, name=COOKIE_NAME):
        for value in self.header("set-cookie"):
            low = value.lower()
            if value.startswith(name + "=") and ("max-age=0" in low or "expires=thu, 01 jan 1970" in low):
                return True
        return False


class Sleep:
    __slots__ = ("seconds",)

    def __init__(self, seconds):
        self.seconds = seconds


class _Client:
    def __init__(self, engine, script, bind, keep_body, timeout):
        self.engine = engine
        self.script = script
        self.bind = bind
        self.keep_body = keep_body
        self.timeout = timeout
        self.sock = None
        self.connected = False
        self.request = None
        self.out = b""
        self.started = 0.0
        self.deadline = None
        self._reset_parse()

    def _reset_parse(self):
        self.head = bytearray()
        self.status = 0
        self.headers = None
        self.remaining = 0
        self.body = bytearray()
        self.length = 0
        self.close_after = False
        self.bodyless = False


class Engine:
    """Runs client scripts against host:port until they end or time runs out."""

    def __init__(self, host, port, host_header=None):
        self.address = (host, port)
        self.host_header = host_header or f"{host}:{port}"
        self.selector = selectors.DefaultSelector()
        self.timers = []
        self.sequence = itertools.count()
        self.clients = set()
        self.connects = 0
        self.connect_errors = 0

    # ---- public ----
    def add(self, script, bind=None, keep_body=True, timeout=30.0):
        client = _Client(self, script, bind, keep_body, timeout)
        self.clients.add(client)
        self._advance(client, None)
        return client

    def call_later(self, delay, function):
        heapq.heappush(self.timers, (time.monotonic() + delay, next(self.sequence), function))

    def run(self, until=None):
        """Until every script has ended, or until the monotonic time `until`.
        Timers alone (a request's time-out after its answer came) keep nothing going."""
        while self.clients:
            now = time.monotonic()
            if until is not None and now >= until:
                break
            wait = 0.5
            if self.timers:
                wait = min(wait, max(0.0, self.timers[0][0] - now))
            if until is not None:
                wait = min(wait, max(0.0, until - now))
            if self.selector.get_map():
                events = self.selector.select(wait)
            else:
                time.sleep(wait)
                events = []
            for key, mask in events:
                client = key.data
                if mask & selectors.EVENT_WRITE:
                    self._on_writable(client)
                if mask & selectors.EVENT_READ and client.sock is not None and key.fileobj is client.sock:
                    self._on_readable(client)
            now = time.monotonic()
            while self.timers and self.timers[0][0] <= now:
                _, _, function = heapq.heappop(self.timers)
                function()

    def close_all(self):
        for client in list(self.clients):
            self._close(client)
            try:
                client.script.close()
            except Exception:
                pass
        self.clients.clear()

    # ---- script steps ----
    def _advance(self, client, value):
        try:
            item = client.script.send(value)
        except StopIteration:
            self._close(client)
            self.clients.discard(client)
            return
        if isinstance(item, Sleep):
            self.call_later(item.seconds, lambda: self._advance(client, None))
            return
        client.request = item
        client.out = item.encode(self.host_header)
        client._reset_parse()
        client.bodyless = item.method == "HEAD"
        client.started = time.monotonic()
        serial = next(self.sequence)
        client.deadline = serial
        self.call_later(client.timeout, lambda: self._expire(client, serial))
        if client.sock is None:
            self._connect(client)
        else:
            self.selector.modify(client.sock, selectors.EVENT_READ | selectors.EVENT_WRITE, client)

    def _expire(self, client, serial):
        if client.deadline == serial and client.request is not None:
            self._fail(client, "timeout")

    def _finish(self, client, response):
        client.request = None
        client.deadline = None
        if client.close_after:
            self._close(client)
        self._advance(client, response)

    def _fail(self, client, error):
        request = client.request
        response = Response(request, latency=time.monotonic() - client.started, error=error)
        client.request = None
        client.deadline = None
        self._close(client)
        self._advance(client, response)

    # ---- sockets ----
    def _connect(self, client):
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.setblocking(False)
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        try:
            if client.bind:
                sock.bind((client.bind, 0))
            code = sock.connect_ex(self.address)
        except OSError as error:
            sock.close()
            self.connect_errors += 1
            return self.call_later(0, lambda: self._fail(client, f"connect: {error.strerror}"))
        if code not in (0, errno.EINPROGRESS):
            sock.close()
            self.connect_errors += 1
            return self.call_later(0, lambda: self._fail(client, f"connect: {errno.errorcode.get(code, code)}"))
        self.connects += 1
        client.sock = sock
        client.connected = False
        self.selector.register(sock, selectors.EVENT_READ | selectors.EVENT_WRITE, client)

    def _close(self, client):
        if client.sock is not None:
            try:
                self.selector.unregister(client.sock)
            except (KeyError, ValueError):
                pass
            client.sock.close()
            client.sock = None
            client.connected = False

    def _on_writable(self, client):
        if client.sock is None:
            return
        if not client.connected:
            code = client.sock.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR)
            if code:
                self.connect_errors += 1
                return self._fail(client, f"connect: {errno.errorcode.get(code, code)}")
            client.connected = True
        if client.out:
            try:
                sent = client.sock.send(client.out)
            except BlockingIOError:
                return
            except OSError as error:
                return self._fail(client, f"send: {error.strerror}")
            client.out = client.out[sent:]
        if not client.out:
            self.selector.modify(client.sock, selectors.EVENT_READ, client)

    def _on_readable(self, client):
        try:
            data = client.sock.recv(262144)
        except BlockingIOError:
            return
        except OSError as error:
            if client.request is not None:
                return self._fail(client, f"recv: {error.strerror}")
            return self._close(client)
        if not data:
            if client.request is not None:
                return self._fail(client, "closed")
            return self._close(client)  # closed while idle: opened again on the next request
        if client.request is None:
            return  # bytes nobody asked for; dropped
        self._parse(client, data)

    def _parse(self, client, data):
        if client.headers is None:
            client.head += data
            end = client.head.find(b"\r\n\r\n")
            if end < 0:
                if len(client.head) > 65536:
                    self._fail(client, "header too long")
                return
            text = bytes(client.head[:end]).decode("latin-1")
            data = bytes(client.head[end + 4:])
            lines = text.split("\r\n")
            parts = lines[0].split(" ", 2)
            try:
                client.status = int(parts[1])
            except (IndexError, ValueError):
                return self._fail(client, "bad status line")
            client.headers = []
            length = 0
            for line in lines[1:]:
                name, _, value = line.partition(":")
                value = value.strip()
                client.headers.append((name, value))
                low = name.lower()
                if low == "content-length":
                    length = int(value)
                elif low == "connection" and value.lower() == "close":
                    client.close_after = True
            if client.status < 200 and client.status != 101:
                # 100 Continue: the real answer follows.
                client.head = bytearray()
                client.headers = None
                if data:
                    self._parse(client, data)
                return
            if client.bodyless or client.status in (204, 304):
                length = 0
            client.remaining = length
            client.length = length
        if data:
            take = data[:client.remaining]
            client.remaining -= len(take)
            if client.keep_body:
                client.body += take
        if client.remaining == 0:
            response = Response(client.request, client.status, client.headers, bytes(client.body), client.length,
                                time.monotonic() - client.started)
            self._finish(client, response)


def percentile(values, fraction):
    """The value at `fraction` (0..1) of the sorted values (nearest rank); None when empty."""
    if not values:
        return None
    ordered = sorted(values)
    rank = math.ceil(fraction * len(ordered))
    return ordered[min(len(ordered), max(1, rank)) - 1]


START_SEQUENCE = ("/", "/$/start?w=1200&h=800", "/$/page")
PAGES = ("/page/TMainPage", "/page/TAbout", "/page/TLogin", "/page/TChangePwd")
LOGIN_FORM = "edtID=x&edtPwd=y"


def visitor_script(result, pages=True, login=True):
    """A browser's first visit: the start sequence, then (optionally) the four
    pages and a login post. Fills `result`: cookie, statuses, ok (every step
    answered as a browser expects), latencies, first_status."""
    result.setdefault("statuses", [])
    result.setdefault("latencies", [])
    result["ok"] = False
    first = yield Request("GET", "/")
    result["statuses"].append(first.status)
    result["latencies"].append(first.latency)
    result["first_status"] = first.status
    cookie = first.cookie()
    if first.status != 200 or not cookie:
        return
    result["cookie"] = cookie
    header = [("Cookie", f"{COOKIE_NAME}={cookie}")]
    steps = [("GET", "/$/start?w=1200&h=800", 302), ("GET", "/$/page", 200)]
    if pages:
        steps += [("GET", page, 200) for page in PAGES]
    if login:
        steps.append(("POST", "/page/TLogin", 200))
    for method, path, expected in steps:
        extra = [("Content-Type", "application/x-www-form-urlencoded")] if method == "POST" else []
        response = yield Request(method, path, header + extra, LOGIN_FORM if method == "POST" else b"")
        result["statuses"].append(response.status)
        result["latencies"].append(response.latency)
        if response.status != expected:
            result["failed_at"] = path
            return
    result["ok"] = True


def exchange(port, requests, host="127.0.0.1", bind=None, timeout=10.0):
    """Sends `requests` one after another on one keep-alive connection (opened
    again when the server closes it); returns their responses."""
    responses = []

    def script():
        for request in requests:
            responses.append((yield request))

    engine = Engine(host, port)
    engine.add(script(), bind=bind, timeout=timeout)
    engine.run(time.monotonic() + timeout * (len(requests) + 1))
    engine.close_all()
    return responses


def open_session(port, host="127.0.0.1", bind=None, pages=False):
    """A live session as a browser opens it; returns its cookie value (None on failure)."""
    result = {}
    engine = Engine(host, port)
    engine.add(visitor_script(result, pages=pages, login=False), bind=bind)
    engine.run(time.monotonic() + 30)
    engine.close_all()
    return result.get("cookie") if result.get("ok") else None
