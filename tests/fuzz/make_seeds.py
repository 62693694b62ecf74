#!/usr/bin/env python3
"""Writes the seed corpus of each fuzz target under corpus/<target>/ from the
ssh test fixtures. Run from anywhere; the seeds are committed, so this is
only needed to regenerate them."""
import base64
import os
import shutil
import struct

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

    # fuzz_session: mode byte, then input.
    kexinit = (bytes([20]) + b"\x11" * 16 + name_list(["curve25519-sha256", "kex-strict-s-v00@openssh.com"]) +
               name_list(["ssh-ed25519"]) + name_list(["aes128-gcm@openssh.com"]) * 2 +
               name_list(["hmac-sha2-256"]) * 2 + name_list(["none"]) * 2 + name_list([]) * 2 + b"\0" + b"\0" * 4)
    write("fuzz_session", "raw_kexinit", b"\x00" + packet(kexinit))
    write("fuzz_session", "raw_ignore_kexinit", b"\x00" + packet(bytes([2]) + string("x")) + packet(kexinit))
    channel = struct.pack(">I", 0)
    write("fuzz_session", "channel_traffic", b"\x01" + pieces([
        bytes([94]) + channel + string("hello"),
        bytes([95]) + channel + struct.pack(">I", 1) + string("stderr"),
        bytes([93]) + channel + struct.pack(">I", 1000),
        bytes([98]) + channel + string("exit-status") + b"\x01" + struct.pack(">I", 0),
        bytes([80]) + string("keepalive@openssh.com") + b"\x01",
        bytes([96]) + channel,
        bytes([97]) + channel,
    ]))
    write("fuzz_session", "channel_open_and_disconnect", b"\x01" + pieces([
        bytes([90]) + string("forwarded-tcpip") + struct.pack(">III", 5, 1000, 1000) + string("h") +
        struct.pack(">I", 1) + string("o") + struct.pack(">I", 2),
        bytes([91]) + struct.pack(">IIII", 0, 1, 100, 100),
        bytes([1]) + struct.pack(">I", 11) + string("bye") + string(""),
    ]))
    write("fuzz_session", "login_messages", b"\x02" + pieces([
        bytes([7]) + struct.pack(">I", 1) + string("server-sig-algs") + string("rsa-sha2-512"),
        bytes([53]) + string("banner") + string(""),
        bytes([51]) + name_list(["publickey"]) + b"\0",
        bytes([60]) + string("ssh-ed25519") + string(b"\0" * 51),
        bytes([52]),
    ]))
    write("fuzz_session", "kex_messages", b"\x03" + pieces([
        bytes([21]),
        bytes([31]) + string(b"x" * 51) + string(b"\x09" * 32) + string(b"s" * 83),
        bytes([20]) + b"\0" * 16,
    ]))


if __name__ == "__main__":
    main()
