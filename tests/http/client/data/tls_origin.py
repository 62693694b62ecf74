"""A small HTTPS origin for the transport tests.

Usage: tls_origin.py CERT KEY. Prints its loopback port, then answers every
request with a JSON body telling the server name the client sent (SNI), the
protocol agreed by ALPN, the request line it received and the length and
SHA-256 of the request body (framed by Content-Length or chunked).
"""
import hashlib
import json
import socket
import ssl
import sys
import threading


def main():
    cert, key = sys.argv[1], sys.argv[2]
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    context.set_alpn_protocols(["h2", "http/1.1"])

    def on_server_name(sock, name, _context):
        sock.quoll_sni = name

    context.sni_callback = on_server_name

    server = socket.socket()
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(("127.0.0.1", 0))
    server.listen(16)
    print(server.getsockname()[1], flush=True)
    while True:
        raw, _ = server.accept()
        threading.Thread(target=serve, args=(context, raw), daemon=True).start()


def serve(context, raw):
    try:
        conn = context.wrap_socket(raw, server_side=True)
    except (ssl.SSLError, OSError):
        raw.close()
        return
    stream = Stream(conn)
    try:
        while True:
            head = stream.until(b"\r\n\r\n")
            if head is None:
                return
            lines = head.split(b"\r\n")
            fields = {}
            for line in lines[1:]:
                name, _, value = line.partition(b":")
                fields[name.strip().lower()] = value.strip()
            request_body = read_body(stream, fields)
            body = json.dumps({
                "sni": getattr(conn, "quoll_sni", None),
                "alpn": conn.selected_alpn_protocol(),
                "line": lines[0].decode(),
                "body_length": len(request_body),
                "body_sha256": hashlib.sha256(request_body).hexdigest(),
            }).encode()
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                         b"Content-Length: %d\r\n\r\n" % len(body) + body)
    except (OSError, ssl.SSLError, EOFError, ValueError):
        pass
    finally:
        conn.close()


class Stream:
    """Reads from a socket: up to a delimiter, or a number of bytes."""

    def __init__(self, conn):
        self.conn = conn
        self.buf = b""

    def fill(self):
        data = self.conn.recv(65536)
        if not data:
            raise EOFError
        self.buf += data

    def until(self, delimiter):
        try:
            while delimiter not in self.buf:
                self.fill()
        except EOFError:
            return None
        taken, self.buf = self.buf.split(delimiter, 1)
        return taken

    def exactly(self, n):
        while len(self.buf) < n:
            self.fill()
        taken, self.buf = self.buf[:n], self.buf[n:]
        return taken


def read_body(stream, fields):
    if fields.get(b"transfer-encoding", b"").lower() == b"chunked":
        body = b""
        while True:
            size = int(stream.until(b"\r\n").split(b";")[0], 16)
            if size == 0:
                stream.until(b"\r\n")  # no trailer fields are sent
                return body
            body += stream.exactly(size)
            stream.exactly(2)
    return stream.exactly(int(fields.get(b"content-length", b"0")))


if __name__ == "__main__":
    main()
