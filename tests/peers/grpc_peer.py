"""A gRPC server on a unix socket that answers whatever a test scripts,
including what a healthy server never sends.

Unary gRPC over HTTP/2 with prior knowledge: the request is one frame (a
compression-flag byte, a 32-bit big-endian length, the message); the answer is
HTTP headers, message frames as data, and the trailers "grpc-status" and
"grpc-message". This peer is the HTTP/2 server of http_peer.py underneath;
here the replies are built as gRPC frames, and the requests are taken apart.

Python API::

    from grpc_peer import GrpcPeer, frame
    with GrpcPeer(tmp / "grpc.sock") as peer:
        peer.script(peer.reply(msg1_bytes, msg2_bytes),          # two messages, status 0
                    peer.reply(status=5, message="not found"),   # status in the trailers
                    peer.reply(trailers_only=True, status=0),    # headers only, no data
                    peer.reply(b"abc", compressed=True),         # flag 1
                    peer.reply(raw=frame(b"abc")[:6]),           # a runt frame
                    peer.reply(b"abc", no_status=True),          # no grpc-status at all
                    peer.reply(http_status=503),
                    peer.reply(reset_stream=2))                  # RST_STREAM, no answer
        ... the client calls ...
        call = peer.wait_calls(1)[0]
        call.path, call.header("grpc-timeout"), call.frames, call.message

Each Call: path, method, headers (list of [name, value]), header(name),
body (bytes), frames (list of (flag, payload)), message (the payload of the
only frame, else None), frame_error (why the body is not well-formed frames).

Command line (for tests in other languages; one JSON object per line, the
protocol of http_peer.py)::

    python3 grpc_peer.py --unix PATH
    python3 grpc_peer.py --containerd [DIR]  # a real containerd instead

prints {"port": 0, "socket": PATH} once it listens, then answers each command
read on standard input with one line:

    {"cmd": "script", "replies": [REPLY, ...]}   -> {"ok": true}
    {"cmd": "calls"}        -> {"calls": [{"path", "method", "version", "headers",
                                "frames_b64", "frames_hex", "flags", "frame_error"}]}
    {"cmd": "connections"}  -> {"connections": N}
    {"cmd": "clear"}        -> {"ok": true}

where REPLY holds the arguments of GrpcPeer.reply: "messages_b64" or
"messages_hex" (lists of payloads), "status", "message", "trailers_only",
"compressed", "no_status", "raw_b64" or "raw_hex", "http_status", "delay_ms",
"match", "reset_stream".
The containerd form answers every line with {"ok": true}. End of input stops
the server.
"""

import base64
import json
import struct
import sys

from http_peer import HttpPeer, serve_commands


def frame(payload, compressed=False, length=None):
    """One message frame; ``length`` overrides the announced size."""
    n = len(payload) if length is None else length
    return struct.pack(">BI", 1 if compressed else 0, n) + payload


def parse_frames(body):
    """Splits a body into (flag, payload) frames; raises ValueError."""
    frames = []
    pos = 0
    while pos < len(body):
        if len(body) - pos < 5:
            raise ValueError("runt frame header (%d bytes)" % (len(body) - pos))
        flag, n = struct.unpack(">BI", body[pos:pos + 5])
        if len(body) - pos - 5 < n:
            raise ValueError("runt frame (%d of %d bytes)" % (len(body) - pos - 5, n))
        frames.append((flag, body[pos + 5:pos + 5 + n]))
        pos += 5 + n
    return frames


class Call:
    """One request received."""

    def __init__(self, record):
        self.record = record
        self.path = record.get("path")
        self.method = record.get("method")
        self.version = record.get("version")
        self.headers = record.get("headers", [])
        self.body = base64.b64decode(record.get("body_b64", ""))
        try:
            self.frames = parse_frames(self.body)
            self.frame_error = None
        except ValueError as e:
            self.frames = []
            self.frame_error = str(e)
        self.message = self.frames[0][1] if len(self.frames) == 1 else None

    def header(self, name, default=None):
        for k, v in self.headers:
            if k.lower() == name.lower():
                return v
        return default

    def as_dict(self):
        return {"path": self.path, "method": self.method, "version": self.version,
                "headers": self.headers, "frame_error": self.frame_error,
                "frames_b64": [base64.b64encode(p).decode() for _, p in self.frames],
                "frames_hex": [p.hex() for _, p in self.frames],
                "flags": [f for f, _ in self.frames]}


class GrpcPeer(HttpPeer):
    """The server, listening on the unix socket ``path``. Scripting, counting
    connections and stopping are those of the HTTP server underneath."""

    def __init__(self, path):
        self.socket = str(path)
        super().__init__(unix_path=self.socket)

    @staticmethod
    def reply(*messages, status=0, message=None, trailers_only=False, compressed=False,
              no_status=False, raw=None, http_status=200, delay_ms=0, headers=(), match=None,
              reset_stream=None):
        """A scripted answer. ``messages`` are payloads, each sent as a frame
        (flag 1 with ``compressed``); ``raw`` replaces all frames with these
        bytes. The status goes in the trailers, or with ``trailers_only`` in
        the one header block (no data at all); ``no_status`` sends neither
        grpc-status nor grpc-message. ``match``: only for calls whose path
        starts with it. ``reset_stream``: the stream is reset with this
        HTTP/2 error code instead of any answer."""
        body = raw if raw is not None else b"".join(frame(m, compressed) for m in messages)
        hdrs = [["content-type", "application/grpc"]] + [list(h) for h in headers]
        status_lines = []
        if not no_status:
            status_lines.append(["grpc-status", str(status)])
            if message is not None:
                status_lines.append(["grpc-message", message])
        r = {"status": http_status, "delay_ms": delay_ms}
        if match is not None:
            r["match"] = match
        if reset_stream is not None:
            r["reset_stream"] = reset_stream
        if trailers_only:
            r["headers"] = hdrs + status_lines
        else:
            r["headers"] = hdrs
            if body:
                r["body_b64"] = base64.b64encode(body).decode()
            if status_lines:
                r["trailers"] = status_lines
        return r

    def calls(self):
        return [Call(r) for r in self.records]

    def wait_calls(self, n, timeout=60.0):
        return [Call(r) for r in self.wait_records(n, timeout)]


def _reply_from_json(r):
    messages = [base64.b64decode(m) for m in r.get("messages_b64", [])]
    messages += [bytes.fromhex(m) for m in r.get("messages_hex", [])]
    raw = base64.b64decode(r["raw_b64"]) if "raw_b64" in r else None
    if "raw_hex" in r:
        raw = bytes.fromhex(r["raw_hex"])
    return GrpcPeer.reply(*messages, status=r.get("status", 0), message=r.get("message"),
                          trailers_only=r.get("trailers_only", False),
                          compressed=r.get("compressed", False), no_status=r.get("no_status", False),
                          raw=raw, http_status=r.get("http_status", 200),
                          delay_ms=r.get("delay_ms", 0), match=r.get("match"),
                          reset_stream=r.get("reset_stream"))


def main(argv):
    import argparse
    ap = argparse.ArgumentParser(description="gRPC test server on a unix socket (commands on stdin)")
    g = ap.add_mutually_exclusive_group(required=True)
    g.add_argument("--unix", help="listen on this unix-domain socket")
    g.add_argument("--containerd", nargs="?", const="",
                   help="run a real containerd (its files in this directory, else in a fresh one)")
    args = ap.parse_args(argv)
    if args.containerd is not None:
        from containerd_peer import ContainerdPeer
        with ContainerdPeer(args.containerd or None) as ctd:
            print(json.dumps({"port": 0, "socket": ctd.socket}), flush=True)
            for line in sys.stdin:
                if line.strip():
                    print(json.dumps({"ok": True}), flush=True)
        return
    peer = GrpcPeer(args.unix)
    serve_commands(peer, {"port": 0, "socket": peer.socket},
                   {"calls": lambda cmd: {"calls": [call.as_dict() for call in peer.calls()]}},
                   make_replies=lambda replies: [_reply_from_json(r) for r in replies])


if __name__ == "__main__":
    main(sys.argv[1:])
