"""What the live tests of quorvel-log --http share: the simulated bus, the
logger with its HTTP address, raw sockets and plain requests. Every wait has
a deadline; a tool that is missing fails the test with the package to
install, since CI installs everything through scripts/install-deps.sh."""
import http.client
import os
import shutil
import signal
import socket
import statistics
import subprocess
import tempfile
import time
from pathlib import Path

BUILD = Path(os.environ.get("QUORVEL_BUILD_DIR", Path(__file__).resolve().parents[3] / "build"))
SIM = BUILD / "tools" / "quorvel-sim"
LOGGER = BUILD / "logger" / "quorvel-log"


def need(tool, package):
    """The path of a tool, or a failure that names its package."""
    path = tool if os.path.isabs(tool) else shutil.which(tool)
    if not path or not os.access(path, os.X_OK):
        raise AssertionError(f"{tool} is missing: install the Debian package {package} "
                             "(scripts/install-deps.sh does)")
    return path


def wait_until(pred, timeout, what):
    deadline = time.monotonic() + timeout
    while True:
        value = pred()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out after {timeout} s waiting for {what}")
        time.sleep(0.05)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Scratch:
    def __init__(self):
        self._dir = tempfile.TemporaryDirectory(prefix="quorvel-http-")
        self.path = Path(self._dir.name)

    def close(self):
        self._dir.cleanup()


class Bus:
    """quorvel-sim playing modules on a pseudo-terminal, logging each request."""

    def __init__(self, scratch, args):
        self.requests = scratch.path / "requests.log"
        self.proc = subprocess.Popen([str(SIM), "--log-requests", str(self.requests)] + args,
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.pty = self.proc.stdout.readline().strip()
        if not self.pty.startswith("/dev/"):
            self.stop()
            raise AssertionError(f"quorvel-sim did not give its terminal: {self.pty!r}")

    def request_times(self, address=None):
        """Arrival times in ms of the requests (to one address)."""
        out = []
        for line in self.requests.read_text().splitlines():
            parts = line.split()
            if not parts:
                continue
            if address is None or (len(parts) > 1 and int(parts[1]) == address):
                out.append(float(parts[0]))
        return out

    def monotonic_ms(self):
        return time.clock_gettime(time.CLOCK_MONOTONIC) * 1000

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc.stdout.close()


def cadence(times, interval_ms):
    """The intervals between successive requests: their median, the share
    within 20 ms of the interval, the share of cycles skipped (an interval
    of one and a half or more) and the longest interval."""
    gaps = [b - a for a, b in zip(times, times[1:])]
    if len(gaps) < 10:
        raise AssertionError(f"too few requests to judge the cadence: {len(times)}")
    within = sum(1 for g in gaps if abs(g - interval_ms) <= 20) / len(gaps)
    skipped = sum(1 for g in gaps if g >= 1.5 * interval_ms) / len(gaps)
    return statistics.median(gaps), within, skipped, max(gaps)


class Logger:
    """quorvel-log on the bus, with --http; url is what it says it serves."""

    def __init__(self, scratch, args, expect_start=True):
        self.out = scratch.path / "out"
        self.log = scratch.path / f"log-{time.monotonic_ns()}.txt"
        self._logf = open(self.log, "w")
        self.proc = subprocess.Popen([str(LOGGER), "--out", str(self.out)] + args,
                                     stdout=self._logf, stderr=subprocess.STDOUT)
        self.url = None
        if expect_start:
            line = wait_until(lambda: self._line("http: serving"), 10, "the http start line")
            self.url = line.split(" on ", 1)[1].split()[0]
            host, port = self.url[len("http://"):].rstrip("/").rsplit(":", 1)
            self.host, self.port = host.strip("[]"), int(port)

    def _line(self, text):
        if self.proc.poll() is not None and text not in self.text():
            raise AssertionError(f"quorvel-log ended ({self.proc.returncode}):\n{self.text()}")
        for line in self.text().splitlines():
            if text in line:
                return line
        return None

    def text(self):
        return self.log.read_text(errors="replace")

    def wait_line(self, text, timeout=10):
        return wait_until(lambda: self._line(text), timeout, repr(text))

    def pid(self):
        return self.proc.pid

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self._logf.close()
        return self.proc.returncode

    def get(self, path, headers=None, method="GET", timeout=5):
        """status, headers (lower-case names), body"""
        c = http.client.HTTPConnection(self.host, self.port, timeout=timeout)
        try:
            c.request(method, path, headers=headers or {})
            r = c.getresponse()
            return r.status, {k.lower(): v for k, v in r.getheaders()}, r.read()
        finally:
            c.close()


def raw_exchange(host, port, data, timeout=5):
    """Sends bytes as they are and reads until the server closes or the
    timeout; the first line of the answer and all of it."""
    deadline = time.monotonic() + timeout
    with socket.create_connection((host, port), timeout=timeout) as s:
        s.sendall(data)
        got = b""
        try:
            while time.monotonic() < deadline:
                chunk = s.recv(65536)
                if not chunk:
                    break
                got += chunk
                if b"\r\n\r\n" in got and b"Content-Length: " in got:
                    head, _, body = got.partition(b"\r\n\r\n")
                    n = int(head.split(b"Content-Length: ")[1].split(b"\r\n")[0])
                    if len(body) >= n:
                        break
        except socket.timeout:
            pass
        return got.split(b"\r\n", 1)[0], got


class Broker:
    """A real mosquitto on a free loopback port, anonymous, no persistence."""

    def __init__(self, scratch):
        exe = need("/usr/sbin/mosquitto", "mosquitto")
        self.port = free_port()
        conf = scratch.path / "mosquitto.conf"
        conf.write_text(f"listener {self.port} 127.0.0.1\nallow_anonymous true\n"
                        "persistence false\nmax_queued_messages 100000\n")
        self.log = open(scratch.path / "mosquitto.log", "w")
        self.proc = subprocess.Popen([exe, "-c", str(conf)], stdout=self.log,
                                     stderr=subprocess.STDOUT)

        def up():
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=0.2):
                    return True
            except OSError:
                return False
        wait_until(up, 10, "mosquitto to listen")
        self.url = f"mqtt://127.0.0.1:{self.port}"

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.log.close()


def rss_kib(pid):
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    raise AssertionError(f"no VmRSS for {pid}")
