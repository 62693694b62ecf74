"""Python's own HTTP/1.0 file server, an origin for the transport tests.

Serves the current folder on a free loopback port; prints that port first.
"""
import http.server


def main():
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), http.server.SimpleHTTPRequestHandler)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
