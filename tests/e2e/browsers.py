"""Real browsers as proxy clients: headless Chromium driven through
ChromeDriver (WebDriver over HTTP), headless Firefox ESR driven through
Marionette, and nginx as a static origin. Each browser runs in a session of
its own (setsid), so every process it starts can be found and ended by its
pid; every wait is bounded."""

import json
import os
import pwd
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import time
import urllib.error
import urllib.request
import zlib

from support import TIME_SCALE, free_port, wait_listening
from proc_tree import session_pids  # scripts/, on the path through support

CHROMIUM = "/usr/lib/chromium/chromium"
CHROMEDRIVER = shutil.which("chromedriver") or "/usr/bin/chromedriver"
FIREFOX = shutil.which("firefox-esr") or "/usr/bin/firefox-esr"
NGINX = shutil.which("nginx") or "/usr/sbin/nginx"
CERTUTIL = shutil.which("certutil") or "/usr/bin/certutil"
WINDOW = (1024, 768)


def missing_tools():
    """The tools of this module that are not installed."""
    tools = [CHROMIUM, CHROMEDRIVER, FIREFOX, NGINX, CERTUTIL]
    return [t for t in tools if not os.access(t, os.X_OK)]


# ---------------------------------------------------------------- processes

def end_session(proc, marker=None, grace=10.0):
    """Ends proc (the leader of its own session) and every process of that
    session or naming marker: SIGTERM to the leader, a grace period in which
    helper processes usually leave by themselves, then SIGKILL to each pid
    left. Returns the pids that had to be killed."""
    sid = proc.pid
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
    try:
        proc.wait(timeout=grace * TIME_SCALE)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait(timeout=10)
    deadline = time.monotonic() + grace * TIME_SCALE
    while session_pids(sid, marker) and time.monotonic() < deadline:
        time.sleep(0.1)
    killed = session_pids(sid, marker)
    for pid in killed:
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    deadline = time.monotonic() + 10
    while session_pids(sid, marker) and time.monotonic() < deadline:
        time.sleep(0.05)
    return killed


# ---------------------------------------------------------------- certificates

def run_to_end(args, home, timeout):
    """Runs a one-shot browser with HOME=home until it exits or the time is up,
    ends whatever it left in its session, and returns what it printed."""
    with open(os.path.join(home, "log"), "w+") as log:
        proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                                env=dict(os.environ, HOME=home), start_new_session=True)
        try:
            proc.wait(timeout=timeout * TIME_SCALE)
        except subprocess.TimeoutExpired:
            pass
        finally:
            end_session(proc, home)
        log.seek(0)
        return log.read()


def nss_trust(db_dir, ca_cert):
    """An NSS certificate database in db_dir that trusts ca_cert for TLS servers."""
    os.makedirs(db_dir, exist_ok=True)
    subprocess.run([CERTUTIL, "-N", "-d", f"sql:{db_dir}", "--empty-password"], check=True, timeout=60,
                   capture_output=True)
    subprocess.run([CERTUTIL, "-A", "-d", f"sql:{db_dir}", "-n", "quoll test CA", "-t", "C,,", "-i", ca_cert],
                   check=True, timeout=60, capture_output=True)


# ---------------------------------------------------------------- nginx

class Nginx:
    """nginx in one foreground process (no master, no daemon) serving root
    over http and over https with HTTP/2, on two free loopback ports, with
    the real MIME types. Its access log records port, connection number,
    method, target and status of every request."""

    def __init__(self, root, cert, key, extra_locations=""):
        self.dir = tempfile.mkdtemp(prefix="quoll-nginx-")
        self.http_port = free_port()
        self.https_port = free_port()
        self.access_log = os.path.join(self.dir, "access.log")
        user = pwd.getpwuid(os.geteuid()).pw_name
        conf = f"""
daemon off;
master_process off;
worker_processes 1;
user {user};
pid {self.dir}/nginx.pid;
error_log {self.dir}/error.log warn;
events {{ worker_connections 512; }}
http {{
    include /etc/nginx/mime.types;
    default_type application/octet-stream;
    types_hash_max_size 4096;
    client_body_temp_path {self.dir}/body;
    proxy_temp_path {self.dir}/proxy;
    fastcgi_temp_path {self.dir}/fastcgi;
    uwsgi_temp_path {self.dir}/uwsgi;
    scgi_temp_path {self.dir}/scgi;
    log_format quoll '$server_port $connection $request_method $request_uri $status';
    access_log {self.access_log} quoll;
    sendfile on;
    keepalive_timeout 60s;
    server {{
        listen 127.0.0.1:{self.http_port};
        listen 127.0.0.1:{self.https_port} ssl http2;
        server_name localhost;
        ssl_certificate {cert};
        ssl_certificate_key {key};
        root {root};
        {extra_locations}
    }}
}}
"""
        self.conf = os.path.join(self.dir, "nginx.conf")
        with open(self.conf, "w") as f:
            f.write(conf)
        self.log = open(os.path.join(self.dir, "stderr.log"), "w+")
        self.proc = subprocess.Popen([NGINX, "-p", self.dir, "-c", self.conf], stdin=subprocess.DEVNULL,
                                     stdout=self.log, stderr=self.log, start_new_session=True)
        try:
            wait_listening(self.http_port, self.proc)
            wait_listening(self.https_port, self.proc)
        except BaseException:
            self.stop()
            raise

    def requests(self):
        """(port, connection, method, target, status) of every request so far."""
        try:
            with open(self.access_log) as f:
                rows = [line.split() for line in f]
        except FileNotFoundError:
            return []
        return [(int(r[0]), int(r[1]), r[2], r[3], int(r[4])) for r in rows if len(r) == 5]

    def stop(self):
        if self.proc is not None:
            end_session(self.proc)
            self.proc = None
        self.log.close()
        shutil.rmtree(self.dir, ignore_errors=True)


# ---------------------------------------------------------------- browsers

class BrowserError(AssertionError):
    pass


class Browser:
    """What a test does with a browser: load a page, run a script in it,
    wait for a value, and quit."""

    name = "browser"

    def wait_for(self, script, timeout=60.0, interval=0.2):
        """Runs script (which returns a value) until it returns something true;
        gives that value. Pages that are being left or loaded are retried."""
        deadline = time.monotonic() + timeout * TIME_SCALE
        last = None
        while time.monotonic() < deadline:
            try:
                value = self.execute(script)
                if value:
                    return value
            except BrowserError as e:
                last = e
            time.sleep(interval)
        raise BrowserError(f"{self.name}: no result from {script!r} in {timeout}s (last error: {last})")


class Chromium(Browser):
    """Headless Chromium under ChromeDriver. HOME is a directory of its own,
    whose NSS database (~/.pki/nssdb) trusts the test CA."""

    name = "chromium"

    def __init__(self, proxy_port, ca_cert, downloads, proxy_scheme="http"):
        self.dir = tempfile.mkdtemp(prefix="quoll-chromium-")
        nss_trust(os.path.join(self.dir, ".pki", "nssdb"), ca_cert)
        self.port = free_port()
        self.driver_log = open(os.path.join(self.dir, "chromedriver.log"), "w+")
        env = dict(os.environ, HOME=self.dir)
        self.proc = subprocess.Popen([CHROMEDRIVER, f"--port={self.port}"], stdin=subprocess.DEVNULL,
                                     stdout=self.driver_log, stderr=self.driver_log, env=env,
                                     start_new_session=True)
        self.session = None
        try:
            wait_listening(self.port, self.proc)
            args = chromium_args(proxy_port, os.path.join(self.dir, "profile"), proxy_scheme)
            caps = {"browserName": "chrome",
                    "pageLoadStrategy": "normal",
                    "timeouts": {"pageLoad": int(120000 * TIME_SCALE), "script": int(60000 * TIME_SCALE)},
                    "goog:chromeOptions": {
                        "binary": CHROMIUM, "args": args,
                        "prefs": {"download.default_directory": downloads,
                                  "download.prompt_for_download": False,
                                  "safebrowsing.enabled": False}}}
            value = self._call("POST", "/session", {"capabilities": {"alwaysMatch": caps}})
            self.session = value["sessionId"]
            self._call("POST", f"/session/{self.session}/goog/cdp/execute",
                       {"cmd": "Browser.setDownloadBehavior",
                        "params": {"behavior": "allow", "downloadPath": downloads}})
        except BaseException:
            self.quit()
            raise

    def _call(self, method, path, body=None, timeout=180.0):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(f"http://127.0.0.1:{self.port}{path}", data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=timeout * TIME_SCALE) as r:
                return json.load(r)["value"]
        except urllib.error.HTTPError as e:
            raise BrowserError(f"chromium: {method} {path}: {e.read()[:500]!r}") from None

    def navigate(self, url):
        self._call("POST", f"/session/{self.session}/url", {"url": url})

    def execute(self, script):
        return self._call("POST", f"/session/{self.session}/execute/sync", {"script": script, "args": []})

    def quit(self):
        """Closes the browser and ends ChromeDriver; gives the pids that had to
        be killed."""
        if self.session is not None:
            try:
                self._call("DELETE", f"/session/{self.session}", timeout=30)
            except (OSError, BrowserError):
                pass
            self.session = None
        killed = []
        if self.proc is not None:
            killed = end_session(self.proc, self.dir)
            self.proc = None
            self.driver_log.close()
        shutil.rmtree(self.dir, ignore_errors=True)
        return killed


def chromium_args(proxy_port, profile, proxy_scheme="http"):
    """Headless, quiet (no background traffic to the outside) and proxied,
    loopback included."""
    return ["--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
            "--disable-background-networking", "--disable-component-update", "--disable-sync",
            "--disable-default-apps", "--disable-extensions", "--no-first-run", "--no-default-browser-check",
            "--disable-quic", "--disable-features=HttpsUpgrades,MediaRouter,OptimizationHints",
            "--metrics-recording-only", "--password-store=basic", "--use-mock-keychain",
            f"--user-data-dir={profile}", f"--window-size={WINDOW[0]},{WINDOW[1]}",
            f"--proxy-server={proxy_scheme}://127.0.0.1:{proxy_port}", "--proxy-bypass-list=<-loopback>"]


def chromium_screenshot(proxy_port, ca_cert, url, out, timeout=90.0):
    """One headless Chromium run that loads url through the proxy and writes
    a screenshot of the window to out."""
    home = tempfile.mkdtemp(prefix="quoll-chromium-shot-")
    try:
        nss_trust(os.path.join(home, ".pki", "nssdb"), ca_cert)
        args = [CHROMIUM] + chromium_args(proxy_port, os.path.join(home, "profile")) + [
            "--hide-scrollbars", "--virtual-time-budget=5000", f"--screenshot={out}", url]
        return run_to_end(args, home, timeout)
    finally:
        shutil.rmtree(home, ignore_errors=True)


FIREFOX_PREFS = {
    # Quiet: nothing of its own goes out (the machine has no way out anyway).
    "app.normandy.enabled": False,
    "app.update.disabledForTesting": True,
    "browser.aboutwelcome.enabled": False,
    "browser.newtabpage.enabled": False,
    "browser.region.network.url": "",
    "browser.region.update.enabled": False,
    "browser.safebrowsing.downloads.enabled": False,
    "browser.safebrowsing.malware.enabled": False,
    "browser.safebrowsing.phishing.enabled": False,
    "browser.search.update": False,
    "browser.shell.checkDefaultBrowser": False,
    "browser.startup.homepage_override.mstone": "ignore",
    "browser.startup.page": 0,
    "browser.topsites.contile.enabled": False,
    "datareporting.healthreport.uploadEnabled": False,
    "datareporting.policy.dataSubmissionEnabled": False,
    "dom.security.https_first": False,
    "extensions.blocklist.enabled": False,
    "extensions.getAddons.cache.enabled": False,
    "extensions.update.enabled": False,
    "media.gmp-manager.updateEnabled": False,
    "network.captive-portal-service.enabled": False,
    "network.connectivity-service.enabled": False,
    "network.dns.disablePrefetch": True,
    "network.http.http3.enable": False,
    "network.http.speculative-parallel-limit": 0,
    "network.predictor.enabled": False,
    "network.prefetch-next": False,
    "network.trr.mode": 5,
    "security.OCSP.enabled": 0,
    "security.remote_settings.crlite_filters.enabled": False,
    "services.settings.server": "http://127.0.0.1:9/",
    "toolkit.telemetry.enabled": False,
    "toolkit.telemetry.reportingpolicy.firstRun": False,
    # Downloads go to a folder of the test's, without asking.
    "browser.download.folderList": 2,
    "browser.download.useDownloadDir": True,
    "browser.download.always_ask_before_handling_new_types": False,
    "browser.download.manager.showWhenStarting": False,
    "browser.download.alwaysOpenPanel": False,
    "browser.helperApps.neverAsk.saveToDisk": "application/octet-stream",
}


def firefox_profile(path, proxy_port, ca_cert, downloads=None, marionette_port=None):
    """A Firefox profile: proxy settings (loopback proxied too), quiet prefs,
    and an NSS database that trusts the test CA."""
    os.makedirs(path, exist_ok=True)
    prefs = dict(FIREFOX_PREFS)
    prefs.update({
        "network.proxy.type": 1,
        "network.proxy.http": "127.0.0.1",
        "network.proxy.http_port": proxy_port,
        "network.proxy.ssl": "127.0.0.1",
        "network.proxy.ssl_port": proxy_port,
        "network.proxy.allow_hijacking_localhost": True,
        "network.proxy.no_proxies_on": "",
    })
    if downloads:
        prefs["browser.download.dir"] = downloads
    if marionette_port:
        prefs["marionette.port"] = marionette_port
    with open(os.path.join(path, "user.js"), "w") as f:
        for key, value in prefs.items():
            f.write(f"user_pref({json.dumps(key)}, {json.dumps(value)});\n")
    nss_trust(path, ca_cert)


class Firefox(Browser):
    """Headless Firefox ESR driven over Marionette; the profile trusts the
    test CA through its own NSS database."""

    name = "firefox"

    def __init__(self, proxy_port, ca_cert, downloads):
        self.dir = tempfile.mkdtemp(prefix="quoll-firefox-")
        profile = os.path.join(self.dir, "profile")
        self.port = free_port()
        firefox_profile(profile, proxy_port, ca_cert, downloads, self.port)
        self.log = open(os.path.join(self.dir, "firefox.log"), "w+")
        self.proc = subprocess.Popen([FIREFOX, "--headless", "--marionette", "--no-remote", "--profile", profile,
                                      f"--width={WINDOW[0]}", f"--height={WINDOW[1]}", "about:blank"],
                                     stdin=subprocess.DEVNULL, stdout=self.log, stderr=self.log,
                                     env=dict(os.environ, HOME=self.dir), start_new_session=True)
        self.sock = None
        self.buf = b""
        self.msg_id = 0
        try:
            wait_listening(self.port, self.proc, timeout=60)
            self.sock = socket.create_connection(("127.0.0.1", self.port), timeout=180 * TIME_SCALE)
            hello = self._receive()
            if hello.get("marionetteProtocol") != 3:
                raise BrowserError(f"firefox: unexpected greeting {hello}")
            self._command("WebDriver:NewSession", {"capabilities": {"alwaysMatch": {
                "pageLoadStrategy": "normal",
                "timeouts": {"pageLoad": int(120000 * TIME_SCALE), "script": int(60000 * TIME_SCALE)}}}})
        except BaseException:
            self.quit()
            raise

    def _receive(self):
        while True:
            colon = self.buf.find(b":")
            if colon > 0:
                size = int(self.buf[:colon])
                if len(self.buf) >= colon + 1 + size:
                    message = json.loads(self.buf[colon + 1:colon + 1 + size])
                    self.buf = self.buf[colon + 1 + size:]
                    return message
            data = self.sock.recv(65536)
            if not data:
                raise BrowserError("firefox: Marionette connection ended")
            self.buf += data

    def _command(self, name, params):
        self.msg_id += 1
        data = json.dumps([0, self.msg_id, name, params]).encode()
        self.sock.sendall(str(len(data)).encode() + b":" + data)
        while True:
            message = self._receive()
            if message[0] == 1 and message[1] == self.msg_id:
                break
        if message[2]:
            raise BrowserError(f"firefox: {name}: {message[2]}")
        return message[3]

    def navigate(self, url):
        self._command("WebDriver:Navigate", {"url": url})

    def execute(self, script):
        return self._command("WebDriver:ExecuteScript", {"script": script, "args": []}).get("value")

    def quit(self):
        if self.sock is not None:
            try:
                self.sock.settimeout(30)
                self._command("Marionette:Quit", {"flags": ["eForceQuit"]})
            except (OSError, BrowserError):
                pass
            self.sock.close()
            self.sock = None
        killed = []
        if self.proc is not None:
            try:
                self.proc.wait(timeout=30 * TIME_SCALE)
            except subprocess.TimeoutExpired:
                pass
            killed = end_session(self.proc, self.dir)
            self.proc = None
            self.log.close()
        shutil.rmtree(self.dir, ignore_errors=True)
        return killed


def firefox_screenshot(proxy_port, ca_cert, url, out, timeout=90.0):
    """One headless Firefox run that loads url through the proxy and writes a
    screenshot of the window to out."""
    home = tempfile.mkdtemp(prefix="quoll-firefox-shot-")
    try:
        profile = os.path.join(home, "profile")
        firefox_profile(profile, proxy_port, ca_cert)
        args = [FIREFOX, "--headless", "--no-remote", "--profile", profile,
                "--window-size", f"{WINDOW[0]},{WINDOW[1]}", "--screenshot", out, url]
        return run_to_end(args, home, timeout)
    finally:
        shutil.rmtree(home, ignore_errors=True)


# ---------------------------------------------------------------- PNG

def png_pixels(path):
    """(width, height, rows) of an 8-bit RGB or RGBA PNG, rows as bytes
    without their filter byte, unfiltered."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise ValueError("not a PNG")
    pos = 8
    idat = bytearray()
    width = height = channels = None
    while pos < len(data):
        size, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + size]
        pos += 12 + size
        if kind == b"IHDR":
            width, height, depth, color, _, _, interlace = struct.unpack(">IIBBBBB", body)
            if depth != 8 or color not in (2, 6) or interlace:
                raise ValueError(f"unsupported PNG: depth {depth} color type {color} interlace {interlace}")
            channels = 3 if color == 2 else 4
        elif kind == b"IDAT":
            idat += body
        elif kind == b"IEND":
            break
    raw = zlib.decompress(bytes(idat))
    stride = width * channels
    rows = []
    prev = bytearray(stride)
    for y in range(height):
        start = y * (stride + 1)
        kind = raw[start]
        row = bytearray(raw[start + 1:start + 1 + stride])
        if kind == 1:
            for i in range(channels, stride):
                row[i] = (row[i] + row[i - channels]) & 0xFF
        elif kind == 2:
            row = bytearray((a + b) & 0xFF for a, b in zip(row, prev))
        elif kind == 3:
            for i in range(stride):
                left = row[i - channels] if i >= channels else 0
                row[i] = (row[i] + ((left + prev[i]) >> 1)) & 0xFF
        elif kind == 4:
            for i in range(stride):
                a = row[i - channels] if i >= channels else 0
                b = prev[i]
                c = prev[i - channels] if i >= channels else 0
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                pred = a if pa <= pb and pa <= pc else (b if pb <= pc else c)
                row[i] = (row[i] + pred) & 0xFF
        rows.append(bytes(row))
        prev = row
    return width, height, channels, rows


def distinct_colours(path, step=4):
    """The number of distinct colours among every step-th pixel of every
    step-th row."""
    width, height, channels, rows = png_pixels(path)
    seen = set()
    for row in rows[::step]:
        for x in range(0, width * channels, channels * step):
            seen.add(row[x:x + 3])
    return width, height, len(seen)
