"""An ingestion endpoint of the data transport, on loopback.

The agent uploads one blob per POST to "<uri_ref>/<account>/data/<type>[?query]",
deflated when it says ``Content-Encoding: deflate``. This peer records every
upload (path, query, the parts of the path, headers, the body as received and
inflated) and answers from a script; without a script it accepts (200).
It is the scripted HTTP server of http_peer.py underneath, so it counts the
connections it accepted (a kept session shows as one connection) and can serve
HTTPS.

Python API::

    from ingest_peer import IngestPeer, accept, unavailable, reject
    with IngestPeer() as peer:                       # HTTP on 127.0.0.1:<free port>
        peer.script(unavailable(retry_after=3000), reject(400, "bad account"),
                    accept())
        ... the agent sends ...
        up = peer.wait_uploads(1)[0]
        up.uri_ref, up.account, up.data_type, up.query, up.body, up.header("X-Token")
        peer.connections

Replies (plain dicts, as http_peer.py takes them; these helpers build them):

    accept(status=200)                       a 2xx with no body
    unavailable(retry_after=None, status=503, body="")
                                             Retry-After in seconds (or an HTTP
                                             date text) when given
    reject(status=400, body="...")           an error status with a body
    drop()                                   close the connection unanswered

Any http_peer.py reply field works too ("delay_ms", "headers", "body_size",
"repeat", ...); a "retry_after" field becomes a Retry-After header.

Each Upload: conn, client_cn (CN of the client certificate, or None), method, path (without the query), query (None when there
is none), uri_ref, account, data_type (None when the path does not end in
"/<account>/data/<type>"), headers (list of [name, value]), header(name),
host, content_type, content_encoding, wire_body (bytes as received), body
(inflated when deflated; None when it does not inflate), inflate_error.

Command line (for tests in other languages; one JSON object per line, the
protocol of http_peer.py)::

    python3 ingest_peer.py [--tls-dir DIR [--client-cert]] [--host H] [--port N]

prints {"port": N} (with the test PKI's file paths under --tls-dir) first, then answers on standard output each command read
on standard input: {"cmd": "script", "replies": [...]} -> {"ok": true};
{"cmd": "uploads"} -> {"uploads": [{..., "body_b64": inflated body,
"wire_len": N}]}; {"cmd": "records"} (raw http_peer records); {"cmd":
"connections"} -> {"connections": N}; {"cmd": "wait", "n": N, "timeout": S}
(until N uploads arrived) -> {"ok": true}; {"cmd": "clear"}. End of input
stops it.
"""

import base64
import sys
import zlib

from http_peer import HttpPeer, serve_commands


def accept(status=200):
    return {"status": status}


def unavailable(retry_after=None, status=503, body=""):
    r = {"status": status, "body": body}
    if retry_after is not None:
        r["retry_after"] = retry_after
    return r


def reject(status=400, body="rejected"):
    return {"status": status, "body": body, "headers": [["Content-Type", "text/plain"]]}


def drop():
    return {"drop": True}


def _prepare(reply):
    r = dict(reply)
    if "retry_after" in r:
        r["headers"] = list(r.get("headers", [])) + [["Retry-After", str(r.pop("retry_after"))]]
    return r


class Upload:
    """One POST of the agent, taken apart."""

    def __init__(self, record):
        self.record = record
        self.conn = record.get("conn")
        self.client_cn = record.get("client_cn")
        self.method = record.get("method")
        self.host = record.get("host")
        self.headers = record.get("headers", [])
        target = record.get("path") or ""
        if "?" in target:
            self.path, self.query = target.split("?", 1)
        else:
            self.path, self.query = target, None
        self.uri_ref = self.account = self.data_type = None
        head, sep, tail = self.path.rpartition("/data/")
        if sep and "/" not in tail and "/" in head:
            self.uri_ref, self.account = head.rsplit("/", 1)
            self.data_type = tail
        self.wire_body = base64.b64decode(record.get("body_b64", ""))
        self.content_type = self.header("Content-Type")
        self.content_encoding = self.header("Content-Encoding")
        self.inflate_error = None
        if self.content_encoding is not None and self.content_encoding.lower() == "deflate":
            try:
                d = zlib.decompressobj()
                self.body = d.decompress(self.wire_body) + d.flush()
                if not d.eof or d.unused_data:
                    raise zlib.error("not exactly one complete zlib stream")
            except zlib.error as e:
                self.body = None
                self.inflate_error = str(e)
        else:
            self.body = self.wire_body

    def header(self, name, default=None):
        for k, v in self.headers:
            if k.lower() == name.lower():
                return v
        return default

    def header_all(self, name):
        return [v for k, v in self.headers if k.lower() == name.lower()]

    def as_dict(self):
        return {"conn": self.conn, "client_cn": self.client_cn, "method": self.method, "path": self.path, "query": self.query,
                "uri_ref": self.uri_ref, "account": self.account, "type": self.data_type,
                "host": self.host, "headers": self.headers,
                "content_type": self.content_type, "content_encoding": self.content_encoding,
                "body_b64": base64.b64encode(self.body).decode() if self.body is not None else None,
                "wire_len": len(self.wire_body), "inflate_error": self.inflate_error,
                "time": self.record.get("time")}


class IngestPeer(HttpPeer):
    """An ingestion endpoint. ``tls``: a server-side ssl.SSLContext or None.
    Counting connections, clearing and stopping are those of the HTTP server
    underneath."""

    def _take_reply(self, path, rec=None):
        # An empty script accepts.
        with self._lock:
            empty = not self._replies
        return accept() if empty else super()._take_reply(path, rec)

    def script(self, *replies):
        """Appends replies (dicts, or lists of dicts); they are used in order."""
        flat = []
        for r in replies:
            flat.extend(r if isinstance(r, list) else [r])
        super().script([_prepare(r) for r in flat])

    def always(self, reply):
        """Answers every request not taken by the script with ``reply``."""
        super().script(dict(_prepare(reply), repeat=True))

    def uploads(self):
        return [Upload(r) for r in self.records]

    def wait_uploads(self, n, timeout=60.0):
        return [Upload(r) for r in self.wait_records(n, timeout)]


def main(argv):
    import argparse
    ap = argparse.ArgumentParser(description="Ingestion endpoint test peer (commands on stdin)")
    ap.add_argument("--tls-dir", help="make a test PKI there and serve HTTPS")
    ap.add_argument("--client-cert", action="store_true", help="require a client certificate")
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--port", type=int, default=0)
    args = ap.parse_args(argv)
    hello = {}
    ctx = None
    if args.tls_dir:
        from pki import make_pki
        pki = make_pki(args.tls_dir, server_names=("localhost", "127.0.0.1"))
        ctx = pki.server_context(require_client_cert=args.client_cert)
        hello.update(pki.as_dict())
    peer = IngestPeer(tls=ctx, host=args.host, port=args.port)
    hello["port"] = peer.port

    def wait(cmd):
        peer.wait_uploads(int(cmd.get("n", 1)), float(cmd.get("timeout", 10)))
        return {"ok": True}

    serve_commands(peer, hello, {
        "uploads": lambda cmd: {"uploads": [u.as_dict() for u in peer.uploads()]},
        "wait": wait,
    })


if __name__ == "__main__":
    main(sys.argv[1:])
