#!/usr/bin/env python3
"""Opens sessions the way a browser does and visits four pages in each.

Per session, on one keep-alive connection: GET / without a cookie (the answer
sets the session cookie), GET /$/start?w=1200&h=800 with it, then
/page/TMainPage, /page/TAbout, /page/TLogin and /page/TChangePwd.

Usage: fourpages.py PORT SESSIONS [PROCESSES] [DEADLINE_SECONDS]
Prints one line: "sessions=N requests=N errors=N seconds=S".
Loopback only; stops at the deadline whatever is left.
"""
import http.client
import multiprocessing
import sys
import time

PAGES = ("/page/TMainPage", "/page/TAbout", "/page/TLogin", "/page/TChangePwd")
COOKIE = "IW_MyApp"


def cookie_of(response):
    for name, value in response.getheaders():
        if name.lower() == "set-cookie" and value.startswith(COOKIE + "="):
            return value.split(";", 1)[0]
    return None


def worker(args):
    port, count, deadline = args
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    done = requests = errors = 0

    def get(path, cookie):
        nonlocal conn, requests, errors
        headers = {"Cookie": cookie} if cookie else {}
        for attempt in (1, 2):
            try:
                conn.request("GET", path, headers=headers)
                response = conn.getresponse()
                response.read()
                requests += 1
                if response.status >= 400:
                    errors += 1
                return response
            except (http.client.HTTPException, OSError):
                conn.close()
                conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
                if attempt == 2:
                    errors += 1
                    return None
        return None

    while done < count and time.time() < deadline:
        first = get("/", None)
        cookie = cookie_of(first) if first is not None else None
        if cookie is None:
            errors += 1
            done += 1
            continue
        get("/$/start?w=1200&h=800", cookie)
        for page in PAGES:
            get(page, cookie)
        done += 1
    conn.close()
    return done, requests, errors


def main():
    port = int(sys.argv[1])
    sessions = int(sys.argv[2])
    processes = int(sys.argv[3]) if len(sys.argv) > 3 else 2
    seconds = float(sys.argv[4]) if len(sys.argv) > 4 else 300
    deadline = time.time() + seconds
    shares = [sessions // processes + (1 if i < sessions % processes else 0) for i in range(processes)]
    start = time.time()
    with multiprocessing.Pool(processes) as pool:
        results = pool.map(worker, [(port, share, deadline) for share in shares])
    elapsed = time.time() - start
    done = sum(r[0] for r in results)
    requests = sum(r[1] for r in results)
    errors = sum(r[2] for r in results)
    print(f"sessions={done} requests={requests} errors={errors} seconds={elapsed:.1f}")


if __name__ == "__main__":
    main()
