"""The site the browser tests load: static files for nginx (a page of 100
sub-resources whose own script checks every one by its SHA-256, pages for
WebSocket, Server-Sent Events and a form upload, a 50 MiB download) and an
application origin for what nginx cannot do (WebSocket echo, an event
stream, a multipart upload sink), as route handlers of origins.HttpOrigin."""

import base64
import hashlib
import json
import os
import socket
import struct
import time
import zlib

PAGE_IMAGES = 97  # with the script, the stylesheet and the font: 100 sub-resources
DOWNLOAD_BYTES = 50 << 20
UPLOAD_BYTES = 20 << 20
WS_MESSAGES = 1000
SSE_EVENTS = 5
FONT = "/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf"


def xorshift_block(seed, size):
    """size bytes of xorshift32 from seed, the low byte of each state; the
    pages compute the same block in JavaScript."""
    x = seed
    out = bytearray(size)
    for i in range(size):
        x ^= (x << 13) & 0xFFFFFFFF
        x ^= x >> 17
        x ^= (x << 5) & 0xFFFFFFFF
        out[i] = x & 0xFF
    return bytes(out)


# A block length that is no multiple of any buffer size on the way.
BLOCK = 65543
UPLOAD_SEED = 0x1234567


def repeated(block, total):
    return (block * (total // len(block) + 1))[:total]


def upload_bytes():
    return repeated(xorshift_block(UPLOAD_SEED, BLOCK), UPLOAD_BYTES)


def png(width, height, pixel):
    """An RGB PNG whose pixel(x, y) gives (r, g, b)."""
    raw = b"".join(b"\x00" + bytes(c for x in range(width) for c in pixel(x, y)) for y in range(height))

    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))


def colour(i):
    return ((i * 53) % 256, (i * 97 + 40) % 256, (i * 151 + 90) % 256)


# How a page hands its result to the test: the text of #verdict, then data-done.
VERDICT_JS = """
function verdict(value) {
  const v = document.getElementById("verdict");
  v.textContent = JSON.stringify(value);
  v.dataset.done = "1";
}
"""

XORSHIFT_JS = """
function xorshiftBlock(seed, size) {
  const out = new Uint8Array(size);
  let x = seed;
  for (let i = 0; i < size; i++) {
    x ^= x << 13; x ^= x >>> 17; x ^= x << 5;
    out[i] = x & 255;
  }
  return out;
}
function repeated(block, total) {
  const out = new Uint8Array(total);
  for (let at = 0; at < total; at += block.length) out.set(block.subarray(0, Math.min(block.length, total - at)), at);
  return out;
}
async function sha256(bytes) {
  const digest = await crypto.subtle.digest("SHA-256", bytes);
  return [...new Uint8Array(digest)].map(b => b.toString(16).padStart(2, "0")).join("");
}""" + VERDICT_JS

CHECK_JS = XORSHIFT_JS + """
(async () => {
  await new Promise(resolve => document.readyState === "complete" ? resolve() : addEventListener("load", resolve));
  await document.fonts.ready;
  const failures = [];
  for (const img of document.images) {
    if (!img.complete || img.naturalWidth === 0) failures.push("image not shown: " + img.getAttribute("src"));
  }
  if (getComputedStyle(document.querySelector("h1")).color !== "rgb(1, 2, 3)") failures.push("stylesheet not applied");
  const face = [...document.fonts].find(f => f.family.replace(/"/g, "") === "QuollFont");
  if (!face || face.status !== "loaded") failures.push("font not loaded: " + (face ? face.status : "none"));
  // The bytes each resource arrived with, from the browser's cache.
  const manifest = JSON.parse(document.getElementById("manifest").textContent);
  await Promise.all(Object.entries(manifest).map(async ([path, want]) => {
    const response = await fetch(path, {cache: "force-cache"});
    const got = await sha256(await response.arrayBuffer());
    if (got !== want) failures.push("wrong bytes: " + path);
  }));
  const loads = performance.getEntriesByType("resource").filter(e => e.initiatorType !== "fetch");
  const protocols = [...new Set([performance.getEntriesByType("navigation")[0].nextHopProtocol,
                                 ...loads.map(e => e.nextHopProtocol)])];
  const resources = [...new Set(loads.map(e => new URL(e.name).pathname))].sort();
  verdict({failures, protocols, resources});
})().catch(e => verdict({failures: ["script: " + e]}));
"""

STYLE_CSS = """
@font-face { font-family: "QuollFont"; src: url("/assets/font.ttf"); }
h1 { font-family: "QuollFont", monospace; color: rgb(1, 2, 3); margin: 8px; }
img { width: 40px; height: 40px; margin: 0; display: inline-block; }
body { margin: 0; background: #fff; }
"""

WS_HTML = ("""<!doctype html><meta charset="utf-8"><title>websocket</title><div id="verdict"></div>
<script>""" + VERDICT_JS + """const total = %(count)d;
// Sizes that take every length form of a frame: 7 bits, 16 bits, 64 bits.
const message = i => i + ":" + "x".repeat(i %% 100 === 0 ? 70000 : (i * 37) %% 400);
const ws = new WebSocket(new URLSearchParams(location.search).get("target"));
let next = 0;
const failures = [];
ws.onopen = () => { for (let i = 0; i < total; i++) ws.send(message(i)); };
ws.onmessage = e => {
  if (e.data !== message(next)) failures.push("message " + next + " differs");
  if (++next === total) ws.close(1000, "done");
};
ws.onerror = () => failures.push("error event");
ws.onclose = e => verdict({received: next, clean: e.wasClean, code: e.code, failures});
</script>
""") % {"count": WS_MESSAGES}

SSE_HTML = ("""<!doctype html><meta charset="utf-8"><title>events</title><div id="verdict"></div>
<script>""" + VERDICT_JS + """const started = performance.now();
const source = new EventSource(new URLSearchParams(location.search).get("target"));
let opened = null;
const delays = [];
source.onopen = () => { opened = performance.now() - started; };
source.onmessage = e => {
  delays.push(Date.now() - JSON.parse(e.data).sent);
  if (delays.length === %(count)d) {
    source.close();
    verdict({opened, delays});
  }
};
source.onerror = () => { source.close(); verdict({opened, delays, error: true}); };
</script>
""") % {"count": SSE_EVENTS}

UPLOAD_HTML = """<!doctype html><meta charset="utf-8"><title>upload</title>
<form id="form" method="POST" enctype="multipart/form-data">
<input type="hidden" name="note" value="from the browser"><input type="file" name="file" id="file"></form>
<div id="verdict"></div>
<script>""" + XORSHIFT_JS + """
const data = repeated(xorshiftBlock(%(seed)d, %(block)d), %(size)d);
const transfer = new DataTransfer();
transfer.items.add(new File([data], "upload.bin", {type: "application/octet-stream"}));
document.getElementById("file").files = transfer.files;
const form = document.getElementById("form");
form.action = new URLSearchParams(location.search).get("target");
form.submit();
</script>
""" % {"seed": UPLOAD_SEED, "block": BLOCK, "size": UPLOAD_BYTES}


def build_site(root):
    """Writes the static site into root; gives the page's manifest
    ({path: sha256}) and the SHA-256 of the download."""
    assets = os.path.join(root, "assets")
    os.makedirs(assets, exist_ok=True)
    files = {}
    for i in range(PAGE_IMAGES):
        c, d = colour(i), colour(i + 500)
        if i % 5 == 4:
            name = f"/assets/img-{i:03d}.svg"
            files[name] = (f'<svg xmlns="http://www.w3.org/2000/svg" width="40" height="40">'
                           f'<rect width="40" height="40" fill="rgb{c}"/>'
                           f'<circle cx="20" cy="20" r="12" fill="rgb{d}"/></svg>').encode()
        else:
            name = f"/assets/img-{i:03d}.png"
            files[name] = png(40, 40, lambda x, y, c=c, d=d: c if x + y < 40 + i % 7 else d)
    files["/assets/style.css"] = STYLE_CSS.encode()
    files["/assets/check.js"] = CHECK_JS.encode()
    with open(FONT, "rb") as f:
        files["/assets/font.ttf"] = f.read()
    manifest = {path: hashlib.sha256(data).hexdigest() for path, data in files.items()}
    for path, data in files.items():
        with open(root + path, "wb") as f:
            f.write(data)
    images = "".join(f'<img src="{p}" alt="">' for p in sorted(files) if "/img-" in p)
    # No favicon request: the page's own resources are exactly the manifest.
    page = ('<!doctype html><html><head><meta charset="utf-8"><title>quoll page</title><link rel="icon" href="data:,">'
            '<link rel="stylesheet" href="/assets/style.css"><script src="/assets/check.js" defer></script>'
            f'<script type="application/json" id="manifest">{json.dumps(manifest)}</script></head>'
            f'<body><h1>quoll: 100 resources</h1><div>{images}</div><pre id="verdict"></pre></body></html>')
    for name, text in [("page.html", page), ("ws.html", WS_HTML), ("events.html", SSE_HTML),
                       ("upload.html", UPLOAD_HTML)]:
        with open(os.path.join(root, name), "w") as f:
            f.write(text)
    big = repeated(xorshift_block(7, BLOCK), DOWNLOAD_BYTES)
    with open(os.path.join(root, "big.bin"), "wb") as f:
        f.write(big)
    return manifest, hashlib.sha256(big).hexdigest()


# The download is an attachment, so the browser saves it instead of showing it.
NGINX_LOCATIONS = """
        location = /big.bin { add_header Content-Disposition 'attachment; filename="big.bin"'; }
"""


# ---------------------------------------------------------------- application origin

def _recv_exact(sock, n, buf):
    while len(buf) < n:
        data = sock.recv(max(65536, n - len(buf)))
        if not data:
            raise EOFError
        buf += data
    out = bytes(buf[:n])
    del buf[:n]
    return out


def _unmask(payload, mask):
    n = len(payload)
    if n == 0:
        return payload
    key = (mask * (n // 4 + 1))[:n]
    return (int.from_bytes(payload, "big") ^ int.from_bytes(key, "big")).to_bytes(n, "big")


def _frame(opcode, payload):
    n = len(payload)
    if n < 126:
        head = struct.pack(">BB", 0x80 | opcode, n)
    elif n < 1 << 16:
        head = struct.pack(">BBH", 0x80 | opcode, 126, n)
    else:
        head = struct.pack(">BBQ", 0x80 | opcode, 127, n)
    return head + payload


def websocket_echo(record):
    """A WebSocket endpoint that echoes each message and answers the closing
    handshake; record gets the message count and how the session ended."""

    def handler(req, sock):
        key = next(v for k, v in req.headers if k.lower() == "sec-websocket-key")
        accept = base64.b64encode(hashlib.sha1((key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11").encode()).digest())
        sock.sendall(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                     b"Sec-WebSocket-Accept: " + accept + b"\r\n\r\n")
        buf = bytearray()
        message = bytearray()
        record["messages"] = 0
        while True:
            b0, b1 = _recv_exact(sock, 2, buf)
            opcode, size = b0 & 0x0F, b1 & 0x7F
            if size == 126:
                size = struct.unpack(">H", _recv_exact(sock, 2, buf))[0]
            elif size == 127:
                size = struct.unpack(">Q", _recv_exact(sock, 8, buf))[0]
            mask = _recv_exact(sock, 4, buf) if b1 & 0x80 else b"\0\0\0\0"
            payload = _unmask(_recv_exact(sock, size, buf), mask)
            if opcode == 8:
                record["close_code"] = struct.unpack(">H", payload[:2])[0] if len(payload) >= 2 else None
                sock.sendall(_frame(8, payload[:2]))
                record["closed"] = "clean"
                # The server ends the TCP connection first; the client then
                # closes its side (over TLS perhaps without a word).
                sock.shutdown(socket.SHUT_WR)
                sock.settimeout(10)
                try:
                    while sock.recv(65536):
                        pass
                except OSError:
                    pass
                return False
            if opcode == 9:
                sock.sendall(_frame(10, payload))
                continue
            if opcode in (0, 1, 2):
                message += payload
                if b0 & 0x80:
                    sock.sendall(_frame(1, bytes(message)))
                    message.clear()
                    record["messages"] += 1

    return handler


def event_stream(record, first_after=1.5, interval=0.3, count=SSE_EVENTS):
    """Server-Sent Events: the head at once, the first event only after
    first_after seconds, then one every interval; each carries its sending
    time. Afterwards the stream stays open and silent until the client's
    side ends (bounded): record["gone_after"] says how long that took."""

    def handler(req, sock):
        sock.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n"
                     b"Access-Control-Allow-Origin: *\r\nTransfer-Encoding: chunked\r\n\r\n")
        time.sleep(first_after)
        for n in range(count):
            event = f"data: {json.dumps({'n': n, 'sent': time.time() * 1000})}\n\n".encode()
            sock.sendall(b"%x\r\n%s\r\n" % (len(event), event))
            if n + 1 < count:
                time.sleep(interval)
        done = time.monotonic()
        sock.settimeout(30)
        try:
            while sock.recv(65536):
                pass
        except OSError:
            pass
        record["gone_after"] = time.monotonic() - done
        return False

    return handler


def upload_sink(records):
    """Takes a multipart/form-data POST and answers with the size and SHA-256
    of its "file" part, which records also keeps. The proxy passes none of the
    client's headers on, Content-Type included, so the boundary is read from
    the body's first line."""

    def handler(req, sock):
        boundary = req.body.split(b"\r\n", 1)[0][2:]
        parts = {}
        for part in req.body.split(b"--" + boundary)[1:-1]:
            head, _, data = part[2:].partition(b"\r\n\r\n")
            name = head.split(b'name="', 1)[1].split(b'"', 1)[0].decode()
            parts[name] = data[:-2]
        file = parts.get("file", b"")
        result = {"size": len(file), "sha256": hashlib.sha256(file).hexdigest(),
                  "note": parts.get("note", b"").decode(), "body": len(req.body)}
        records.append(result)
        body = (f'<!doctype html><meta charset="utf-8"><title>uploaded</title>'
                f'<div id="verdict" data-done="1">{json.dumps(result)}</div>').encode()
        sock.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: %d\r\n\r\n"
                     % len(body) + body)
        return True

    return handler
