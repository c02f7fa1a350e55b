"""A scripted HTTP/HTTPS test server that records what it receives.

Each request takes the next scripted reply (a plain dict, so scripts travel as
JSON too) and the server keeps a record of the request. HTTP/1.0 and 1.1 with
keep-alive, HTTP/2 over TLS (ALPN "h2") and with prior knowledge in clear text,
TCP on loopback or a unix-domain socket.

Python API::

    from http_peer import HttpPeer
    from pki import make_pki
    pki = make_pki(tmpdir)
    with HttpPeer(tls=pki.server_context(require_client_cert=True)) as peer:
        peer.script({"status": 200, "headers": [["Content-Type", "text/plain"]],
                     "body": "hello"})
        ...                              # the client under test talks to peer.port
        rec = peer.wait_records(1)[0]    # rec["method"], rec["path"], rec["host"], ...
        peer.body(rec)                   # the request body as bytes

Reply fields (all optional):

    status        HTTP status (200); reason: reason phrase (a standard one)
    headers       list of [name, value] sent as they are, in order
    body          text body (UTF-8); body_b64: bytes in base64;
    body_size     a generated body of that many bytes: byte i is i % 251
                  (see pattern_bytes); body_offset: start it at that offset
    content_length  announced Content-Length instead of the real size; null
                  (JSON) or no_length: true sends none and closes after the body
    chunked       Transfer-Encoding: chunked, one HTTP chunk per write
    chunks        list of write sizes (the last one repeats); random_chunks:
                  {"seed": S, "max": M} for random sizes 1..M
    chunk_delay_ms  pause between two writes; delay_ms: pause before the reply
    close_after   send only that many body bytes, then close the connection
    close         send "Connection: close" and close after the reply
    drop          close the connection without any reply
    echo          after the reply (normally a 101), echo every received byte
    trailers      HTTP/2 only: list of [name, value] sent as trailers
    raw_b64       HTTP/1 only: the whole reply in base64, sent as it stands
                  (nothing added), then the connection is closed
    match         only requests whose path starts with this text take it
    repeat        the reply is not used up: it answers every later request

When no scripted reply is left, the answer is 404 with the body
"no scripted reply". Every request is recorded as a dict:

    conn          number of the connection (1, 2, ...), in accept order
    method, path, version ("HTTP/1.1" or "HTTP/2"), request_line
    host          Host header (or :authority)
    sni           TLS server name sent by the client (None without TLS/SNI)
    client_cn     CN of the client certificate (None without)
    alpn          negotiated ALPN protocol (None)
    headers       list of [name, value] in order received
    cookies       dict of the Cookie header pairs
    body_b64      request body in base64; body_len: its size
    time          when the request was complete (time.time())

Command line (for tests in other languages; one JSON object per line)::

    python3 http_peer.py [--tls-dir DIR [--name N]... [--client-cert]]
                         [--unix PATH | --host ADDR --port N] [--alpn h2,http/1.1]

prints {"port": N, ...PKI paths...} first, then reads commands on standard input
and answers each with one line: {"cmd": "script", "replies": [...]} -> {"ok": true};
{"cmd": "records"} -> {"records": [...]}; {"cmd": "clear"}; {"cmd": "connections"}
-> {"connections": N, "tls_failures": N}. End of input stops the server.
"""

import base64
import http
import json
import os
import random
import socket
import ssl
import sys
import threading
import time

_PERIOD = 251
_PATTERN = bytes(i % _PERIOD for i in range(_PERIOD * 4200))  # a little over 1 MiB
_SLICE = len(_PATTERN) - _PERIOD
H2_PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"


def pattern_bytes(offset, length):
    """The generated body bytes [offset, offset + length): byte i is i % 251."""
    out = bytearray()
    while length > 0:
        n = min(length, _SLICE)
        start = offset % _PERIOD
        out += _PATTERN[start:start + n]
        offset += n
        length -= n
    return bytes(out)


class _Body:
    """The bytes of a reply body, produced piece by piece so that a 256 MiB body
    never sits in memory."""

    def __init__(self, reply):
        if "body_size" in reply:
            self.size = int(reply["body_size"])
            self.offset = int(reply.get("body_offset", 0))
            self.data = None
        else:
            if "body_b64" in reply:
                self.data = base64.b64decode(reply["body_b64"])
            else:
                self.data = reply.get("body", "").encode("utf-8")
            self.size = len(self.data)
            self.offset = 0

    def piece(self, pos, n):
        if self.data is not None:
            return self.data[pos:pos + n]
        start = (self.offset + pos) % _PERIOD
        return memoryview(_PATTERN)[start:start + min(n, _SLICE)]


def _pieces(reply, total):
    """Yields write sizes for a body of ``total`` bytes."""
    sizes = reply.get("chunks")
    rnd = reply.get("random_chunks")
    rng = random.Random(rnd.get("seed", 1)) if rnd else None
    idx = 0
    pos = 0
    while pos < total:
        if rng:
            n = rng.randint(1, int(rnd.get("max", 64)))
        elif sizes:
            n = int(sizes[min(idx, len(sizes) - 1)])
            idx += 1
        else:
            n = 1 << 20
        n = max(1, min(n, total - pos, _SLICE))
        yield pos, n
        pos += n


def no_delay(sock):
    """A peer answers as a server does: a reply's pieces (head, body, chunks)
    leave at once, instead of the later ones waiting for the client's delayed
    acknowledgement of the first (about 40 ms a reply on a kept connection)."""
    if sock.family in (socket.AF_INET, socket.AF_INET6):
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return sock


class Recorder:
    """What every recording peer keeps: the records of what it received and the
    number of connections it accepted, under one condition variable; and the
    loop that accepts those connections on ``self._listener`` and serves each
    on a thread of its own through ``self._serve(sock, number)``, numbered from
    1 in accept order."""

    def __init__(self):
        self._lock = threading.Condition()
        self._records = []
        self._connections = 0
        self._stopping = False

    def _start_accepting(self, backlog):
        self._listener.listen(backlog)
        self._thread = threading.Thread(target=self._accept_loop, daemon=True)
        self._thread.start()

    def _accept_loop(self):
        while not self._stopping:
            try:
                sock, _ = self._listener.accept()
                no_delay(sock)
            except OSError:
                return
            with self._lock:
                self._connections += 1
                conn_id = self._connections
            threading.Thread(target=self._serve, args=(sock, conn_id), daemon=True).start()

    @property
    def records(self):
        with self._lock:
            return list(self._records)

    @property
    def connections(self):
        """Number of connections accepted so far."""
        with self._lock:
            return self._connections

    def wait_records(self, n, timeout=60.0):
        """Waits until at least ``n`` requests were recorded; returns them."""
        end = time.monotonic() + timeout
        with self._lock:
            while len(self._records) < n:
                left = end - time.monotonic()
                if left <= 0:
                    break
                self._lock.wait(left)
            return list(self._records)


class ReplyScript(Recorder):
    """The scripted replies and the records of the requests that took them; an
    HttpPeer is one, and another server (the test controller's downloads) can
    own one and answer with send_h1_reply."""

    def __init__(self):
        super().__init__()
        self._replies = []

    def script(self, *replies):
        """Appends replies (dicts, or lists of dicts) to the script."""
        with self._lock:
            for r in replies:
                self._replies.extend(r if isinstance(r, list) else [r])

    def clear(self):
        """Forgets the script, the records and the counters."""
        with self._lock:
            self._replies = []
            self._records = []
            self._connections = 0

    def has_reply(self, path):
        """Whether a scripted reply would take a request for ``path``."""
        with self._lock:
            return any(r.get("match") is None or path.startswith(r["match"]) for r in self._replies)

    def _take_reply(self, path, rec=None):
        """The reply to the request for ``path`` (``rec``: its record, for
        peers that answer by what was sent)."""
        with self._lock:
            for i, r in enumerate(self._replies):
                m = r.get("match")
                if m is None or path.startswith(m):
                    if not r.get("repeat"):
                        del self._replies[i]
                    return r
        return {"status": 404, "body": "no scripted reply"}

    def _record(self, rec):
        rec["time"] = time.time()
        with self._lock:
            self._records.append(rec)
            self._lock.notify_all()


class HttpPeer(ReplyScript):
    """The server. ``tls``: an ssl.SSLContext (see pki.Pki.server_context) or
    None; ``unix_path``: listen on that unix-domain socket instead of TCP."""

    def __init__(self, tls=None, host="127.0.0.1", port=0, unix_path=None):
        super().__init__()
        self._tls = tls
        self._tls_failures = 0
        self._socks = set()
        self._local = threading.local()
        if tls is not None:
            tls.sni_callback = self._on_sni
        if unix_path:
            if os.path.exists(unix_path):
                os.unlink(unix_path)
            self._listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            self._listener.bind(unix_path)
            self.port = 0
        else:
            self._listener = socket.socket(socket.AF_INET6 if ":" in host else socket.AF_INET)
            self._listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            self._listener.bind((host, port))
            self.port = self._listener.getsockname()[1]
        self.host = host
        self.unix_path = unix_path
        self._start_accepting(64)

    # ----- public API
    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()

    def url(self, path="/"):
        scheme = "https" if self._tls is not None else "http"
        return "%s://%s:%d%s" % (scheme, self.host, self.port, path)

    def clear(self):
        """Forgets the script, the records and the counters."""
        super().clear()
        with self._lock:
            self._tls_failures = 0

    @property
    def tls_failures(self):
        """Number of TLS handshakes that failed (e.g. no or a wrong client
        certificate)."""
        with self._lock:
            return self._tls_failures

    @staticmethod
    def body(record):
        return base64.b64decode(record["body_b64"])

    def stop(self):
        self._stopping = True
        try:
            self._listener.close()
        except OSError:
            pass
        with self._lock:
            socks = list(self._socks)
        for s in socks:
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        if self.unix_path and os.path.exists(self.unix_path):
            os.unlink(self.unix_path)

    # ----- internals
    def _on_sni(self, sslobj, name, ctx):
        self._local.sni = name


    def _serve(self, sock, conn_id):
        with self._lock:
            self._socks.add(sock)
        info = {"conn": conn_id, "sni": None, "client_cn": None, "alpn": None}
        try:
            if self._tls is not None:
                self._local.sni = None
                try:
                    sock = self._tls.wrap_socket(sock, server_side=True)
                except (ssl.SSLError, OSError):
                    with self._lock:
                        self._tls_failures += 1
                    return
                with self._lock:
                    self._socks.add(sock)
                info["sni"] = self._local.sni
                info["alpn"] = sock.selected_alpn_protocol()
                cert = sock.getpeercert()
                if cert:
                    for rdn in cert.get("subject", ()):
                        for k, v in rdn:
                            if k == "commonName":
                                info["client_cn"] = v
                if info["alpn"] == "h2":
                    _H2Conn(self, sock, info, b"").run()
                    return
            _H1Conn(self, sock, info).run()
        except (OSError, ssl.SSLError):
            pass
        finally:
            with self._lock:
                self._socks.discard(sock)
            try:
                sock.close()
            except OSError:
                pass


class _Closed(Exception):
    pass


def _cookies(headers):
    out = {}
    for name, value in headers:
        if name.lower() == "cookie":
            for part in value.split(";"):
                if "=" in part:
                    k, v = part.split("=", 1)
                    out[k.strip()] = v.strip()
    return out


class _H1Conn:
    def __init__(self, peer, sock, info):
        self.peer, self.sock, self.info = peer, sock, info
        self.buf = b""

    def _fill(self):
        data = self.sock.recv(65536)
        if not data:
            raise _Closed()
        self.buf += data

    def _read_until(self, mark):
        while mark not in self.buf:
            self._fill()
        head, self.buf = self.buf.split(mark, 1)
        return head

    def _read_exact(self, n):
        while len(self.buf) < n:
            self._fill()
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def run(self):
        try:
            while len(self.buf) < len(H2_PREFACE) and H2_PREFACE.startswith(self.buf):
                self._fill()
            if self.buf.startswith(H2_PREFACE):
                _H2Conn(self.peer, self.sock, self.info, self.buf).run()
                return
            while self._one():
                pass
        except _Closed:
            return

    def _one(self):
        head = self._read_until(b"\r\n\r\n").decode("latin-1")
        lines = head.split("\r\n")
        request_line = lines[0]
        parts = request_line.split(" ")
        method, target, version = (parts + ["", "", ""])[:3]
        headers = []
        for line in lines[1:]:
            if ":" in line:
                k, v = line.split(":", 1)
                headers.append([k.strip(), v.strip()])
        hl = {k.lower(): v for k, v in headers}
        if hl.get("expect", "").lower() == "100-continue":
            self.sock.sendall(b"HTTP/1.1 100 Continue\r\n\r\n")
        if "chunked" in hl.get("transfer-encoding", "").lower():
            body = b""
            while True:
                size = int(self._read_until(b"\r\n").split(b";")[0], 16)
                if size == 0:
                    self._read_until(b"\r\n")
                    break
                body += self._read_exact(size)
                self._read_exact(2)
        else:
            body = self._read_exact(int(hl.get("content-length", "0") or 0))
        rec = dict(self.info)
        rec.update({"method": method, "path": target, "version": version,
                    "request_line": request_line, "host": hl.get("host"),
                    "headers": headers, "cookies": _cookies(headers),
                    "body_b64": base64.b64encode(body).decode(), "body_len": len(body)})
        self.peer._record(rec)
        reply = self.peer._take_reply(target, rec)
        keep = version == "HTTP/1.1" and hl.get("connection", "").lower() != "close"
        return self._reply(reply, keep)

    def _reply(self, reply, keep):
        keep, self.buf = send_h1_reply(self.sock, reply, keep, self.buf)
        return keep


def send_h1_reply(sock, reply, keep, pending=b""):
    """Writes one scripted reply (see the module text) as HTTP/1.1 on ``sock``.
    ``keep``: whether the connection may stay open after it; ``pending``:
    bytes already read past the request (echoed first). Returns whether the
    connection stays open, and what is left of ``pending``."""
    if reply.get("delay_ms"):
        time.sleep(reply["delay_ms"] / 1000.0)
    if reply.get("drop"):
        return False, pending
    if reply.get("raw_b64") is not None:
        sock.sendall(base64.b64decode(reply["raw_b64"]))
        sock.shutdown(socket.SHUT_WR)
        return False, pending
    status = int(reply.get("status", 200))
    try:
        reason = reply.get("reason") or http.HTTPStatus(status).phrase
    except ValueError:
        reason = "Status"
    body = _Body(reply)
    total = body.size
    if reply.get("close_after") is not None:
        total = min(total, int(reply["close_after"]))
    chunked = bool(reply.get("chunked"))
    head = ["HTTP/1.1 %d %s" % (status, reason)]
    head += ["%s: %s" % (k, v) for k, v in reply.get("headers", [])]
    names = {k.lower() for k, _ in reply.get("headers", [])}
    no_length = reply.get("no_length") or ("content_length" in reply and reply["content_length"] is None)
    bodyless = status < 200 or status in (204, 304)
    if chunked:
        head.append("Transfer-Encoding: chunked")
    elif not bodyless and not no_length and "content-length" not in names:
        head.append("Content-Length: %d" % int(reply.get("content_length", body.size)))
    if reply.get("close") or no_length:
        head.append("Connection: close")
        keep = False
    sock.sendall(("\r\n".join(head) + "\r\n\r\n").encode("latin-1"))
    delay = reply.get("chunk_delay_ms", 0) / 1000.0
    first = True
    for pos, n in _pieces(reply, total):
        if delay and not first:
            time.sleep(delay)
        first = False
        piece = body.piece(pos, n)
        if chunked:
            sock.sendall(b"%x\r\n" % len(piece) + bytes(piece) + b"\r\n")
        else:
            sock.sendall(piece)
    if reply.get("close_after") is not None:
        sock.shutdown(socket.SHUT_RDWR)
        return False, pending
    if chunked:
        sock.sendall(b"0\r\n\r\n")
    if reply.get("echo"):
        data = pending
        pending = b""
        while True:
            if data:
                sock.sendall(data)
            data = sock.recv(65536)
            if not data:
                return False, pending
    return keep, pending


class _H2Conn:
    """HTTP/2 with the h2 library: each stream takes the next scripted reply."""

    def __init__(self, peer, sock, info, initial):
        import h2.config
        import h2.connection
        self.peer, self.sock, self.info, self.initial = peer, sock, info, initial
        cfg = h2.config.H2Configuration(client_side=False, header_encoding="utf-8")
        self.conn = h2.connection.H2Connection(config=cfg)
        self.streams = {}
        self.pending = {}

    def run(self):
        import h2.events
        self.conn.initiate_connection()
        self.sock.sendall(self.conn.data_to_send())
        data = self.initial
        while True:
            if not data:
                data = self.sock.recv(65536)
                if not data:
                    return
            events = self.conn.receive_data(data)
            data = b""
            for ev in events:
                if isinstance(ev, h2.events.RequestReceived):
                    self.streams[ev.stream_id] = {"headers": [[k, v] for k, v in ev.headers], "body": b""}
                elif isinstance(ev, h2.events.DataReceived):
                    self.conn.acknowledge_received_data(ev.flow_controlled_length, ev.stream_id)
                    if ev.stream_id in self.streams:
                        self.streams[ev.stream_id]["body"] += ev.data
                elif isinstance(ev, h2.events.StreamEnded):
                    if ev.stream_id in self.streams:
                        self._request_done(ev.stream_id)
                elif isinstance(ev, h2.events.WindowUpdated):
                    pass
                elif isinstance(ev, h2.events.ConnectionTerminated):
                    self.sock.sendall(self.conn.data_to_send())
                    return
            self._flush_pending()
            out = self.conn.data_to_send()
            if out:
                self.sock.sendall(out)

    def _request_done(self, sid):
        st = self.streams.pop(sid)
        pseudo = {k: v for k, v in st["headers"] if k.startswith(":")}
        headers = [[k, v] for k, v in st["headers"] if not k.startswith(":")]
        rec = dict(self.info)
        rec.update({"method": pseudo.get(":method"), "path": pseudo.get(":path"),
                    "version": "HTTP/2",
                    "request_line": "%s %s HTTP/2" % (pseudo.get(":method"), pseudo.get(":path")),
                    "host": pseudo.get(":authority"), "headers": headers,
                    "cookies": _cookies(headers),
                    "body_b64": base64.b64encode(st["body"]).decode(), "body_len": len(st["body"])})
        self.peer._record(rec)
        reply = self.peer._take_reply(pseudo.get(":path") or "")
        if reply.get("delay_ms"):
            time.sleep(reply["delay_ms"] / 1000.0)
        if reply.get("reset_stream") is not None:
            # RST_STREAM with this error code instead of any answer.
            self.conn.reset_stream(sid, error_code=int(reply["reset_stream"]))
            return
        body = _Body(reply)
        hdrs = [(":status", str(int(reply.get("status", 200))))]
        hdrs += [(k.lower(), v) for k, v in reply.get("headers", [])]
        if "content_length" in reply and reply["content_length"] is not None:
            hdrs.append(("content-length", str(int(reply["content_length"]))))
        trailers = [(k.lower(), v) for k, v in reply.get("trailers", [])]
        data = bytes(body.piece(0, body.size)) if body.size else b""
        end_now = not data and not trailers
        self.conn.send_headers(sid, hdrs, end_stream=end_now)
        if not end_now:
            self.pending[sid] = [data, trailers]

    def _flush_pending(self):
        for sid in list(self.pending):
            data, trailers = self.pending[sid]
            while data:
                n = min(len(data), self.conn.local_flow_control_window(sid),
                        self.conn.max_outbound_frame_size)
                if n <= 0:
                    break
                # The last DATA frame carries END_STREAM itself (no empty frame
                # after it) unless trailers follow.
                self.conn.send_data(sid, data[:n], end_stream=(n == len(data) and not trailers))
                data = data[n:]
            self.pending[sid][0] = data
            if not data:
                if trailers:
                    self.conn.send_headers(sid, trailers, end_stream=True)
                del self.pending[sid]


def main(argv):
    import argparse
    ap = argparse.ArgumentParser(description="Scripted HTTP test server (commands on stdin)")
    ap.add_argument("--tls-dir", help="make a test PKI there and serve HTTPS")
    ap.add_argument("--name", action="append", default=[], help="server certificate name")
    ap.add_argument("--client-cert", action="store_true", help="require a client certificate")
    ap.add_argument("--alpn", default="", help="ALPN protocols, comma-separated")
    ap.add_argument("--unix", help="listen on this unix-domain socket")
    ap.add_argument("--host", default="127.0.0.1", help="address to listen on")
    ap.add_argument("--port", type=int, default=0, help="TCP port (0: any free one)")
    args = ap.parse_args(argv)
    hello = {}
    ctx = None
    if args.tls_dir:
        from pki import make_pki
        pki = make_pki(args.tls_dir, server_names=args.name or ("localhost", "127.0.0.1"))
        ctx = pki.server_context(require_client_cert=args.client_cert,
                                 alpn=[p for p in args.alpn.split(",") if p] or None)
        hello.update(pki.as_dict())
    peer = HttpPeer(tls=ctx, host=args.host, port=args.port, unix_path=args.unix)
    hello["port"] = peer.port
    serve_commands(peer, hello)


def serve_commands(peer, hello, commands=None, make_replies=None):
    """The command-line protocol of the peers: prints ``hello`` as one JSON
    line, then answers one JSON command per line of standard input until it
    ends, and stops the peer. Every peer knows "script" (its "replies" go
    through ``make_replies`` when given), "records", "clear" and
    "connections"; ``commands`` maps further command names to functions that
    take the command and return the answer."""
    print(json.dumps(hello), flush=True)
    for line in sys.stdin:
        line = line.strip()
        if not line:
            continue
        cmd = json.loads(line)
        c = cmd.get("cmd")
        if commands and c in commands:
            out = commands[c](cmd)
        elif c == "script":
            replies = cmd.get("replies", [])
            peer.script(make_replies(replies) if make_replies else replies)
            out = {"ok": True}
        elif c == "records":
            out = {"records": peer.records}
        elif c == "clear":
            peer.clear()
            out = {"ok": True}
        elif c == "connections":
            out = {"connections": peer.connections, "tls_failures": peer.tls_failures}
        else:
            out = {"error": "unknown command"}
        print(json.dumps(out), flush=True)
    peer.stop()


if __name__ == "__main__":
    main(sys.argv[1:])
