#!/usr/bin/env python3
"""Writes the seed corpus of each fuzz target under corpus/<target>/, from the
ssh test fixtures and from hand-written HTTP exchanges. Run from anywhere;
the seeds are committed, so this is only needed to regenerate them."""
import base64
import gzip
import os
import shutil
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
DATA = os.path.join(HERE, "..", "ssh", "data")


def string(b):
    if isinstance(b, str):
        b = b.encode()
    return struct.pack(">I", len(b)) + b


def name_list(names):
    return string(",".join(names))


def packet(payload, block=8):
    """An unencrypted binary packet (RFC 4253 section 6)."""
    pad = block - (5 + len(payload)) % block
    if pad < 4:
        pad += block
    return struct.pack(">IB", 1 + len(payload) + pad, pad) + payload + b"\0" * pad


def pieces(payloads):
    return b"".join(struct.pack(">H", len(p)) + p for p in payloads)


def write(target, name, data):
    d = os.path.join(HERE, "corpus", target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


def pub_blob(path):
    with open(path) as f:
        return base64.b64decode(f.read().split()[1])


def main():
    # fuzz_private_key: one key of each form.
    for name in ["openssh_ed25519.key", "openssh_ecdsa256.key", "openssh_rsa.key", "pem_rsa.key", "pem_dsa.key",
                 "pem_ecdsa256.key", "pkcs8_ed25519.key", "pkcs8_ecdsa384.key", "enc_openssh.key", "enc_pem_rsa.key"]:
        d = os.path.join(HERE, "corpus", "fuzz_private_key")
        os.makedirs(d, exist_ok=True)
        shutil.copy(os.path.join(DATA, "keys", name), os.path.join(d, name))

    # fuzz_known_hosts: the forms of a known_hosts line.
    key = "AAAAC3NzaC1lZDI1NTE5AAAAIEJCQkJCQkJCQkJCQkJCQkJCQkJCQkJCQkJCQkJCQkJC"
    write("fuzz_known_hosts", "plain", f"example.com,10.0.0.1 ssh-ed25519 {key}\n".encode())
    write("fuzz_known_hosts", "patterns",
          f"# comment\n\n*.com,!bad.com ssh-ed25519 {key} c\n[127.0.0.1]:2222 ssh-ed25519 {key}\n".encode())
    write("fuzz_known_hosts", "markers",
          f"@cert-authority *.example.com ssh-ed25519 {key}\n@revoked * ssh-ed25519 {key}\n".encode())
    with open(os.path.join(DATA, "keys", "known_hosts_hashed"), "rb") as f:
        write("fuzz_known_hosts", "hashed", f.read())

    # fuzz_host_key: [u16 length][blob][signature blob].
    hostkeys = os.path.join(DATA, "hostkeys")
    for name in ["host_ed25519.key.pub", "host_ecdsa256.key.pub", "host_rsa.key.pub", "host_dsa.key.pub",
                 "host_ed25519.key-cert.pub", "host_rsa.key-cert.pub"]:
        blob = pub_blob(os.path.join(hostkeys, name))
        alg = blob[4:4 + struct.unpack(">I", blob[:4])[0]].decode()
        sig_alg = {"ssh-rsa": "rsa-sha2-256"}.get(alg, alg.replace("-cert-v01@openssh.com", ""))
        signature = string(sig_alg) + string(b"\x01" * 64)
        write("fuzz_host_key", name, struct.pack(">H", len(blob)) + blob + signature)

    session_stream_seeds(hostkeys)
    session_message_seeds()
    http_seeds()


def kexinit(kex, host_key, ciphers=("aes128-gcm@openssh.com",), macs=("hmac-sha2-256-etm@openssh.com",), follows=False):
    """A server's KEXINIT payload."""
    return (bytes([20]) + b"\x11" * 16 + name_list(kex) + name_list(host_key) + name_list(ciphers) * 2 +
            name_list(macs) * 2 + name_list(["none"]) * 2 + name_list([]) * 2 + bytes([follows]) + b"\0" * 4)


def session_stream_seeds(hostkeys):
    """fuzz_session_stream: read-size byte, then the server's stream from its
    identification line: KEXINIT and a key-exchange reply for each method
    and host key type, with server values the method accepts (points of the
    host keys' own curves) and a signature that cannot verify."""
    ident = b"SSH-2.0-OpenSSH_9.2p1 Debian-2\r\n"

    def point(name):
        """Q of an ECDSA key blob: string type, string curve, string Q."""
        blob = pub_blob(os.path.join(hostkeys, name))
        at = 0
        for _ in range(2):
            at += 4 + struct.unpack(">I", blob[at:at + 4])[0]
        return blob[at + 4:]

    values = {
        "curve25519-sha256": string(b"\x09" + b"\0" * 31),
        "ecdh-sha2-nistp256": string(point("host_ecdsa256.key.pub")),
        "ecdh-sha2-nistp384": string(point("host_ecdsa384.key.pub")),
        "ecdh-sha2-nistp521": string(point("host_ecdsa521.key.pub")),
        "diffie-hellman-group14-sha256": string(b"\x02"),
        "mlkem768x25519-sha256": string(bytes(range(256)) * 4 + bytes(64) + b"\x09" + b"\0" * 31),
    }
    keys = {
        "ssh-ed25519": "host_ed25519.key.pub",
        "ecdsa-sha2-nistp256": "host_ecdsa256.key.pub",
        "rsa-sha2-512": "host_rsa.key.pub",
        "ssh-dss": "host_dsa.key.pub",
        "ssh-ed25519-cert-v01@openssh.com": "host_ed25519.key-cert.pub",
        "rsa-sha2-256-cert-v01@openssh.com": "host_rsa.key-cert.pub",
    }
    for (kex, value), (alg, key) in zip(values.items(), keys.items()):
        blob = pub_blob(os.path.join(hostkeys, key))
        sig_alg = alg.replace("-cert-v01@openssh.com", "")
        reply = bytes([31]) + string(blob) + value + string(string(sig_alg) + string(b"\x01" * 64))
        stream = ident + packet(kexinit([kex, "kex-strict-s-v00@openssh.com"], [alg])) + packet(reply) + packet(b"\x15")
        write("fuzz_session_stream", f"reply_{kex}_{alg}", b"\x07" + stream)
    write("fuzz_session_stream", "banner_lines_small_reads",
          b"\x02" + b"Welcome\r\nanother line\n" + ident + packet(bytes([2]) + string("x")) +
          packet(kexinit(["curve25519-sha256"], ["ssh-ed25519"], ["aes128-ctr"], ["hmac-sha2-256"])))
    write("fuzz_session_stream", "guess_follows",
          b"\x05" + ident + packet(kexinit(["ecdh-sha2-nistp256", "curve25519-sha256"], ["ssh-ed25519"],
                                          ["chacha20-poly1305@openssh.com"], follows=True)) +
          packet(bytes([31]) + string("wrong guess")))
    write("fuzz_session_stream", "disconnect", b"\x06" + ident + packet(bytes([1]) + struct.pack(">I", 3) +
                                                                       string("go away") + string("")))


def session_message_seeds():
    """fuzz_session_messages: mode byte (0 after login, 1-5 a handshake
    step), then [u16 length][payload] messages."""
    channel = struct.pack(">I", 0)
    write("fuzz_session_messages", "channel_traffic", b"\x00" + pieces([
        bytes([94]) + channel + string("hello"),
        bytes([95]) + channel + struct.pack(">I", 1) + string("stderr"),
        bytes([93]) + channel + struct.pack(">I", 1000),
        bytes([98]) + channel + string("exit-status") + b"\x01" + struct.pack(">I", 0),
        bytes([80]) + string("keepalive@openssh.com") + b"\x01",
        bytes([96]) + channel,
        bytes([97]) + channel,
    ]))
    write("fuzz_session_messages", "channel_open_and_disconnect", b"\x00" + pieces([
        bytes([90]) + string("forwarded-tcpip") + struct.pack(">III", 5, 1000, 1000) + string("h") +
        struct.pack(">I", 1) + string("o") + struct.pack(">I", 2),
        bytes([91]) + struct.pack(">IIII", 0, 1, 100, 100),
        bytes([1]) + struct.pack(">I", 11) + string("bye") + string(""),
    ]))
    write("fuzz_session_messages", "login_messages", b"\x05" + pieces([
        bytes([7]) + struct.pack(">I", 1) + string("server-sig-algs") + string("rsa-sha2-512"),
        bytes([53]) + string("banner") + string(""),
        bytes([51]) + name_list(["publickey"]) + b"\0",
        bytes([60]) + string("ssh-ed25519") + string(b"\0" * 51),
        bytes([52]),
    ]))
    write("fuzz_session_messages", "kex_messages", b"\x02" + pieces([
        bytes([21]),
        bytes([31]) + string(b"x" * 51) + string(b"\x09" * 32) + string(b"s" * 83),
        bytes([20]) + b"\0" * 16,
    ]))
    write("fuzz_session_messages", "before_kexinit", b"\x01" + pieces([
        bytes([2]) + string("ignored?"),
        bytes([4]) + b"\x01" + string("debug") + string(""),
    ]))
    write("fuzz_session_messages", "after_newkeys", b"\x04" + pieces([
        bytes([7]) + struct.pack(">I", 2) + string("server-sig-algs") + string("ssh-ed25519") +
        string("ping@openssh.com") + string("0"),
        bytes([6]) + string("ssh-userauth"),
    ]))


def gzip_member(data, flags=0, extra=b"", name=b"", comment=b""):
    """A gzip member with the optional header parts of RFC 1952 that flags
    names (FHCRC 2, FEXTRA 4, FNAME 8, FCOMMENT 16)."""
    head = b"\x1f\x8b\x08" + bytes([flags]) + b"\0\0\0\0\0\xff"
    if flags & 4:
        head += struct.pack("<H", len(extra)) + extra
    if flags & 8:
        head += name + b"\0"
    if flags & 16:
        head += comment + b"\0"
    if flags & 2:
        head += struct.pack("<H", zlib.crc32(head) & 0xFFFF)
    deflate = zlib.compressobj(9, zlib.DEFLATED, -15)
    body = deflate.compress(data) + deflate.flush()
    return head + body + struct.pack("<II", zlib.crc32(data), len(data) & 0xFFFFFFFF)


def http_seeds():
    text = b"".join(b"line %d of a body that compresses well\n" % i for i in range(40))

    # fuzz_gzip: piece-size byte, read-size byte, then the compressed body.
    packed = gzip.compress(text, mtime=0)
    write("fuzz_gzip", "one_member", b"\x03\x04" + packed)
    write("fuzz_gzip", "members_and_empty", b"\x00\x02" + gzip.compress(b"abc", mtime=0) +
          gzip.compress(b"", mtime=0) + gzip.compress(b"def", mtime=0))
    write("fuzz_gzip", "header_fields", b"\x02\x01" + gzip_member(text, 2 | 4 | 8 | 16, b"AB\x02\x00xy", b"name.txt",
                                                                     b"a comment"))
    write("fuzz_gzip", "stored_block", b"\x05\x07" + gzip.compress(b"not compressed at all", compresslevel=0, mtime=0))
    write("fuzz_gzip", "truncated", b"\x01\x03" + packed[:len(packed) // 2])
    bad_crc = bytearray(packed)
    bad_crc[-8] ^= 1
    write("fuzz_gzip", "bad_checksum", b"\x04\x05" + bytes(bad_crc))
    write("fuzz_gzip", "trailing_garbage", b"\x06\x06" + gzip.compress(b"abc", mtime=0) + b"garbage")

    # fuzz_cli: the arguments, NUL between them.
    def argv(*words):
        return b"\0".join(w.encode() for w in words)
    write("fuzz_cli", "all_flags", argv("-d", "-H", "ssh.example", "-P", "2222", "-U", "me", "-K", "/k",
                                         "--host", "0.0.0.0", "-p", "0x1f90", "--config="))
    write("fuzz_cli", "grouped_shorthands", argv("-dp8080", "-P=22", "--debug=false", "--", "-x", "rest"))
    write("fuzz_cli", "bad_values", argv("--port", "70000", "-P", "0b2"))
    write("fuzz_cli", "unknown", argv("-dz", "--nope"))
    write("fuzz_cli", "help_version", argv("--help", "-v"))
    write("fuzz_cli", "completion_script", argv("completion", "zsh", "--no-descriptions"))
    write("fuzz_cli", "completion_help", argv("-d", "completion", "--help"))
    write("fuzz_cli", "complete_flag", argv("__complete", "--ssh-"))
    write("fuzz_cli", "complete_value", argv("__completeNoDesc", "-d", "-P", ""))

    # fuzz_request_head: option byte, then what the client sends. The byte:
    # body (0 all, 1 left, 2 one byte, 3 echoed) | answer << 2 (0 one
    # piece, 1 with a length, 2 streamed, 3 error reply or takeover) |
    # piece size index << 4 | 0x80 to copy the fields into the response.
    def head_option(body, answer, piece, copy=False):
        return bytes([body | answer << 2 | piece << 4 | (0x80 if copy else 0)])
    write("fuzz_request_head", "origin_form", head_option(0, 0, 7) +
          b"GET /index.html?q=1 HTTP/1.1\r\nHost: example.com\r\nAccept: */*\r\n\r\n")
    write("fuzz_request_head", "absolute_form_copied", head_option(0, 1, 4, True) +
          b"GET http://user:pw@Example.COM:8080/a%20b?x HTTP/1.1\r\nHost: other\r\nX-A: 1\r\nx-a: 2\r\n"
          b"Content-Type: text/html\r\nStatus: 203\r\n\r\n")
    write("fuzz_request_head", "pipelined_bodies", head_option(3, 0, 3) +
          b"POST /a HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nhello"
          b"\r\nPUT /b HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nabc"
          b"GET /c HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n")
    write("fuzz_request_head", "chunked_body", head_option(3, 2, 2) +
          b"PUT /c HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
          b"3;ext=1;quoted=\"a b\"\r\nabc\r\nA\r\n0123456789\r\n0\r\nTrailer-Field: t\r\nMore: 2\r\n\r\n"
          b"HEAD /next HTTP/1.1\r\nHost: h\r\n\r\n")
    write("fuzz_request_head", "chunked_left_unread", head_option(1, 0, 5) +
          b"POST /u HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
          b"1000\r\n" + b"x" * 4096 + b"\r\n0\r\n\r\nGET / HTTP/1.1\r\nHost: h\r\n\r\n")
    write("fuzz_request_head", "expect_continue", head_option(2, 1, 6) +
          b"POST /e HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\nbody")
    write("fuzz_request_head", "connect_with_bytes", head_option(0, 3, 7) +
          b"CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\n\r\n\x16\x03\x01\x00\x05hello")
    write("fuzz_request_head", "http10_streamed", head_option(0, 2, 4, True) +
          b"GET /old HTTP/1.0\r\nConnection: keep-alive\r\n\r\n")
    write("fuzz_request_head", "head_not_modified", head_option(0, 1, 7, True) +
          b"HEAD / HTTP/1.1\r\nHost: h\r\nStatus: 304\r\n\r\nOPTIONS * HTTP/1.1\r\nHost: h\r\n"
          b"Status: 204\r\n\r\n")
    write("fuzz_request_head", "refusals", head_option(0, 0, 7) +
          b"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n")
    write("fuzz_request_head", "unsupported_coding", head_option(0, 0, 7) +
          b"POST / HTTP/1.1\r\nHost: h\r\nHost: i\r\nTransfer-Encoding: gzip, chunked\r\n\r\n")
    write("fuzz_request_head", "error_reply", head_option(0, 3, 1) +
          b"\r\n\r\nDELETE /x HTTP/1.1\r\nHost: [::1]:80\r\n\r\nGET / HTTP/2.0\r\n\r\n")

    # fuzz_response: two option bytes, then what the origin sends. Byte 0:
    # piece size index | read size index << 3 | 0x40 own Accept-Encoding |
    # 0x80 close; byte 1: methods (0 GET, 1 HEAD, 2 POST, 3 chunked PUT), two
    # bits each, | (requests - 1) << 6.
    def response_options(piece, read, methods, own_encoding=False, close=False):
        b1 = 0
        for i, m in enumerate(methods):
            b1 |= m << (2 * i)
        b1 |= (len(methods) - 1) << 6
        return bytes([piece | read << 3 | (0x40 if own_encoding else 0) | (0x80 if close else 0), b1])
    write("fuzz_response", "length", response_options(7, 6, [0]) +
          b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 11\r\n\r\nhello world")
    write("fuzz_response", "chunked", response_options(2, 3, [2]) +
          b"HTTP/1.1 201 Created\r\nTransfer-Encoding: chunked\r\n\r\n5;name=value\r\nhello\r\n"
          b"6\r\n world\r\n0\r\nTrailer: 1\r\n\r\n")
    write("fuzz_response", "until_close", response_options(4, 0, [3]) +
          b"HTTP/1.0 200 OK\r\nServer: old\r\n\r\nbody up to the close")
    write("fuzz_response", "interim", response_options(3, 5, [2]) +
          b"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n"
          b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")
    write("fuzz_response", "head", response_options(7, 6, [1, 0]) +
          b"HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n"
          b"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc")
    write("fuzz_response", "gzip", response_options(5, 2, [0]) +
          b"HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: %d\r\n\r\n" % len(packed) + packed)
    write("fuzz_response", "gzip_chunked_not_asked", response_options(1, 4, [0], own_encoding=True) +
          b"HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n"
          b"%x\r\n" % len(packed) + packed + b"\r\n0\r\n\r\n")
    write("fuzz_response", "keep_alive_three", response_options(6, 6, [0, 0, 1]) +
          b"HTTP/1.1 204 No Content\r\n\r\nHTTP/1.1 304 Not Modified\r\nContent-Length: 5\r\n\r\n"
          b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n")
    write("fuzz_response", "switching", response_options(7, 6, [0, 0], close=True) +
          b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\nConnection: upgrade\r\n\r\nraw bytes")


if __name__ == "__main__":
    main()
