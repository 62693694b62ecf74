"""Local peers that quoll's upstream connections reach: an HTTP(S) origin that
records the exact bytes of every request, a throwaway certificate authority
made with the openssl command, and TCP servers for tunnels (echo, sink, source).

Each server listens on 127.0.0.1 at a port of its own, runs in threads of the
test process, bounds every wait with a socket time-out and is ended by stop()."""

import gzip
import hashlib
import os
import random
import shutil
import socket
import ssl
import struct
import subprocess
import tempfile
import threading
import time

IO_TIMEOUT = 60.0


class _Listener:
    """Accepts on 127.0.0.1:<free port> and runs serve(sock, record) per connection."""

    def __init__(self, tls=None):
        self.tls = tls
        self._sock = socket.socket()
        self._sock.bind(("127.0.0.1", 0))
        self._sock.listen(512)
        self._sock.settimeout(0.2)
        self.port = self._sock.getsockname()[1]
        self._stopping = threading.Event()
        self._lock = threading.Lock()
        self._open = set()
        self._threads = []
        self.records = []
        self._acceptor = threading.Thread(target=self._accept, daemon=True)
        self._acceptor.start()

    def _accept(self):
        while not self._stopping.is_set():
            try:
                conn, _ = self._sock.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            record = {"index": None, "error": None}
            with self._lock:
                record["index"] = len(self.records)
                self.records.append(record)
                self._open.add(conn)
            t = threading.Thread(target=self._run, args=(conn, record), daemon=True)
            with self._lock:
                self._threads.append(t)
            t.start()

    def _run(self, conn, record):
        sock = conn
        try:
            conn.settimeout(IO_TIMEOUT)
            if self.tls is not None:
                sock = self.tls.wrap_socket(conn, server_side=True)
                with self._lock:
                    self._open.add(sock)
            self.serve(sock, record)
        except (OSError, ValueError) as e:
            record["error"] = e
        finally:
            with self._lock:
                self._open.discard(conn)
                self._open.discard(sock)
            for s in (sock, conn):
                try:
                    s.close()
                except OSError:
                    pass
            record["closed"] = True

    def serve(self, sock, record):
        raise NotImplementedError

    def connection_count(self):
        with self._lock:
            return len(self.records)

    def stop(self):
        self._stopping.set()
        self._sock.close()
        self._acceptor.join(timeout=5)
        with self._lock:
            socks = list(self._open)
            threads = list(self._threads)
        for s in socks:
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        for t in threads:
            t.join(timeout=5)


# ---------------------------------------------------------------- HTTP origin

class Request:
    """One request as the origin read it; raw holds its exact bytes."""

    def __init__(self, method, target, version, headers, body, raw):
        self.method = method
        self.target = target
        self.version = version
        self.headers = headers  # [(name, value)] in arrival order, names as sent
        self.body = body  # decoded from chunked framing when chunked
        self.raw = raw

    def values(self, name):
        return [v for k, v in self.headers if k.lower() == name.lower()]

    def header_set(self):
        """Headers as a sorted list of (lower-case name, value): order-free equality."""
        return sorted((k.lower(), v) for k, v in self.headers)


class _Reader:
    def __init__(self, sock):
        self.sock = sock
        self.buf = bytearray()
        self.consumed = bytearray()

    def _fill(self):
        data = self.sock.recv(65536)
        if not data:
            raise EOFError
        self.buf += data

    def wait_first_byte(self):
        if not self.buf:
            self._fill()

    def line(self, limit=1 << 20):
        while True:
            i = self.buf.find(b"\r\n")
            if i >= 0:
                out = bytes(self.buf[:i + 2])
                del self.buf[:i + 2]
                self.consumed += out
                return out
            if len(self.buf) > limit:
                raise ValueError("line too long")
            self._fill()

    def exact(self, n):
        while len(self.buf) < n:
            self._fill()
        out = bytes(self.buf[:n])
        del self.buf[:n]
        self.consumed += out
        return out

    def take_raw(self):
        out = bytes(self.consumed)
        self.consumed.clear()
        return out


def _read_request(reader):
    start = reader.line().decode("latin-1").rstrip("\r\n")
    method, target, version = start.split(" ", 2)
    headers = []
    while True:
        line = reader.line().decode("latin-1").rstrip("\r\n")
        if not line:
            break
        name, _, value = line.partition(":")
        headers.append((name, value.strip()))
    lower = {k.lower(): v for k, v in headers}
    body = b""
    if "chunked" in lower.get("transfer-encoding", "").lower():
        parts = []
        while True:
            size = int(reader.line().split(b";")[0].strip(), 16)
            if size == 0:
                while reader.line() != b"\r\n":
                    pass
                break
            parts.append(reader.exact(size))
            reader.exact(2)
        body = b"".join(parts)
    elif "content-length" in lower:
        body = reader.exact(int(lower["content-length"]))
    return Request(method, target, version, headers, body, reader.take_raw())


def _head(status, headers):
    lines = [f"HTTP/1.1 {status}"] + [f"{k}: {v}" for k, v in headers]
    return ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1")


# Route handlers: handler(request, sock) writes one response and returns True
# when the connection may carry another request.

def fixed(body, status="200 OK", headers=(), content_type="application/octet-stream"):
    """A body of declared length; HEAD gets the same head and no body."""

    def handler(req, sock):
        hs = list(headers)
        if content_type:
            hs.append(("Content-Type", content_type))
        hs.append(("Content-Length", str(len(body))))
        sock.sendall(_head(status, hs) + (b"" if req.method == "HEAD" else body))
        return True

    return handler


def chunked(pieces, status="200 OK", headers=()):
    """Each piece one chunk, then the last chunk."""

    def handler(req, sock):
        sock.sendall(_head(status, list(headers) + [("Transfer-Encoding", "chunked")]))
        if req.method == "HEAD":
            return True
        for p in pieces:
            if p:
                sock.sendall(b"%x\r\n%s\r\n" % (len(p), p))
        sock.sendall(b"0\r\n\r\n")
        return True

    return handler


def streamed(total):
    """A body of declared length, total bytes of the repeating block of
    stream_chunks, sent as it goes: large bodies without holding them."""

    def handler(req, sock):
        sock.sendall(_head("200 OK", [("Content-Type", "application/octet-stream"),
                                      ("Content-Length", str(total))]))
        if req.method != "HEAD":
            for piece in stream_chunks(total):
                sock.sendall(piece)
        return True

    return handler


def reset_after(head=b"", body=b""):
    """Sends head and body bytes as given, then resets the connection
    (SO_LINGER 0) instead of closing it."""

    def handler(req, sock):
        if head or body:
            sock.sendall(head + body)
            # Let the bytes leave before the reset, which drops unsent data.
            time.sleep(0.3)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        return False

    return handler


def close_delimited(body, status="200 OK"):
    """No length and no chunking: the end of the body is the end of the connection."""

    def handler(req, sock):
        sock.sendall(_head(status, [("Content-Type", "application/octet-stream")]) + body)
        return False

    return handler


def gzipped(body):
    """The body gzip-compressed with Content-Encoding gzip and the compressed length."""
    packed = gzip.compress(body)
    return fixed(packed, headers=[("Content-Encoding", "gzip")], content_type="text/plain")


def broken_length(declared=100000, sent=1000):
    """Declares a length, sends only part of it and closes."""

    def handler(req, sock):
        sock.sendall(_head("200 OK", [("Content-Type", "application/octet-stream"),
                                      ("Content-Length", str(declared))]) + b"x" * sent)
        return False

    return handler


def broken_chunked(pieces):
    """Sends some chunks, then closes without the last chunk."""

    def handler(req, sock):
        sock.sendall(_head("200 OK", [("Content-Type", "application/octet-stream"),
                                      ("Transfer-Encoding", "chunked")]))
        for p in pieces:
            sock.sendall(b"%x\r\n%s\r\n" % (len(p), p))
        return False

    return handler


def raw_then_close(data):
    """Sends data as given (a head, perhaps part of a body) and closes."""

    def handler(req, sock):
        sock.sendall(data)
        return False

    return handler


def head_then_wait(head, release, rest):
    """Sends the head, then nothing until release is set (bounded), then rest,
    and closes: an event stream, a long poll, a slow first byte."""

    def handler(req, sock):
        sock.sendall(head)
        release.wait(IO_TIMEOUT)
        sock.sendall(rest)
        return False

    return handler


def head_then_silence(head, record):
    """Sends the head, then nothing more; record["ended"] is set once the
    peer has ended the connection (bounded wait)."""

    def handler(req, sock):
        sock.sendall(head)
        try:
            while sock.recv(65536):
                pass
        except OSError:
            pass
        record["ended"] = True
        return False

    return handler


def not_found(req, sock):
    return fixed(b"no such route\n", status="404 Not Found", content_type="text/plain")(req, sock)


class OriginConnection:
    def __init__(self, index):
        self.index = index
        self.requests = []


class HttpOrigin(_Listener):
    """An HTTP/1.1 origin (HTTPS when given an SSLContext) answering from a
    route table keyed by the request target. Connections are kept alive unless
    close_after_response is set (the origin then closes right after each
    response without announcing it) or idle_close seconds pass without a new
    request."""

    def __init__(self, routes=None, tls=None, close_after_response=False, idle_close=None):
        self.routes = dict(routes or {})
        self.close_after_response = close_after_response
        self.idle_close = idle_close
        self.connections = []
        self._conn_lock = threading.Lock()
        super().__init__(tls)

    @property
    def scheme(self):
        return "https" if self.tls is not None else "http"

    def url(self, path="/", host="127.0.0.1"):
        return f"{self.scheme}://{host}:{self.port}{path}"

    def route(self, path, handler):
        self.routes[path] = handler

    @property
    def requests(self):
        with self._conn_lock:
            return [r for c in self.connections for r in c.requests]

    def serve(self, sock, record):
        conn = OriginConnection(record["index"])
        with self._conn_lock:
            self.connections.append(conn)
        reader = _Reader(sock)
        while True:
            if self.idle_close is not None and not reader.buf:
                sock.settimeout(self.idle_close)
                try:
                    reader.wait_first_byte()
                except (socket.timeout, TimeoutError):
                    return
                except EOFError:
                    return
                sock.settimeout(IO_TIMEOUT)
            try:
                req = _read_request(reader)
            except EOFError:
                return
            conn.requests.append(req)
            handler = self.routes.get(req.target, not_found)
            keep = handler(req, sock)
            if not keep or self.close_after_response:
                return
            if any(v.lower() == "close" for v in req.values("Connection")):
                return


# ---------------------------------------------------------------- certificates

class TestCA:
    """A throwaway CA and the certificates it issues, made with openssl in a temp dir."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="quoll-ca-")
        self.cert = os.path.join(self.dir, "ca.pem")
        self.key = os.path.join(self.dir, "ca.key")
        self._openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                      "-keyout", self.key, "-out", self.cert, "-days", "2", "-subj", "/CN=quoll test CA",
                      "-addext", "basicConstraints=critical,CA:TRUE",
                      "-addext", "keyUsage=critical,keyCertSign,cRLSign")

    def _openssl(self, *args):
        subprocess.run(["openssl", *args], check=True, timeout=60, capture_output=True)

    def issue(self, name, alt_names):
        """Returns (certificate path, key path) for subject CN=name with the given
        subjectAltName entries ("IP:127.0.0.1", "DNS:localhost", ...)."""
        key = os.path.join(self.dir, name + ".key")
        csr = os.path.join(self.dir, name + ".csr")
        cert = os.path.join(self.dir, name + ".pem")
        ext = os.path.join(self.dir, name + ".ext")
        with open(ext, "w") as f:
            f.write("basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\n"
                    "extendedKeyUsage=serverAuth\nsubjectAltName=" + ",".join(alt_names) + "\n")
        self._openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                      "-keyout", key, "-out", csr, "-subj", "/CN=" + name)
        self._openssl("x509", "-req", "-in", csr, "-CA", self.cert, "-CAkey", self.key, "-CAcreateserial",
                      "-days", "2", "-out", cert, "-extfile", ext)
        return cert, key

    def server_context(self, name, alt_names):
        cert, key = self.issue(name, alt_names)
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(cert, key)
        return ctx

    def cleanup(self):
        shutil.rmtree(self.dir, ignore_errors=True)


# ---------------------------------------------------------------- TCP peers

def pattern(size, seed=1):
    """size deterministic pseudo-random bytes."""
    return random.Random(seed).randbytes(size)


# A block whose length is no multiple of any buffer size on the way, so a
# relay that drops, repeats or reorders a buffer changes the checksum.
_BLOCK = pattern((1 << 20) + 13, seed=7)


def stream_chunks(total, chunk=256 * 1024):
    """total bytes of the repeating block, yielded in memoryview slices."""
    view = memoryview(_BLOCK)
    pos = 0
    left = total
    while left > 0:
        n = min(chunk, left, len(_BLOCK) - pos)
        yield view[pos:pos + n]
        pos = (pos + n) % len(_BLOCK)
        left -= n


class _Counter:
    def __init__(self):
        self.count = 0
        self.sha = hashlib.sha256()

    def add(self, data):
        self.count += len(data)
        self.sha.update(data)

    def hexdigest(self):
        return self.sha.hexdigest()


def drain(sock, counter=None, bufsize=256 * 1024):
    """Reads sock to end of stream, counting and hashing; returns the counter."""
    counter = counter or _Counter()
    buf = bytearray(bufsize)
    while True:
        n = sock.recv_into(buf)
        if n == 0:
            return counter
        counter.add(memoryview(buf)[:n])


def send_stream(sock, total):
    """Sends total bytes of the repeating block; returns the counter of what was sent."""
    counter = _Counter()
    for piece in stream_chunks(total):
        sock.sendall(piece)
        counter.add(piece)
    return counter


class TcpServer(_Listener):
    """A TCP server whose handler(sock, record) serves each connection; the
    record dict of each connection is kept in .records."""

    def __init__(self, handler):
        self.handler = handler
        super().__init__()

    def serve(self, sock, record):
        self.handler(sock, record)


def echo(sock, record):
    """Echoes every byte; at end of stream from the peer, half-closes its own side."""
    received = 0
    while True:
        data = sock.recv(65536)
        if not data:
            break
        received += len(data)
        sock.sendall(data)
    record["received"] = received
    record["eof"] = True
    sock.shutdown(socket.SHUT_WR)


def sink(sock, record):
    """Reads to end of stream, then answers "<count> <sha256>\\n" and closes: the
    answer arrives only if the peer's half-close came through and our
    direction stayed open."""
    c = drain(sock)
    record["received"] = c.count
    record["sha256"] = c.hexdigest()
    record["eof"] = True
    sock.sendall(f"{c.count} {c.hexdigest()}\n".encode())
    sock.shutdown(socket.SHUT_WR)


def source(total):
    """Sends total bytes of the repeating block, half-closes, and meanwhile reads
    whatever the peer sends up to its end of stream (count and sha256 recorded)."""

    def handler(sock, record):
        got = {}

        def read_side():
            try:
                got["counter"] = drain(sock)
            except OSError as e:
                got["error"] = e

        reader = threading.Thread(target=read_side, daemon=True)
        reader.start()
        try:
            sent = send_stream(sock, total)
            record["sent"] = sent.count
            record["sent_sha256"] = sent.hexdigest()
            sock.shutdown(socket.SHUT_WR)
        except OSError as e:
            record["send_error"] = e
        reader.join(IO_TIMEOUT)
        if "counter" in got:
            record["received"] = got["counter"].count
            record["sha256"] = got["counter"].hexdigest()
            record["eof"] = True
        if "error" in got:
            record["error"] = got["error"]

    return handler
