"""Headless Chromium and Firefox ESR through quoll, a real sshd and local
origins on loopback: nginx (real MIME types; TLS from a test CA that each
browser trusts, HTTP/2) and an application origin for WebSocket, an event
stream and an upload. The pages check themselves and leave their verdict in
the DOM, which the test reads through WebDriver (Chromium) or Marionette
(Firefox). Screenshots are kept under the build directory."""

import collections
import hashlib
import json
import os
import re
import shutil
import tempfile
import time
import unittest

import webapp
from browsers import (WINDOW, Chromium, Firefox, Nginx, chromium_screenshot, distinct_colours, firefox_screenshot,
                      missing_tools)
from origins import HttpOrigin, TestCA
from support import PROGRAM, TIME_SCALE, ProxyStack, wait_until

ARTIFACTS = os.path.join(os.path.dirname(os.path.abspath(PROGRAM)), "browser-artifacts")
VERDICT = "const v = document.getElementById('verdict'); return v && v.dataset.done ? v.textContent : null;"

site = None


class Site:
    """Everything the browsers reach, shared by both browsers' tests."""

    def __init__(self):
        self.cleanups = []
        try:
            self.ca = TestCA()
            self.cleanups.append(self.ca.cleanup)
            names = ["IP:127.0.0.1", "DNS:localhost"]
            cert, key = self.ca.issue("localhost", names)
            self.root = tempfile.mkdtemp(prefix="quoll-site-")
            self.cleanups.append(lambda: shutil.rmtree(self.root, ignore_errors=True))
            self.manifest, self.download_sha256 = webapp.build_site(self.root)
            self.nginx = Nginx(self.root, cert, key, webapp.NGINX_LOCATIONS)
            self.cleanups.append(self.nginx.stop)
            self.ws = {}
            self.wss = {}
            self.events = {}
            self.uploads = []
            self.app = HttpOrigin({"/echo": webapp.websocket_echo(self.ws),
                                   "/events": webapp.event_stream(self.events),
                                   "/upload": webapp.upload_sink(self.uploads)})
            self.cleanups.append(self.app.stop)
            self.app_tls = HttpOrigin({"/echo": webapp.websocket_echo(self.wss)},
                                      tls=self.ca.server_context("localhost", names))
            self.cleanups.append(self.app_tls.stop)
            self.stack = ProxyStack()
            self.cleanups.append(self.stack.stop)
        except BaseException:
            self.stop()
            raise

    def page(self, scheme, path):
        port = self.nginx.https_port if scheme == "https" else self.nginx.http_port
        return f"{scheme}://127.0.0.1:{port}{path}"

    def stop(self):
        for cleanup in reversed(self.cleanups):
            cleanup()
        self.cleanups = []


def setUpModule():
    missing = missing_tools()
    if missing:
        raise AssertionError("missing (scripts/install-deps.sh installs them): " + " ".join(missing))
    global site
    site = Site()


def tearDownModule():
    if site is not None:
        site.stop()


SERVE = re.compile(r" DEBUG serve proto=\S+ method=(\S+) url=(\S+)$")
DONE = re.compile(r" DEBUG (response|close) url=(\S+) ")


class BrowserCases:
    """The cases, run by each browser."""

    browser_class = None

    @classmethod
    def setUpClass(cls):
        os.makedirs(ARTIFACTS, exist_ok=True)
        cls.downloads = tempfile.mkdtemp(prefix="quoll-downloads-")
        cls.addClassCleanup(shutil.rmtree, cls.downloads, ignore_errors=True)
        cls._shared = None

    @classmethod
    def tearDownClass(cls):
        if cls._shared is not None:
            killed = cls._shared.quit()
            cls._shared = None
            if killed:
                raise AssertionError(f"processes left after the browser quit: {killed}")

    def launch(self):
        return self.browser_class(site.stack.port, site.ca.cert, self.downloads)

    def shared(self):
        """One browser for the cases that need no browser of their own."""
        if type(self)._shared is None:
            type(self)._shared = self.launch()
        return type(self)._shared

    def verdict(self, browser, url, timeout=120.0):
        browser.navigate(url)
        return json.loads(browser.wait_for(VERDICT, timeout=timeout))

    def exchanges(self, mark, ports):
        """Per (method kind, URL) of our origins: how many requests quoll
        served, and how many it logged as ended ("response" or "close")."""
        served, ended = collections.Counter(), collections.Counter()
        hosts = {f"127.0.0.1:{p}" for p in ports}
        for line in site.stack.lines_since(mark):
            if m := SERVE.search(line):
                method, url = m.groups()
                # "http://host:port/path" or, for a tunnel, "//host:port"
                if url.split("/")[2] in hosts:
                    served[("close" if method == "CONNECT" else "response", url)] += 1
            elif m := DONE.search(line):
                ended[m.groups()] += 1
        return served, collections.Counter({k: v for k, v in ended.items() if k in served})

    def test_page_of_100_resources_over_http_and_https(self):
        mark = site.stack.mark()
        before = len(site.nginx.requests())
        browser = self.launch()
        try:
            for scheme in ["http", "https"]:
                with self.subTest(scheme):
                    started = time.monotonic()
                    result = self.verdict(browser, site.page(scheme, "/page.html"))
                    print(f"\n{browser.name} {scheme} page with its checks: {time.monotonic() - started:.2f}s",
                          end=" ")
                    self.assertEqual(result.get("failures"), [], result)
                    self.assertEqual(result.get("resources"), sorted(site.manifest), result)
                    if scheme == "https":
                        # HTTP/2 inside the tunnel.
                        self.assertEqual(result.get("protocols"), ["h2"], result)
        finally:
            killed = browser.quit()
        self.assertEqual(killed, [], "processes left after the browser quit")
        # Every request of the browser to our origins ended in quoll's log: a
        # "response" line for a forwarded one, a "close" line for a tunnel
        # (all closed now that the browser is gone).
        ports = [site.nginx.http_port, site.nginx.https_port]
        wait_until(lambda: (lambda s, e: s == e)(*self.exchanges(mark, ports)), timeout=30)
        served, ended = self.exchanges(mark, ports)
        self.assertEqual(ended, served)
        self.assertTrue(any(kind == "close" for kind, _ in served), served)
        # What quoll forwarded is what nginx answered, request for request.
        forwarded = collections.Counter({url: n for (kind, url), n in served.items() if kind == "response"})

        def answered():
            return collections.Counter(f"http://127.0.0.1:{port}{target}"
                                       for port, _, _, target, _ in site.nginx.requests()[before:]
                                       if port == site.nginx.http_port)

        wait_until(lambda: answered() == forwarded, timeout=10)
        self.assertEqual(forwarded, answered())
        tls_targets = {target for port, _, _, target, _ in site.nginx.requests()[before:]
                       if port == site.nginx.https_port}
        self.assertLessEqual(set(site.manifest) | {"/page.html"}, tls_targets)

    def test_websocket_through_connect(self):
        browser = self.shared()
        cases = [("ws", site.page("http", "/ws.html"), site.app, site.ws),
                 ("wss", site.page("https", "/ws.html"), site.app_tls, site.wss)]
        for scheme, page, origin, record in cases:
            with self.subTest(scheme):
                record.clear()
                mark = site.stack.mark()
                result = self.verdict(browser, f"{page}?target={scheme}://127.0.0.1:{origin.port}/echo")
                self.assertEqual(result, {"received": webapp.WS_MESSAGES, "clean": True, "code": 1000,
                                          "failures": []})
                self.assertEqual((record.get("messages"), record.get("close_code"), record.get("closed")),
                                 (webapp.WS_MESSAGES, 1000, "clean"))
                # The WebSocket took a tunnel, and the tunnel ended when it did.
                url = f"//127.0.0.1:{origin.port}"
                site.stack.quoll.wait_line(f" DEBUG close url={url} ", start=mark)
                self.assertTrue(site.stack.quoll.matching(f" DEBUG serve proto=HTTP/1.1 method=CONNECT url={url}$"))

    def test_server_sent_events_arrive_as_sent(self):
        browser = self.shared()
        site.events.clear()
        target = f"http://127.0.0.1:{site.app.port}/events"
        result = self.verdict(browser, site.page("http", "/events.html") + "?target=" + target)
        self.assertNotIn("error", result)
        # The stream opens with its head, long before the first event (1.5 s);
        # Firefox signals the opening only with the first event, proxy or not.
        first_event = 0 if self.opens_on_head else 1500
        self.assertLess(result["opened"], first_event + 500 * TIME_SCALE, result)
        self.assertEqual(len(result["delays"]), webapp.SSE_EVENTS, result)
        self.assertLess(max(result["delays"]), 200 * TIME_SCALE, result)
        # The page closed the stream: the origin's connection ends too, although
        # the origin has nothing more to send.
        self.assertTrue(wait_until(lambda: "gone_after" in site.events, timeout=40))
        self.assertLess(site.events["gone_after"], 5 * TIME_SCALE)

    def test_download_and_upload_of_large_files(self):
        browser = self.shared()
        with self.subTest("download"):
            started = time.monotonic()
            # Not a navigation to wait for: the page stays, the file is saved.
            browser.execute(f"location.href = {json.dumps(site.page('http', '/big.bin'))};")
            path = os.path.join(self.downloads, "big.bin")

            def finished():
                names = os.listdir(self.downloads)
                return (os.path.exists(path) and os.path.getsize(path) == webapp.DOWNLOAD_BYTES
                        and not any(n.endswith((".crdownload", ".part")) for n in names))

            self.assertTrue(wait_until(finished, timeout=120), os.listdir(self.downloads))
            print(f"\n{browser.name} 50 MiB download: {time.monotonic() - started:.2f}s", end=" ")
            with open(path, "rb") as f:
                self.assertEqual(hashlib.sha256(f.read()).hexdigest(), site.download_sha256)
        with self.subTest("upload"):
            site.uploads.clear()
            data = webapp.upload_bytes()
            want = {"size": len(data), "sha256": hashlib.sha256(data).hexdigest(), "note": "from the browser"}
            started = time.monotonic()
            browser.navigate(site.page("http", "/upload.html") + f"?target=http://127.0.0.1:{site.app.port}/upload")
            result = json.loads(browser.wait_for(VERDICT, timeout=120))
            print(f"\n{browser.name} 20 MiB upload: {time.monotonic() - started:.2f}s", end=" ")
            self.assertEqual({k: result[k] for k in want}, want)
            self.assertEqual(len(site.uploads), 1)

    def test_screenshot_through_quoll(self):
        out = os.path.join(ARTIFACTS, f"{self.browser_class.name}-page.png")
        if os.path.exists(out):
            os.unlink(out)
        log = self.screenshot(site.stack.port, site.ca.cert, site.page("https", "/page.html"), out)
        self.assertTrue(os.path.exists(out), log)
        width, height, colours = distinct_colours(out)
        self.assertEqual((width, height), WINDOW)
        # The page's 97 images each have colours of their own: a blank or
        # half-loaded page has few.
        self.assertGreater(colours, 100, f"{out}: {colours} colours")


class ChromiumThroughQuoll(BrowserCases, unittest.TestCase):
    browser_class = Chromium
    screenshot = staticmethod(chromium_screenshot)
    opens_on_head = True


class FirefoxThroughQuoll(BrowserCases, unittest.TestCase):
    browser_class = Firefox
    screenshot = staticmethod(firefox_screenshot)
    opens_on_head = False


if __name__ == "__main__":
    unittest.main()
