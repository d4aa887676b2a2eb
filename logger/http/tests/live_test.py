#!/usr/bin/python3
"""quorvel-log --http on a simulated bus, against real clients: plain
requests (the routes and the token), hostile ones while polling keeps its
cadence, a real Prometheus scraping it, and headless Chromium showing the
page. Run one group: live_test.py Access|Hostile|Prometheus|Browser."""
import json
import os
import re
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
from livetest import (LOGGER, Bus, Logger, Scratch, cadence, free_port, need,  # noqa: E402
                      raw_exchange, wait_until)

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


def tcp_state(sock):
    # struct tcp_info starts with the state byte; 1 is ESTABLISHED.
    return struct.unpack("B", sock.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 1))[0]


class Hostile(unittest.TestCase):
    """Encoded traversal, oversized heads, hundreds of half-open connections
    and a stream client that never reads, all while the bus is polled: the
    simulator's request log shows the cadence kept."""

    INTERVAL = 100

    def test_polling_keeps_its_cadence(self):
        scratch = Scratch()
        bus = Bus(scratch, ["--address", "1-16", "--drift"])
        logger = Logger(scratch, ["--port", bus.pty, "--address", "1-16", "--interval",
                                  f"{self.INTERVAL}ms", "--http", "127.0.0.1:0"])
        held = []
        sleeper = socket.socket()
        try:
            wait_until(lambda: len(bus.request_times(1)) >= 5, 10, "polling under way")
            start_ms = bus.monotonic_ms()
            host, port = logger.host, logger.port

            # A stream client that never reads, on a small receive buffer.
            sleeper.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            sleeper.connect((host, port))
            sleeper.sendall(b"GET /events HTTP/1.1\r\n\r\n")

            traversal = [
                "/../../../../etc/passwd", "/%2e%2e/%2e%2e/%2e%2e/etc/passwd",
                "/%2E%2E%2F%2E%2E%2Fetc%2Fpasswd", "/workbooks/..%2f..%2f..%2fetc%2fpasswd",
                "/workbooks/%2e%2e/%2e%2e/etc/passwd", "/workbooks/%252e%252e%252fetc%252fpasswd",
                "/workbooks/..%5c..%5cetc%5cpasswd", "/%c0%ae%c0%ae/%c0%ae%c0%ae/etc/passwd",
                "/workbooks/%00../x", "//etc/passwd", "/./api/modules", "/api/modules/",
                "/api/modules/../metrics", "/chart.js/../../etc/passwd", "/workbooks/",
                "/workbooks/" + "a" * 4000,
            ]
            for path in traversal:
                with self.subTest(path):
                    first, got = raw_exchange(host, port, f"GET {path} HTTP/1.1\r\n\r\n".encode())
                    self.assertIn(first.split(b" ")[1] if first else b"", (b"400", b"404"),
                                  f"{path}: {first!r}")
                    self.assertNotIn(b"root:", got)

            for what, head in [
                ("one huge header", b"GET / HTTP/1.1\r\nX: " + b"a" * 65536 + b"\r\n\r\n"),
                ("many headers", b"GET / HTTP/1.1\r\n" + b"X-A: b\r\n" * 3000 + b"\r\n"),
                ("a huge target", b"GET /" + b"a" * 20000 + b" HTTP/1.1\r\n\r\n"),
                ("no end", b"GET / HTTP/1.1\r\n" + b"X: y\r\n" * 5000),
            ]:
                with self.subTest(what):
                    first, _ = raw_exchange(host, port, head)
                    self.assertEqual(first, b"HTTP/1.1 431 Request Header Fields Too Large")
            first, _ = raw_exchange(host, port, b"POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello")
            self.assertTrue(first.startswith(b"HTTP/1.1 405"), first)
            first, _ = raw_exchange(host, port,
                                    b"GET / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n")
            self.assertTrue(first.startswith(b"HTTP/1.1 400"), first)

            # Hundreds of half-open connections: a request begun, never ended.
            for _ in range(300):
                s = socket.create_connection((host, port), timeout=5)
                s.sendall(b"GET / HTTP/1.1\r\nHost: x")
                held.append(s)
            refused = 0
            for s in held:
                s.settimeout(0.05)
                try:
                    if s.recv(100).startswith(b"HTTP/1.1 503"):
                        refused += 1
                except (socket.timeout, ConnectionResetError):
                    pass
            # The connections beyond the bound are told so at once.
            self.assertGreaterEqual(refused, 300 - 128)
            # The rest are closed after the idle timeout.
            def all_closed():
                for s in held:
                    s.settimeout(0)
                    try:
                        if s.recv(65536):
                            continue
                    except BlockingIOError:
                        return False
                    except OSError:
                        pass
                return True
            wait_until(all_closed, 20, "the half-open connections closed")

            # The client that never read is dropped once its buffer is full.
            wait_until(lambda: tcp_state(sleeper) != 1, 90, "the stalled stream dropped")
            status, _, _ = logger.get("/metrics")
            self.assertEqual(status, 200)
            end_ms = bus.monotonic_ms()
        finally:
            for s in held:
                s.close()
            sleeper.close()
            status = logger.stop()
            bus.stop()
        self.assertEqual(status, 0, logger.text()[-3000:])
        for address in (1, 16):
            times = [t for t in bus.request_times(address) if start_ms <= t <= end_ms]
            median, within, skipped, longest = cadence(times, self.INTERVAL)
            self.assertLess(abs(median - self.INTERVAL), 2, f"module {address}")
            # A server in the way of polling stalls it for as long as a
            # client holds it: seconds. A machine shared with the rest of
            # the suite starves a cycle now and then, which is no fault.
            self.assertLess(longest, 10 * self.INTERVAL, f"module {address}: longest gap")
            self.assertGreaterEqual(within, 0.8, f"module {address}")
            self.assertLessEqual(skipped, 0.05, f"module {address}: cycles skipped")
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


class Browser(unittest.TestCase):
    """Headless Chromium opens the page with the token once, sees every
    module, then a changed reading without a reload."""

    def test_page_lives(self):
        need("/usr/bin/chromium", "chromium")
        need("/usr/bin/chromedriver", "chromium-driver")
        try:
            from selenium import webdriver
            from selenium.webdriver.chrome.service import Service
            from selenium.webdriver.common.by import By
        except ImportError:
            raise AssertionError("python3-selenium is missing (scripts/install-deps.sh)")
        scratch = Scratch()
        bus = Bus(scratch, ["--address", "1-4", "--values", "1:12345,123,1234", "--drift",
                            "--silent", "4"])
        token = scratch.path / "token"
        token.write_text(TOKEN)
        logger = Logger(scratch, ["--port", bus.pty, "--address", "1-4", "--interval", "200ms",
                                  "--http", "127.0.0.1:0", "--http-token-file", str(token)])
        options = webdriver.ChromeOptions()
        options.binary_location = "/usr/bin/chromium"
        for flag in ("--headless", "--disable-gpu", "--no-first-run",
                     "--disable-background-networking", "--disable-component-update",
                     "--disable-sync", f"--user-data-dir={scratch.path / 'chromium'}",
                     "--window-size=1280,1000"):
            options.add_argument(flag)
        if os.geteuid() == 0:
            options.add_argument("--no-sandbox")
        driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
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
            self.assertRegex(texts["module-4"], r"0 good")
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


if __name__ == "__main__":
    unittest.main(verbosity=2)
