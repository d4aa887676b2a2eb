#!/usr/bin/python3
"""quorvel-log --http on a simulated bus, against real clients: plain
requests (the routes and the token), hostile ones while polling keeps its
cadence, a real Prometheus scraping it, and headless Chromium showing the
page. Run one group: live_test.py Access|Hostile|Logins|Prometheus|Browser."""
import json
import os
import re
import signal
import socket
import struct
import subprocess
import sys
import threading
import time
import unittest
import urllib.parse
import urllib.request
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from livetest import (LOGGER, Broker, Bus, Logger, Scratch, cadence, free_port,  # noqa: E402
                      need, raw_exchange, rss_kib, wait_until)

TOKEN = "s3cret-token_0123456789abcdef"


class Access(unittest.TestCase):
    """The routes, the methods and the token, over real sockets."""

    def setUp(self):
        self.scratch = Scratch()
        self.bus = Bus(self.scratch, ["--address", "1,2", "--values", "1:12345,678,9012",
                                      "--silent", "2"])
        token = self.scratch.path / "token"
        token.write_text(TOKEN + "\n")
        self.logger = Logger(self.scratch, ["--port", self.bus.pty, "--address", "1,2",
                                            "--interval", "200ms", "--http", "127.0.0.1:0",
                                            "--http-token-file", str(token)])

    def tearDown(self):
        # Every workbook saved, and no fault found on the way (sanitizers).
        status = self.logger.stop()
        self.bus.stop()
        text = self.logger.text()
        self.scratch.close()
        self.assertEqual(status, 0, text[-3000:])

    def test_token_table(self):
        bearer = {"Authorization": "Bearer " + TOKEN}
        cases = [
            ("no token", "/metrics", {}, 401),
            ("wrong token", "/metrics", {"Authorization": "Bearer " + TOKEN[:-1] + "x"}, 401),
            ("a prefix of it", "/api/modules", {"Authorization": "Bearer " + TOKEN[:8]}, 401),
            ("basic scheme", "/metrics", {"Authorization": "Basic " + TOKEN}, 401),
            ("bearer", "/metrics", bearer, 200),
            ("bearer, the API", "/api/modules", bearer, 200),
            ("bearer, the page", "/", bearer, 200),
            ("the cookie", "/api/modules", {"Cookie": f"quorvel_token_{self.logger.port}=" + TOKEN},
             200),
            ("another cookie", "/api/modules", {"Cookie": "token=" + TOKEN}, 401),
            ("another logger's cookie", "/api/modules",
             {"Cookie": f"quorvel_token_{self.logger.port + 1}=" + TOKEN}, 401),
            ("the page's query, wrong", "/?token=nope", {}, 401),
            ("the query elsewhere", "/metrics?token=" + TOKEN, {}, 401),
            ("the page's query", "/?token=" + urllib.parse.quote(TOKEN), {}, 303),
            ("the stream without", "/events", {}, 401),
            ("not found stays hidden", "/nothing-here", {}, 401),
            ("not found", "/nothing-here", bearer, 404),
        ]
        for what, path, headers, status in cases:
            with self.subTest(what):
                got, h, body = self.logger.get(path, headers)
                self.assertEqual(got, status, f"{what}: {path} {body[:200]!r}")
                self.assertNotIn(TOKEN.encode(), body)
                if status == 401:
                    self.assertIn("Bearer", h.get("www-authenticate", ""))
        # The page takes the token once into a cookie the script cannot read.
        _, h, _ = self.logger.get("/?token=" + TOKEN)
        self.assertEqual(h["location"], "/")
        cookie = h["set-cookie"]
        self.assertTrue(cookie.startswith(f"quorvel_token_{self.logger.port}=" + TOKEN + ";"),
                        cookie)
        for part in ("HttpOnly", "SameSite=Strict", "Path=/", "Max-Age=2592000"):
            self.assertIn(part, cookie)
        self.assertNotIn(TOKEN, self.logger.text())

    def test_routes_and_methods(self):
        bearer = {"Authorization": "Bearer " + TOKEN}
        wait_until(lambda: json.loads(self.logger.get("/api/modules", bearer)[2])["modules"][0]
                   .get("voltage_V"), 10, "a reading in the API")
        status, h, body = self.logger.get("/api/modules", bearer)
        self.assertEqual(h["content-type"], "application/json")
        health = json.loads(body)
        self.assertEqual([m["address"] for m in health["modules"]], [1, 2])
        self.assertEqual(health["modules"][0]["voltage_V"], 12.345)
        self.assertEqual(health["v"], 1)

        status, h, body = self.logger.get("/metrics", bearer)
        self.assertTrue(h["content-type"].startswith("text/plain; version=0.0.4"))
        self.assertIn(b'quorvel_current_amperes{address="1"} 0.000678\n', body)
        # HEAD: the same head, no body.
        hs, hh, hb = self.logger.get("/metrics", bearer, method="HEAD")
        self.assertEqual((hs, hb), (200, b""))
        self.assertIn("content-length", hh)

        for path, kind in [("/", "text/html"), ("/page.js", "text/javascript"),
                           ("/page.css", "text/css"), ("/chart.js", "text/javascript"),
                           ("/favicon.ico", "image/png")]:
            with self.subTest(path):
                status, h, body = self.logger.get(path, bearer)
                self.assertEqual(status, 200)
                self.assertTrue(h["content-type"].startswith(kind), h["content-type"])
                self.assertGreater(len(body), 100)
        self.assertTrue(self.logger.get("/favicon.ico", bearer)[2].startswith(b"\x89PNG"))
        self.assertIn("default-src 'none'", self.logger.get("/", bearer)[1]
                      ["content-security-policy"])

        for method in ("POST", "PUT", "DELETE", "OPTIONS", "PATCH", "TRACE", "CONNECT"):
            with self.subTest(method):
                status, h, _ = self.logger.get("/metrics", bearer, method=method)
                self.assertEqual(status, 405)
                self.assertEqual(h["allow"], "GET, HEAD")

    def test_saved_workbooks_only(self):
        bearer = {"Authorization": "Bearer " + TOKEN}
        wait_until(lambda: list(self.logger.out.glob("*.journal")) or
                   list(self.logger.out.glob("*.xlsx.*")) or
                   list(self.logger.out.glob("*")), 10, "the first journal")
        os.kill(self.logger.pid(), 1)  # SIGHUP: the workbook is saved, a new one starts
        line = self.logger.wait_line("module 1: saved ")
        path = Path(line.split("saved ", 1)[1].rsplit(" (", 1)[0])
        name = path.name

        def stream_has_it():
            # The event stream lists it at once, then the link works.
            first, got = raw_exchange(self.logger.host, self.logger.port,
                                      b"GET /events HTTP/1.1\r\nHost: localhost\r\n"
                                      b"Authorization: Bearer " + TOKEN.encode() + b"\r\n\r\n",
                                      timeout=1)
            return name.encode() in got
        wait_until(stream_has_it, 10, "the workbook in the stream")
        status, h, body = self.logger.get("/workbooks/" + urllib.parse.quote(name), bearer)
        self.assertEqual(status, 200)
        self.assertEqual(body, path.read_bytes())
        self.assertIn("attachment", h["content-disposition"])
        # Anything else in the folder, or outside it, is not served.
        others = [p.name for p in self.logger.out.iterdir() if p.name != name]
        self.assertTrue(others)
        for other in others + ["../" + name, "%2e%2e%2f" + name, "/etc/passwd"]:
            with self.subTest(other):
                status, _, _ = self.logger.get("/workbooks/" + urllib.parse.quote(other, safe="%/"),
                                               bearer)
                self.assertEqual(status, 404)

    def test_refused_options(self):
        cases = [
            (["--http", "0.0.0.0:0"], ["--http", "--http-token-file"]),
            (["--http", "192.0.2.1:8080"], ["--http", "--http-token-file"]),
            (["--http", "127.0.0.1:99999"], ["--http"]),
            (["--http-token-file", "/nonexistent"], ["--http-token-file"]),
        ]
        for args, named in cases:
            with self.subTest(args):
                r = subprocess.run([str(LOGGER), "--port",
                                    self.bus.pty, "--address", "1"] + args,
                                   capture_output=True, text=True, timeout=10)
                self.assertEqual(r.returncode, 2, r.stderr)
                for n in named:
                    self.assertIn(n, r.stderr)
        # An HTTP port already taken: said, and exit 1 before polling.
        other = Bus(self.scratch, ["--address", "1"])
        try:
            r = subprocess.run([str(LOGGER), "--port", other.pty, "--address", "1", "--out",
                                str(self.scratch.path / "b"), "--http",
                                f"127.0.0.1:{self.logger.port}"],
                               capture_output=True, text=True, timeout=10)
        finally:
            other.stop()
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertIn("cannot serve HTTP on http://127.0.0.1:", r.stderr)
        self.assertEqual(other.request_times(), [])


def mqtt_client(port, client_id, messages=()):
    """Connects to the broker as client_id (MQTT 3.1.1, keeping nothing from before),
    publishes each (topic, payload) retained at QoS 0 and disconnects: a
    client of its own, written out, so a thousand messages take one socket."""
    def utf8(text):
        data = text.encode()
        return struct.pack("!H", len(data)) + data

    def packet(kind, body):
        n, length = len(body), b""
        while True:
            n, digit = n // 128, n % 128
            length += bytes([digit | (0x80 if n else 0)])
            if not n:
                return bytes([kind]) + length + body

    with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
        s.sendall(packet(0x10, utf8("MQTT") + bytes([4, 0x02]) + struct.pack("!H", 30) +
                         utf8(client_id)))
        connack = b""
        while len(connack) < 4:
            got = s.recv(4 - len(connack))
            if not got:
                raise AssertionError("the broker closed the connection")
            connack += got
        if connack[:2] != b"\x20\x02" or connack[3] != 0:
            raise AssertionError(f"the broker refused: {connack!r}")
        s.sendall(b"".join(packet(0x31, utf8(t) + p) for t, p in messages))
        s.sendall(packet(0xE0, b""))


def tcp_state(sock):
    # struct tcp_info starts with the state byte; 1 is ESTABLISHED.
    return struct.unpack("B", sock.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 1))[0]


ESTABLISHED = 1


def still_open(sock):
    """True while the server has neither closed nor reset the connection."""
    sock.settimeout(0)
    try:
        while True:
            chunk = sock.recv(65536)
            if not chunk:
                return False
    except BlockingIOError:
        return tcp_state(sock) == ESTABLISHED
    except OSError:
        return False


class Hostile(unittest.TestCase):
    """A table of hostile clients against one logger with a token, a broker
    and Home Assistant discovery, all while the bus is polled: the
    simulator's request log shows the cadence kept throughout."""

    INTERVAL = 100
    MODULES = 16

    def setUp(self):
        self.scratch = Scratch()
        self.broker = Broker(self.scratch)
        self.bus = Bus(self.scratch, ["--address", f"1-{self.MODULES}", "--drift"])
        self.token = self.scratch.path / "token"
        self.token.write_text(TOKEN + "\n")
        out = self.scratch.path / "out"
        out.mkdir()
        # Workbooks of an earlier run with long names: a snapshot of more
        # than the lag a stream client is allowed.
        for i in range(1000):
            (out / (f"{i:04d}_" + "x" * 220 + ".xlsx")).write_bytes(b"PK")
        self.logger = Logger(self.scratch, [
            "--port", self.bus.pty, "--address", f"1-{self.MODULES}",
            "--interval", f"{self.INTERVAL}ms", "--http", "127.0.0.1:0",
            "--http-token-file", str(self.token), "--mqtt", self.broker.url,
            "--mqtt-discovery", "--mqtt-spool", str(self.scratch.path / "spool")])
        self.bearer = b"Authorization: Bearer " + TOKEN.encode() + b"\r\n"
        self.host = f"Host: 127.0.0.1:{self.logger.port}\r\n".encode()

    def tearDown(self):
        status = self.logger.stop()
        self.bus.stop()
        self.broker.stop()
        text = self.logger.text()
        self.scratch.close()
        self.assertEqual(status, 0, text[-3000:])

    def get(self, path, headers=b""):
        return raw_exchange(self.logger.host, self.logger.port,
                            f"GET {path} HTTP/1.1\r\n".encode() + self.host + self.bearer +
                            headers + b"\r\n")

    def metrics(self):
        status, _, body = self.logger.get("/metrics", {"Authorization": "Bearer " + TOKEN},
                                          timeout=2)
        self.assertEqual(status, 200)
        return body.decode()

    # The cases: each leaves the logger as it found it.

    def case_traversal(self):
        for path in [
                "/../../../../etc/passwd", "/%2e%2e/%2e%2e/%2e%2e/etc/passwd",
                "/%2E%2E%2F%2E%2E%2Fetc%2Fpasswd", "/workbooks/..%2f..%2f..%2fetc%2fpasswd",
                "/workbooks/%2e%2e/%2e%2e/etc/passwd", "/workbooks/%252e%252e%252fetc%252fpasswd",
                "/workbooks/..%5c..%5cetc%5cpasswd", "/%c0%ae%c0%ae/%c0%ae%c0%ae/etc/passwd",
                "/workbooks/%00../x", "//etc/passwd", "/./api/modules", "/api/modules/",
                "/api/modules/../metrics", "/chart.js/../../etc/passwd", "/workbooks/",
                "/workbooks/" + "a" * 4000]:
            with self.subTest(path):
                first, got = self.get(path)
                self.assertIn(first.split(b" ")[1] if first else b"", (b"400", b"404"),
                              f"{path}: {first!r}")
                self.assertNotIn(b"root:", got)

    def case_oversized_heads(self):
        for what, head in [
                ("one huge header", b"GET / HTTP/1.1\r\nX: " + b"a" * 65536 + b"\r\n\r\n"),
                ("many headers", b"GET / HTTP/1.1\r\n" + b"X-A: b\r\n" * 3000 + b"\r\n"),
                ("a huge target", b"GET /" + b"a" * 40000 + b" HTTP/1.1\r\n\r\n"),
                ("no end", b"GET / HTTP/1.1\r\n" + b"X: y\r\n" * 5000)]:
            with self.subTest(what):
                first, _ = raw_exchange(self.logger.host, self.logger.port, head)
                self.assertRegex(first, rb"^HTTP/1.1 (431|414) ")

    def case_host_table(self):
        port = self.logger.port
        for what, hosts, status in [
                ("localhost", [f"localhost:{port}"], 200),
                ("127.0.0.1", [f"127.0.0.1:{port}"], 200),
                ("[::1]", [f"[::1]:{port}"], 200),
                ("no port", ["localhost"], 200),
                ("a rebound name", [f"evil.example:{port}"], 421),
                ("another port", [f"localhost:{port + 1}"], 421),
                ("none", [], 400),
                ("two", ["localhost", "localhost"], 400)]:
            with self.subTest(what):
                head = b"GET /api/modules HTTP/1.1\r\n" + b"".join(
                    f"Host: {h}\r\n".encode() for h in hosts) + self.bearer + b"\r\n"
                first, _ = raw_exchange(self.logger.host, self.logger.port, head)
                self.assertTrue(first.startswith(f"HTTP/1.1 {status} ".encode()), first)
        # The absolute form names its own host.
        first, _ = raw_exchange(self.logger.host, self.logger.port,
                                f"GET http://localhost:{port}/api/modules HTTP/1.1\r\n".encode() +
                                self.host + self.bearer + b"\r\n")
        self.assertTrue(first.startswith(b"HTTP/1.1 200 "), first)

    def case_conformance(self):
        # Two lengths: refused, and the "body" is never taken as a request.
        _, got = raw_exchange(self.logger.host, self.logger.port,
                              b"GET /api/modules HTTP/1.1\r\n" + self.host + self.bearer +
                              b"Content-Length: 0\r\nContent-Length: 40\r\n\r\n"
                              b"GET /metrics HTTP/1.1\r\n" + self.host + self.bearer + b"\r\n")
        self.assertTrue(got.startswith(b"HTTP/1.1 400 "), got[:100])
        self.assertEqual(got.count(b"HTTP/1.1 "), 1, got)
        # Bare LF: answered at once, not reset after a timeout.
        t0 = time.monotonic()
        first, _ = raw_exchange(self.logger.host, self.logger.port,
                                b"GET /api/modules HTTP/1.1\n" + self.host.replace(b"\r\n", b"\n") +
                                self.bearer.replace(b"\r\n", b"\n") + b"\n", timeout=5)
        self.assertRegex(first, rb"^HTTP/1.1 (200|400) ")
        self.assertLess(time.monotonic() - t0, 2)
        # HTTP/1.0 keep-alive: said, kept, and every answer carries a Date.
        with socket.create_connection((self.logger.host, self.logger.port), timeout=5) as s:
            f = s.makefile("rb")
            for _ in range(2):
                s.sendall(b"GET /api/modules HTTP/1.0\r\n" + self.host + self.bearer +
                          b"Connection: keep-alive\r\n\r\n")
                status = f.readline()
                self.assertTrue(status.startswith(b"HTTP/1.") and b" 200 " in status, status)
                headers = {}
                while (line := f.readline()) not in (b"\r\n", b""):
                    k, _, v = line.decode().partition(":")
                    headers[k.strip().lower()] = v.strip()
                self.assertEqual(headers.get("connection", "").lower(), "keep-alive")
                self.assertIn("date", headers)
                f.read(int(headers["content-length"]))

    def case_pipelined_never_read(self):
        before = rss_kib(self.logger.pid())
        socks = []
        try:
            for what, request, total in [
                    ("with the token", b"GET /chart.js HTTP/1.1\r\n" + self.host + self.bearer +
                     b"\r\n", 700 * 1024),
                    ("without", b"GET /api/modules HTTP/1.1\r\n" + self.host + b"\r\n",
                     3400 * 1024)]:
                s = socket.socket()
                s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
                s.connect((self.logger.host, self.logger.port))
                s.settimeout(0.5)
                sent = 0
                data = request * (65536 // len(request))
                deadline = time.monotonic() + 10
                while sent < total and time.monotonic() < deadline:
                    try:
                        sent += s.send(data)
                    except socket.timeout:
                        continue  # the server does not read what it cannot answer yet
                    except OSError:
                        break  # dropped already
                socks.append((what, s))
            grown = rss_kib(self.logger.pid()) - before
            self.assertLess(grown, 32 * 1024, f"the logger grew {grown} KiB")
            for what, s in socks:
                with self.subTest(what):
                    # Looked at without reading, which would let it go on.
                    wait_until(lambda: tcp_state(s) != ESTABLISHED, 30,
                               f"the pipelining client ({what}) dropped")
        finally:
            for _, s in socks:
                s.close()

    def stream_until(self, marker):
        """The event stream's bytes, unchunked, up to the first `marker`."""
        with socket.create_connection((self.logger.host, self.logger.port), timeout=10) as s:
            s.sendall(b"GET /events HTTP/1.1\r\n" + self.host + self.bearer + b"\r\n")
            got = b""
            deadline = time.monotonic() + 20
            while marker not in got and time.monotonic() < deadline:
                chunk = s.recv(1 << 16)
                if not chunk:
                    break
                got += chunk
        head, _, body = got.partition(b"\r\n\r\n")
        self.assertIn(b"200 OK", head)
        # Chunked: joined back before reading the events.
        data, rest = b"", body
        while rest:
            size, _, rest = rest.partition(b"\r\n")
            if not size:
                break
            n = int(size, 16)
            data, rest = data + rest[:n], rest[n + 2:]
        return data

    def case_unwatched_then_opened(self):
        # Nobody had the page open: what the logger kept meanwhile is all
        # in the first page's snapshot, and the readings go on after it.
        data = self.stream_until(b"\nevent: reading")
        snapshot = json.loads(data.split(b"event: snapshot\ndata: ", 1)[1].split(b"\n\n", 1)[0])
        self.assertTrue(snapshot["run"])
        for address in ("1", str(self.MODULES)):
            with self.subTest(address):
                self.assertGreaterEqual(len(snapshot["trend"][address]), 1)
        for m in snapshot["health"]["modules"]:
            self.assertGreater(m["good"], 0, m)
        reading = json.loads(data.split(b"event: reading\ndata: ", 1)[1].split(b"\n", 1)[0])
        self.assertEqual(reading["run"], snapshot["run"])
        self.assertGreater(reading["seq"], 1)

    def case_big_snapshot(self):
        # More than the lag allowed, yet a client that reads gets all of it.
        # The trend of 247 modules over ten minutes is stream_test.cpp's.
        data = self.stream_until(b"\nevent: reading")
        snapshot = data.split(b"event: snapshot\ndata: ", 1)[1].split(b"\n\n", 1)[0]
        self.assertGreater(len(snapshot), 256 * 1024)
        books = json.loads(snapshot)["workbooks"]
        self.assertEqual(len(books), 1000)

    def case_half_open(self):
        held = []
        try:
            for _ in range(300):
                s = socket.create_connection((self.logger.host, self.logger.port), timeout=5)
                s.sendall(b"GET / HTTP/1.1\r\nHost: x")
                held.append(s)
            t0 = time.monotonic()
            self.metrics()
            self.assertLess(time.monotonic() - t0, 2, "/metrics with the token")
            # Room was made by dropping the oldest unfinished ones.
            self.assertLessEqual(sum(1 for s in held if still_open(s)), 128)
        finally:
            for s in held:
                s.close()

    def case_workbook_link_and_fifo(self):
        # A workbook this run saved, then put back as a link and as a FIFO.
        os.kill(self.logger.pid(), signal.SIGHUP)
        line = self.logger.wait_line("module 1: saved ")
        book = Path(line.split("saved ", 1)[1].rsplit(" (", 1)[0])
        self.assertTrue(self.get("/workbooks/" + urllib.parse.quote(book.name))[0]
                        .startswith(b"HTTP/1.1 200 "))
        book.unlink()
        book.symlink_to("/etc/passwd")
        try:
            for kind in ("link", "fifo"):
                with self.subTest(kind):
                    if kind == "fifo":
                        book.unlink()
                        os.mkfifo(book)
                    t0 = time.monotonic()
                    first, got = self.get("/workbooks/" + urllib.parse.quote(book.name))
                    self.assertTrue(first.startswith(b"HTTP/1.1 404 "), first)
                    self.assertNotIn(b"root:", got)
                    self.assertLess(time.monotonic() - t0, 2)
                    self.metrics()
                    _, listed = self.get("/api/workbooks")
                    self.assertNotIn(book.name.encode(), listed)
        finally:
            book.unlink()

    def case_status_flood(self):
        prefix = "homeassistant"
        configs = self.scratch.path / "configs.txt"
        with open(configs, "w") as f:
            sub = subprocess.Popen(["mosquitto_sub", "-p", str(self.broker.port), "-v",
                                    "-t", prefix + "/sensor/#"], stdout=f)
        try:
            def lines():
                return configs.read_text().splitlines()
            # The retained set, once, is what one announcement is.
            wait_until(lambda: len(lines()) >= 3 * self.MODULES, 10, "the retained configs")
            try:
                wait_until(lambda: len(lines()) == len({l.split()[0] for l in lines()}) and
                           len(lines()) >= 3 * self.MODULES, 10, "one whole announcement")
            except AssertionError:
                raise AssertionError("\n".join(l[:100] for l in lines()))
            per_announce = len({l.split()[0] for l in lines()})
            pub = subprocess.run(["mosquitto_pub", "-p", str(self.broker.port),
                                  "-t", prefix + "/status", "-l"],
                                 input="online\n" * 1000, text=True, timeout=30)
            self.assertEqual(pub.returncode, 0)
            t0 = time.monotonic()

            def spool_back():
                m = re.search(r"^quorvel_spool_readings (\d+)$", self.metrics(), re.M)
                return m and int(m.group(1)) <= self.MODULES
            wait_until(spool_back, 15, "the spool back to one cycle's depth")
            # The delayed one goes out within the gap; then no more come.
            wait_until(lambda: len(lines()) >= 2 * per_announce, 10, "a re-announcement")
            wait_until(lambda: time.monotonic() - t0 > 7, 10, "the gap to pass")
            announces = (len(lines()) - per_announce) / per_announce
            self.assertGreaterEqual(announces, 1)
            self.assertLessEqual(announces, 3, f"{announces} re-announcements")
        finally:
            sub.terminate()
            sub.wait(10)

    def case_retained_flood(self):
        # Another client puts a thousand retained messages under the
        # logger's own topics in a second: configs under its node and
        # states of modules it does not poll. They reach the logger when it
        # subscribes, so it is made to connect again by a client that takes
        # its id for a moment.
        start = self.logger.wait_line("MQTT: publishing to ")
        prefix, client = re.search(r" under (\S+)/ as client '([^']+)'", start).groups()
        node = subprocess.run(["mosquitto_sub", "-p", str(self.broker.port), "-C", "1", "-W", "5",
                               "-t", "homeassistant/sensor/#", "-F", "%t"],
                              capture_output=True, text=True, timeout=10).stdout.split("/")[2]
        flood = [f"homeassistant/sensor/{node}/m99_x{i}/config" for i in range(900)]
        flood += [f"{prefix}/{a}/state" for a in range(100, 200)]
        seen = self.scratch.path / "clears.txt"
        with open(seen, "w") as f:
            sub = subprocess.Popen(["mosquitto_sub", "-p", str(self.broker.port), "-v",
                                    "-t", f"homeassistant/sensor/{node}/#",
                                    "-t", f"{prefix}/+/state"], stdout=f)
        flooded = set(flood)

        def clears():
            return sum(1 for line in seen.read_text().splitlines()
                       if line.endswith(" (null)") and line[:-7] in flooded)
        try:
            wait_until(lambda: seen.stat().st_size > 0, 10, "the subscriber under way")
            rss_before = rss_kib(self.logger.pid())
            backs = self.logger.text().count(" is back after ")
            t0 = time.monotonic()
            mqtt_client(self.broker.port, "flood", [(t, b"{}") for t in flood])
            self.assertLess(time.monotonic() - t0, 1, "the flood took longer than a second")
            mqtt_client(self.broker.port, client)
            wait_until(lambda: self.logger.text().count(" is back after ") > backs, 10,
                       "the logger connected again")
            t1 = time.monotonic()
            wait_until(lambda: clears() > 0, 10, "a leftover cleared")

            def spool_back():
                m = re.search(r"^quorvel_spool_readings (\d+)$", self.metrics(), re.M)
                return m and int(m.group(1)) <= self.MODULES
            wait_until(spool_back, 15, "the spool back to one cycle's depth")
            wait_until(lambda: time.monotonic() - t1 > 8, 15, "eight seconds to pass")
            # A pass of at most 128 clears every five seconds or so, never
            # one per message.
            cleared, passes = clears(), int(time.monotonic() - t1 + 1) // 5 + 1
            self.assertLessEqual(cleared, 128 * passes, f"clearing publishes in {passes} passes")
            grown = rss_kib(self.logger.pid()) - rss_before
            self.assertLess(grown, 32 * 1024, f"RSS grew by {grown} KiB")
        finally:
            # What is left goes, so that the logger's passes end.
            mqtt_client(self.broker.port, "flood", [(t, b"") for t in flood])
            sub.terminate()
            sub.wait(10)

    def case_stalled_stream(self):
        sleeper = socket.socket()
        sleeper.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        sleeper.connect((self.logger.host, self.logger.port))
        try:
            sleeper.sendall(b"GET /events HTTP/1.1\r\n" + self.host + self.bearer + b"\r\n")
            wait_until(lambda: tcp_state(sleeper) != ESTABLISHED, 90, "the stalled stream dropped")
            self.metrics()
        finally:
            sleeper.close()

    def test_polling_keeps_its_cadence(self):
        wait_until(lambda: len(self.bus.request_times(1)) >= 5, 10, "polling under way")
        wait_until(lambda: "quorvel_mqtt_connected 1" in self.metrics(), 10, "the broker connected")
        # A healthy broker leaves nothing waiting from one cycle to the next.
        wait_until(lambda: re.search(r"^quorvel_spool_readings 0$", self.metrics(), re.M), 10,
                   "the spool empty between cycles")
        start_ms = self.bus.monotonic_ms()
        cases = [self.case_unwatched_then_opened, self.case_traversal, self.case_oversized_heads,
                 self.case_host_table, self.case_conformance, self.case_pipelined_never_read,
                 self.case_big_snapshot, self.case_half_open, self.case_workbook_link_and_fifo, self.case_status_flood,
                 self.case_retained_flood, self.case_stalled_stream]
        for case in cases:
            with self.subTest(case.__name__):
                case()
        end_ms = self.bus.monotonic_ms()
        for address in (1, self.MODULES):
            times = [t for t in self.bus.request_times(address) if start_ms <= t <= end_ms]
            median, within, skipped, longest = cadence(times, self.INTERVAL)
            self.assertLess(abs(median - self.INTERVAL), 2, f"module {address}")
            # A machine shared with the rest of the suite starves a cycle now
            # and then, which is no fault; a server in the way would stall
            # polling for seconds.
            self.assertLess(longest, 10 * self.INTERVAL, f"module {address}: longest gap")
            self.assertGreaterEqual(within, 0.8, f"module {address}")
            self.assertLessEqual(skipped, 0.05, f"module {address}: cycles skipped")


class Logins(unittest.TestCase):
    """Two loggers on one host, a browser's cookie jar for both: each keeps
    its own login; a token with '+' and '/' goes through /?token= as written."""

    def test_two_loggers_keep_their_logins(self):
        import http.cookiejar
        scratch = Scratch()
        bus = Bus(scratch, ["--address", "1"])
        bus2 = Bus(scratch, ["--address", "1"])
        tokens = ["ab+cd/ef" + "0123456789abcdef", "0f1e2d3c4b5a69788796a5b4c3d2e1f0"]
        loggers = []
        try:
            for i, (b, t) in enumerate(zip((bus, bus2), tokens)):
                path = scratch.path / f"token{i}"
                path.write_text(t + "\n")
                sub = Scratch()
                loggers.append((Logger(sub, ["--port", b.pty, "--address", "1", "--http",
                                             "127.0.0.1:0", "--http-token-file", str(path)]),
                                sub, t))
            jar = http.cookiejar.CookieJar()
            opener = urllib.request.build_opener(urllib.request.ProxyHandler({}),
                                                 urllib.request.HTTPCookieProcessor(jar))
            # Both logged in, one after the other, in one browser.
            for logger, _, t in loggers:
                with opener.open(logger.url + "?token=" + t, timeout=5) as r:
                    self.assertEqual(r.status, 200)  # the 303 followed to the page
            self.assertEqual(len(jar), 2)
            for cookie in jar:
                self.assertTrue(cookie.has_nonstandard_attr("HttpOnly"), cookie.name)
                self.assertIsNotNone(cookie.expires, cookie.name)
            for logger, _, _ in loggers:
                with opener.open(logger.url + "api/modules", timeout=5) as r:
                    self.assertEqual(r.status, 200, logger.url)
            # The token quoted as a form would quote it works too.
            logger, _, t = loggers[0]
            status, h, _ = logger.get("/?token=" + urllib.parse.quote(t, safe=""))
            self.assertEqual(status, 303)
        finally:
            for logger, sub, _ in loggers:
                logger.stop()
                sub.close()
            bus.stop()
            bus2.stop()
            scratch.close()


class Prometheus(unittest.TestCase):
    """A real Prometheus scrapes the logger every second with the token;
    its HTTP API gives back what the bus holds."""

    def query(self, port, q):
        url = f"http://127.0.0.1:{port}/api/v1/query?" + urllib.parse.urlencode({"query": q})
        # Straight to the loopback port, whatever proxy the environment names.
        opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
        with opener.open(url, timeout=5) as r:
            data = json.load(r)
        self.assertEqual(data["status"], "success", data)
        return {tuple(sorted((k, v) for k, v in s["metric"].items() if k not in
                             ("__name__", "job", "instance"))): float(s["value"][1])
                for s in data["data"]["result"]}

    def test_scraped_and_queried(self):
        prometheus = need("prometheus", "prometheus")
        promtool = need("promtool", "prometheus")
        scratch = Scratch()
        bus = Bus(scratch, ["--address", "1-3", "--values", "1:12345,678,9012",
                            "--values", "2:5000,65535,0", "--silent", "3"])
        token = scratch.path / "token"
        token.write_text(TOKEN)
        logger = Logger(scratch, ["--port", bus.pty, "--address", "1-3", "--interval", "200ms",
                                  "--http", "127.0.0.1:0", "--http-token-file", str(token)])
        prom_port = free_port()
        config = scratch.path / "prometheus.yml"
        config.write_text(f"""
global:
  scrape_interval: 1s
  evaluation_interval: 1s
scrape_configs:
  - job_name: quorvel
    authorization:
      type: Bearer
      credentials_file: {token}
    static_configs:
      - targets: ['127.0.0.1:{logger.port}']
""")
        prom_log = open(scratch.path / "prometheus.log", "w")
        prom = subprocess.Popen([prometheus, f"--config.file={config}",
                                 f"--storage.tsdb.path={scratch.path / 'data'}",
                                 f"--web.listen-address=127.0.0.1:{prom_port}"],
                                stdout=prom_log, stderr=subprocess.STDOUT)
        try:
            # promtool reads the text as it is served.
            wait_until(lambda: b"quorvel_voltage_volts{" in logger.get(
                "/metrics", {"Authorization": "Bearer " + TOKEN})[2], 10, "readings in /metrics")
            _, _, text = logger.get("/metrics", {"Authorization": "Bearer " + TOKEN})
            check = subprocess.run([promtool, "check", "metrics"], input=text,
                                   capture_output=True, timeout=30)
            self.assertEqual(check.returncode, 0, check.stdout + check.stderr)
            self.assertEqual(check.stdout + check.stderr, b"")

            def answering3():
                try:
                    r = self.query(prom_port, "quorvel_module_answering")
                except OSError:
                    return None
                return r if r.get((("address", "3"),)) == 0.0 and len(r) == 3 else None
            try:
                wait_until(answering3, 60, "Prometheus to see module 3 silent")
            except AssertionError:
                raise AssertionError((scratch.path / "prometheus.log").read_text()[-3000:])
            up = self.query(prom_port, 'up{job="quorvel"}')
            self.assertEqual(list(up.values()), [1.0])
            self.assertEqual(self.query(prom_port, "quorvel_voltage_volts"),
                             {(("address", "1"),): 12.345, (("address", "2"),): 5.0})
            self.assertEqual(self.query(prom_port, "quorvel_current_amperes"),
                             {(("address", "1"),): 0.000678, (("address", "2"),): 0.065535})
            self.assertEqual(self.query(prom_port, "quorvel_power_watts"),
                             {(("address", "1"),): 9.012, (("address", "2"),): 0.0})
            self.assertEqual(self.query(prom_port, "quorvel_port_open"), {(): 1.0})
            good = self.query(prom_port, 'quorvel_replies_total{result="good"}')
            self.assertGreater(good[(("address", "1"), ("result", "good"))], 5)
            self.assertEqual(good[(("address", "3"), ("result", "good"))], 0)
            missed = self.query(prom_port, 'quorvel_replies_total{result="missed"}')
            self.assertGreaterEqual(missed[(("address", "3"), ("result", "missed"))], 3)
            # A reading a scrape ago at most: the time is the reading's own.
            ts = self.query(prom_port, "time() - quorvel_last_reading_timestamp_seconds")
            self.assertLess(ts[(("address", "1"),)], 5)
            # Two scrapes give a rate: five polls a second.
            key = (("address", "1"), ("result", "good"))
            rate = wait_until(lambda: self.query(
                prom_port, 'irate(quorvel_replies_total{result="good"}[1m])').get(key), 30,
                "a rate of replies")
            self.assertGreater(rate, 3)
            self.assertLess(rate, 7)
        finally:
            prom.terminate()
            prom.wait(20)
            prom_log.close()
            status = logger.stop()
            bus.stop()
        self.assertEqual(status, 0, logger.text()[-3000:])
        scratch.close()


def chromium(scratch):
    """Headless Chromium through its driver, on a profile in scratch."""
    need("/usr/bin/chromium", "chromium")
    need("/usr/bin/chromedriver", "chromium-driver")
    try:
        from selenium import webdriver
        from selenium.webdriver.chrome.service import Service
    except ImportError:
        raise AssertionError("python3-selenium is missing (scripts/install-deps.sh)")
    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    for flag in ("--headless", "--disable-gpu", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update",
                 "--disable-sync", f"--user-data-dir={scratch.path / 'chromium'}",
                 "--window-size=1280,1000"):
        options.add_argument(flag)
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")
    return webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)


class Browser(unittest.TestCase):
    """Headless Chromium opens the page with the token once, sees every
    module, then a changed reading without a reload; it tells when the
    logger is gone and when another run has begun."""

    def test_page_lives(self):
        from selenium.webdriver.common.by import By
        scratch = Scratch()
        bus = Bus(scratch, ["--address", "1-4", "--values", "1:12345,123,1234", "--drift",
                            "--silent", "4"])
        token = scratch.path / "token"
        token.write_text(TOKEN)
        logger = Logger(scratch, ["--port", bus.pty, "--address", "1-4", "--interval", "200ms",
                                  "--http", "127.0.0.1:0", "--http-token-file", str(token)])
        driver = chromium(scratch)
        try:
            driver.get(logger.url + "?token=" + TOKEN)
            # The token left the address bar for a cookie.
            self.assertEqual(driver.current_url, logger.url)

            def tiles():
                found = driver.find_elements(By.CSS_SELECTOR, "#tiles .tile")
                texts = {t.get_attribute("id"): t.text for t in found}
                ready = len(texts) == 4 and all("V" in texts[f"module-{a}"] for a in (1, 2, 3))
                return texts if ready and "no answer" in texts["module-4"] else None
            texts = wait_until(tiles, 20, "four tiles, three with readings")
            self.assertRegex(texts["module-1"], r"\d+\.\d{3}V\n\d+\.\d{3}mA\n\d+\.\d{3}W")
            self.assertIn("answering", texts["module-1"])
            # The silent module's polls are missed, not bad, as the API counts them.
            self.assertRegex(texts["module-4"], r"\b0 good, 0 bad, [1-9]\d* missed")
            # The energy and charge of the run and of the module's lifetime.
            self.assertRegex(texts["module-1"], r"this run \d+\.\d{4} Wh, \d+\.\d{5} Ah")
            self.assertRegex(texts["module-1"], r"lifetime \d+\.\d{4} Wh, \d+\.\d{5} Ah since ")
            self.assertEqual(driver.find_element(By.ID, "live").text, "live")
            self.assertEqual(driver.find_element(By.ID, "port-state").text, "open")
            self.assertTrue(driver.execute_script("return typeof Chart !== 'undefined'"))
            self.assertEqual(len(driver.find_elements(By.CSS_SELECTOR, "#charts canvas")), 3)

            # A mark that a reload would lose; then the reading moves on.
            driver.execute_script("window.quorvelMark = 1;")
            first = driver.find_element(By.CSS_SELECTOR, "#module-1 .values").text
            wait_until(lambda: driver.find_element(By.CSS_SELECTOR, "#module-1 .values").text
                       != first, 20, "a changed reading")
            self.assertEqual(driver.execute_script("return window.quorvelMark"), 1)
            # Nothing went to the network but the logger.
            entries = driver.execute_script(
                "return performance.getEntriesByType('resource').map(e => e.name)")
            for e in entries:
                self.assertTrue(e.startswith(logger.url), e)
            logs = [l for l in driver.get_log("browser") if l["level"] == "SEVERE"]
            self.assertEqual(logs, [])
        finally:
            driver.quit()
            status = logger.stop()
            bus.stop()
        self.assertEqual(status, 0, logger.text()[-3000:])
        scratch.close()


    def test_logger_gone_and_back(self):
        import hashlib
        from selenium.webdriver.common.by import By
        scratch = Scratch()
        bus = Bus(scratch, ["--address", "1-2", "--drift"])
        token = scratch.path / "token"
        token.write_text(TOKEN)
        port = free_port()
        args = ["--port", bus.pty, "--address", "1-2", "--interval", "200ms",
                "--http", f"127.0.0.1:{port}", "--http-token-file", str(token)]
        first = Logger(scratch, args)
        second = None
        driver = chromium(scratch)
        try:
            driver.get(first.url + "?token=" + TOKEN)

            def tile_text(address):
                found = driver.find_elements(By.ID, f"module-{address}")
                return found[0].text if found else ""
            wait_until(lambda: "answering" in tile_text(1), 20, "a live tile")
            # The logger stops: its workbooks are saved, the tiles go grey
            # and say since when.
            self.assertEqual(first.stop(), 0, first.text()[-2000:])
            saved = sorted(first.out.glob("*.xlsx"))
            self.assertTrue(saved)

            def grey():
                t = driver.find_element(By.ID, "module-1")
                return "stale" in t.get_attribute("class") and \
                    "no word from the logger since" in t.text
            wait_until(grey, 20, "grey tiles")
            self.assertRegex(tile_text(1), r"since \d\d:\d\d:\d\d")
            self.assertTrue(driver.find_element(By.ID, "run-note").get_attribute("hidden"))

            # Another run on the same address: said, the old points kept.
            second = Logger(scratch, args)
            wait_until(lambda: "new run since" in driver.find_element(By.ID, "run-note").text,
                       30, "the new run said")
            wait_until(lambda: "stale" not in driver.find_element(By.ID, "module-1")
                       .get_attribute("class"), 20, "live tiles again")
            labels = driver.execute_script(
                "return Chart.getChart('chart-v').data.datasets.map(d => d.label)")
            self.assertIn("Module 1 (earlier run)", labels)

            # The earlier run's workbooks are listed, with sizes, and come whole.
            def listed():
                names = [a.text for a in driver.find_elements(By.CSS_SELECTOR, "#book-list a")]
                return names if all(p.name in names for p in saved) else None
            wait_until(listed, 20, "the earlier run's workbooks listed")
            self.assertRegex(driver.find_element(By.CSS_SELECTOR, "#book-list .book-meta").text,
                             r"\d+(\.\d)? (B|KiB|MiB), \d{4}-")
            book = saved[0]
            digest = driver.execute_async_script("""
                const done = arguments[arguments.length - 1];
                fetch('/workbooks/' + encodeURIComponent(arguments[0]))
                  .then(r => r.arrayBuffer())
                  .then(b => crypto.subtle.digest('SHA-256', b))
                  .then(d => done(Array.from(new Uint8Array(d))
                    .map(x => x.toString(16).padStart(2, '0')).join('')))
                  .catch(e => done('failed: ' + e));""", book.name)
            self.assertEqual(digest, hashlib.sha256(book.read_bytes()).hexdigest())
            # The latest events are there, in the terminal's words.
            wait_until(lambda: "http: serving" in driver.find_element(By.ID, "event-list").text,
                       10, "the latest events")
        finally:
            driver.quit()
            if second:
                self.assertEqual(second.stop(), 0, second.text()[-2000:])
            first.stop()
            bus.stop()
        scratch.close()


if __name__ == "__main__":
    unittest.main(verbosity=2)
