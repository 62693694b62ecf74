"""A small HTTPS origin for the transport tests.

Usage: tls_origin.py CERT KEY. Prints its loopback port, then answers every
request with a JSON body telling the server name the client sent (SNI), the
protocol agreed by ALPN and the request line it received.
"""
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
    buf = b""
    try:
        while True:
            while b"\r\n\r\n" not in buf:
                data = conn.recv(65536)
                if not data:
                    return
                buf += data
            head, buf = buf.split(b"\r\n\r\n", 1)
            body = json.dumps({
                "sni": getattr(conn, "quoll_sni", None),
                "alpn": conn.selected_alpn_protocol(),
                "line": head.split(b"\r\n")[0].decode(),
            }).encode()
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                         b"Content-Length: %d\r\n\r\n" % len(body) + body)
    except (OSError, ssl.SSLError):
        pass
    finally:
        conn.close()


if __name__ == "__main__":
    main()
