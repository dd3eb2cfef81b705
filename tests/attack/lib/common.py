"""What every attack shares: the server under attack in a scratch folder, the
normal client beside it, the resident-memory sampler, and the figures.

Everything started here is remembered and stopped by its own process id
(never by name); the scratch folders are removed. `cleanup()` runs at the
end of every attack, also after a failure or Ctrl+C.
"""
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

LIB = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.abspath(os.path.join(LIB, "..", "..", ".."))
NORMAL = os.path.join(LIB, "normal.py")

_started = []       # Popen objects still to stop
_scratch = []       # folders still to remove
RESULTS_DIR = None  # set by run: where a hung server's backtraces go


def log(message):
    print(f"[attack {time.strftime('%H:%M:%S')}] {message}", file=sys.stderr, flush=True)


def free_port():
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


def track(process):
    _started.append(process)
    return process


def stop_process(process, sig=signal.SIGTERM, wait=10.0):
    """Stops one process we started (by its pid); SIGKILL after `wait` s."""
    if process.poll() is None:
        try:
            process.send_signal(sig)
            process.wait(wait)
        except subprocess.TimeoutExpired:
            log(f"pid {process.pid} ignored signal {sig} for {wait} s: SIGKILL")
            process.kill()
            process.wait()
        except ProcessLookupError:
            pass
    if process in _started:
        _started.remove(process)


def cleanup():
    for process in list(_started):
        stop_process(process, wait=8.0)
    for folder in list(_scratch):
        shutil.rmtree(folder, ignore_errors=True)
        _scratch.remove(folder)


class Server:
    """The real server, copied with its web root into a scratch folder under
    /tmp and started there with a port.ini (and tuning.ini) of our own."""

    def __init__(self, build_dir, limits=None, tuning=None, nofile=None, name="server"):
        self.build_dir = build_dir
        self.limits = limits or {}
        self.tuning = tuning
        self.nofile = nofile
        self.name = name
        self.port = None
        self.process = None
        self.folder = None
        self.started_at = None

    def start(self):
        self.folder = tempfile.mkdtemp(prefix="quorlane-attack.")
        _scratch.append(self.folder)
        shutil.copy2(os.path.join(self.build_dir, "quorlane"), self.folder)
        shutil.copytree(os.path.join(self.build_dir, "wwwroot"), os.path.join(self.folder, "wwwroot"))
        self.port = free_port()
        ini = f"[PORTS]\nPort={self.port}\n"
        if self.limits:
            ini += "[LIMITS]\n" + "".join(f"{key}={value}\n" for key, value in self.limits.items())
        with open(os.path.join(self.folder, "port.ini"), "w") as out:
            out.write(ini)
        if self.tuning:
            with open(os.path.join(self.folder, "tuning.ini"), "w") as out:
                out.write(self.tuning)
        command = ["./quorlane"]
        if self.nofile:
            command = ["prlimit", f"--nofile={self.nofile}:{self.nofile}", "--"] + command
        self.stdout = open(os.path.join(self.folder, "stdout.txt"), "w")
        self.stderr = open(os.path.join(self.folder, "stderr.txt"), "w")
        # prlimit execs the server in place: the pid is the server's.
        self.process = track(subprocess.Popen(command, cwd=self.folder, stdin=subprocess.DEVNULL,
                                              stdout=self.stdout, stderr=self.stderr))
        self.started_at = time.monotonic()
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            if f"HTTP Server is active on port: {self.port}" in self.read("stdout.txt"):
                log(f"{self.name}: pid {self.process.pid} on port {self.port} in {self.folder}")
                return self
            if self.process.poll() is not None:
                break
            time.sleep(0.05)
        raise RuntimeError(f"the server did not start: {self.read('stdout.txt')} {self.read('stderr.txt')}")

    def read(self, name):
        try:
            with open(os.path.join(self.folder, name), errors="replace") as source:
                return source.read()
        except OSError:
            return ""

    @property
    def pid(self):
        return self.process.pid

    def alive(self):
        return self.process is not None and self.process.poll() is None

    def status_field(self, field):
        with open(f"/proc/{self.pid}/status") as status:
            for line in status:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
        return None

    def rss_kib(self):
        try:
            return self.status_field("VmRSS")
        except OSError:
            return None

    def cpu_seconds(self):
        """User + system CPU time of the server so far."""
        try:
            with open(f"/proc/{self.pid}/stat") as stat:
                fields = stat.read().rsplit(")", 1)[1].split()
            return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
        except OSError:
            return None

    def open_files_limit(self):
        try:
            with open(f"/proc/{self.pid}/limits") as limits:
                for line in limits:
                    if line.startswith("Max open files"):
                        soft, hard = line.split()[3:5]
                        return f"{soft}:{hard}"
        except OSError:
            return None

    def open_descriptors(self):
        try:
            return len(os.listdir(f"/proc/{self.pid}/fd"))
        except OSError:
            return None

    def limit_lines(self):
        """The server's limit reports on standard error."""
        return [line for line in self.read("stderr.txt").splitlines() if "limit reached" in line]

    def backtrace(self):
        """Every thread's stack of the running server (gdb), written to the
        results folder; the file name, or None without gdb."""
        if not shutil.which("gdb") or not self.alive():
            return None
        text = subprocess.run(["gdb", "-p", str(self.pid), "-batch", "-ex", "thread apply all bt 12"],
                              capture_output=True, text=True, timeout=120).stdout
        folder = RESULTS_DIR or self.folder
        path = os.path.join(folder, f"hang-{self.name.split()[0]}-{self.pid}.txt")
        with open(path, "w") as out:
            out.write(text)
        return path

    def stop(self, sig=signal.SIGTERM, wait=15.0):
        """Stops the server; returns (exit status, seconds it took). A server
        that ignores the signal for `wait` s has its threads' stacks saved
        (self.hang_backtrace) and is killed."""
        began = time.monotonic()
        self.hang_backtrace = None
        if self.alive():
            self.process.send_signal(sig)
            try:
                self.process.wait(wait)
            except subprocess.TimeoutExpired:
                self.hang_backtrace = self.backtrace()
                log(f"{self.name} did not exit {wait:g} s after signal {sig}; stacks: {self.hang_backtrace}")
        stop_process(self.process, sig, 1.0)
        took = time.monotonic() - began
        self.stdout.close()
        self.stderr.close()
        return self.process.returncode, took


def refused_sum(lines):
    """(connections refused, sessions evicted, newcomers turned away) summed over limit lines."""
    connections = evicted = turned_away = 0
    for line in lines:
        match = re.search(r"Connection limit reached: (\d+)", line)
        if match:
            connections += int(match.group(1))
        match = re.search(r"Session limit reached: (\d+) session\(s\).*?, (\d+) new browser", line)
        if match:
            evicted += int(match.group(1))
            turned_away += int(match.group(2))
    return connections, evicted, turned_away


class Sampler:
    """Samples the server's resident size (and CPU time) every `interval` s."""

    def __init__(self, server, interval=0.5):
        self.server = server
        self.interval = interval
        self.samples = []   # (seconds since start, VmRSS KiB)
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self.t0 = time.monotonic()

    def start(self):
        self._thread.start()
        return self

    def _run(self):
        while not self._stop.is_set():
            rss = self.server.rss_kib()
            if rss is not None:
                self.samples.append((round(time.monotonic() - self.t0, 2), rss))
            self._stop.wait(self.interval)

    def stop(self):
        self._stop.set()
        self._thread.join()
        return self.samples

    def mark(self):
        return time.monotonic() - self.t0

    def between(self, begin, end):
        return [rss for t, rss in self.samples if begin <= t <= end]


class NormalClient:
    """The normal client as a process of its own, so that it neither shares
    the attack's interpreter nor waits for it."""

    def __init__(self, port, seconds, conns=4, bind="127.0.0.2", page="/page/TAbout", probe=1.0):
        command = [sys.executable, NORMAL, "--port", str(port), "--seconds", str(seconds), "--conns", str(conns),
                   "--bind", bind, "--page", page, "--probe", str(probe)]
        self.process = track(subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True))

    def result(self):
        out, err = self.process.communicate()
        if self.process in _started:
            _started.remove(self.process)
        if self.process.returncode != 0:
            return {"error": err.strip()[-500:]}
        return json.loads(out)


def normal_baseline(server, seconds, options):
    log(f"baseline: normal client from {options.normal_bind} for {seconds} s")
    return NormalClient(server.port, seconds, options.normal_conns, options.normal_bind).result()


def mib(kib):
    return None if kib is None else round(kib / 1024, 1)


def compare(baseline, during):
    """The figures of the normal client before and during an attack."""
    out = {"baseline": baseline, "during": during}
    if baseline.get("rps") and during.get("rps") is not None:
        out["throughput_ratio"] = round(during["rps"] / baseline["rps"], 3)
    return out


def normal_summary(view):
    """One line per phase: what the normal client saw."""
    lines = []
    for phase in ("baseline", "during"):
        figures = view.get(phase) or {}
        if "error" in figures:
            lines.append(f"  {phase:8}: normal client failed: {figures['error']}")
            continue
        lines.append(
            f"  {phase:8}: {figures.get('rps')} req/s, p50 {figures.get('p50_ms')} ms, p99 {figures.get('p99_ms')} ms, "
            f"max {figures.get('max_ms')} ms, failures {figures.get('failures')}, sessions {figures.get('sessions')}, "
            f"new visitors {figures.get('probes_ok')}/{figures.get('probes')} complete "
            f"(first answers {figures.get('probe_first_status')})")
    if "throughput_ratio" in view:
        lines.append(f"  throughput during/baseline: {view['throughput_ratio']:.2f}")
    return "\n".join(lines)


def cpu_load():
    with open("/proc/loadavg") as source:
        return " ".join(source.read().split()[:3])


def start_wrk(url, seconds, threads, conns, script=None, script_args=()):
    command = ["wrk", f"-t{threads}", f"-c{conns}", f"-d{int(round(seconds))}s", "--timeout", "10s"]
    if script:
        command += ["-s", script]
    command.append(url)
    if script_args:
        command += ["--"] + list(script_args)
    log(" ".join(command))
    return track(subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True))


def finish_wrk(process, seconds):
    """Waits for wrk and reads its summary."""
    try:
        out, _ = process.communicate(timeout=seconds + 60)
    except subprocess.TimeoutExpired:
        stop_process(process, signal.SIGINT)
        out, _ = process.communicate()
    if process in _started:
        _started.remove(process)
    figures = {"raw": out}
    match = re.search(r"(\d+) requests in ([\d.]+)(ms|s|m)\b", out)
    if match:
        figures["requests"] = int(match.group(1))
        elapsed = float(match.group(2))
        figures["seconds"] = elapsed * {"ms": 0.001, "s": 1, "m": 60}[match.group(3)]
    match = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    figures["non_2xx_3xx"] = int(match.group(1)) if match else 0
    match = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", out)
    figures["socket_errors"] = dict(zip(("connect", "read", "write", "timeout"), map(int, match.groups()))) if match else {}
    match = re.search(r"Requests/sec:\s+([\d.]+)", out)
    figures["rps"] = float(match.group(1)) if match else None
    return figures


def wait_for_report(server, lines_before, timeout=11.0):
    """Waits (at most `timeout` s) for the server's next limit report after
    `lines_before` lines: it reports every 10 s what the last 10 s refused."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if len(server.limit_lines()) > lines_before:
            time.sleep(0.2)
            break
        time.sleep(0.2)
    return server.limit_lines()


def session_limits_from(lines):
    """'(at most T in all, P per client address)' of the last session limit line."""
    for line in reversed(lines):
        match = re.search(r"Session limit reached.*at most (\d+) in all, (\d+) per client address", line)
        if match:
            return int(match.group(1)), int(match.group(2))
    return None


def target(text, measured, met):
    return {"target": text, "measured": measured, "met": met}


def normal_targets(view, p99_ms=100.0, throughput=None, sessions=True):
    """The usual targets for the normal client during an attack."""
    during = view.get("during") or {}
    out = []
    if sessions:
        ok = during.get("probes_ok", 0)
        total = during.get("probes", 0)
        started = (during.get("sessions") or {}).get("started", 0)
        out.append(target("normal client (127.0.0.2) gets a session and its pages",
                          f"{started} busy-browser sessions started; {ok}/{total} new visitors got a session, "
                          f"the four pages and the login post",
                          started > 0 and total > 0 and ok == total))
    p99 = during.get("p99_ms")
    out.append(target(f"normal client p99 <= {p99_ms:g} ms", f"{p99} ms", p99 is not None and p99 <= p99_ms))
    if throughput is not None:
        ratio = view.get("throughput_ratio")
        out.append(target(f"normal client throughput >= {throughput:.0%} of its baseline",
                          f"{ratio:.0%}" if ratio is not None else "n/a", ratio is not None and ratio >= throughput))
    return out


def during_normal(server, options, seconds, work):
    """The normal client's baseline, then `work(deadline)` in this process
    while the normal client runs for `seconds`; returns (work's result, view)."""
    baseline = normal_baseline(server, options.baseline, options)
    normal = NormalClient(server.port, seconds, options.normal_conns, options.normal_bind)
    outcome = work(time.monotonic() + seconds)
    during = normal.result()
    return outcome, compare(baseline, during)


def leftovers():
    """What this run would leave behind: live child processes, scratch folders."""
    found = []
    me = os.getpid()
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as stat:
                fields = stat.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[1]) == me and fields[0] != "Z":
            found.append(f"child process {entry}")
    found += [f"folder {folder}" for folder in _scratch if os.path.exists(folder)]
    return found
