#!/usr/bin/python3
"""Test controller: the far end of the agent's control channel, on loopback.

Every POST from the agent carries one packet; the HTTP response carries the
controller's next packet. This controller answers each check-in ("kiv_hello",
"kiv_ready", "kiv_unregistered") and every following packet with the next item
of a script (requests and messages), and with "kiv_idle" when the script is
empty. It decodes everything it receives with its own codec (kivpacket) and
keeps a record of every exchange.

Library use (pytest)::

    from controller import Controller, Request, Message, Idle, Shutdown, Reply
    from pki import make_pki
    with Controller(idle_timeout=1) as ctl:              # HTTP on 127.0.0.1:<free port>
        ctl.script(Request("kiv_initialize"),
                   Request("kiv_register", reg_input, on_response=check),
                   Idle(0),                               # ends cycle 1
                   Shutdown())                            # answers the next check-in
        ... start the agent against ctl.port ...
        ex = ctl.wait_for_packet("response", "kiv_register", timeout=20)
        ex.packet.header.response.status, ex.body_message(), ex.log_records
    tls = make_pki(tmp).server_context(require_client_cert=True)
    Controller(tls=tls)                                   # HTTPS, client certificate checked

Script items: Request(name, body=None, sections=(), on_response=None),
Message(name, body=None, sections=(), instance_id=...), Idle(timeout),
Shutdown(), and Reply(...) for anything at the HTTP level: Reply.http(status),
Reply.drop(), Reply.raw_packet(data), Reply.empty(), Reply(item, delay=s,
encoding="deflate"). Bodies are generated messages or bytes. An item can be
given per URL path (``ctl.script(..., path="/svc/prod/agent/master")``); the
other agents share the default queue.

Program downloads: ``ctl.downloads`` is an http_peer.ReplyScript; a GET whose
path one of its replies matches (``ctl.downloads.script({"match": "/updates/",
"body_size": 4096})``, every reply field of http_peer) is answered with it on
the control channel's own port and TLS, and recorded in
``ctl.downloads.records`` (path, host, headers, tls_subject) instead of as an
exchange.

Callbacks decide replies at run time: ``ctl.on_packet = fn(exchange)`` is asked
first for every exchange (also one whose packet did not decode), then the
``on_response`` of the request being answered; either returns an item (or
Reply) or None to go on with the script. A callback that raises is answered
with HTTP 500 and its traceback kept in ``ctl.callback_errors``.

When the agent sends "kiv_coredump" right after its check-in it does not read
the answer to the check-in, so a scripted item sent there is put back at the
front of the queue. When the script is empty the answer is
Idle(ctl.idle_timeout); a packet that does not decode gets HTTP 400 (or
``bad_packet_reply``).

Each Exchange records: seq, time, client, tls_subject, request_line, method,
path, version, headers (list of pairs; ``header(name)``), wire_body (as
received), content_encoding, body_bytes (after inflating), packet (a
kivpacket.Packet: header, kind, name, body, sections), error (why the packet
did not decode), problems (what the agent got wrong: content type, Accept and
X-Proto-Version headers, prefix, missing fields, sizes and error fields of its
part, check-in bodies, sections, unexpected response), log_records, health, coredump, cycle,
answers (the Request item a response answers), item and reply (what was sent
back: status, headers, packet bytes, wire bytes).

Command line (prints every exchange)::

    python3 tests/peers/controller.py --port 8080 [--host 127.0.0.1]
        [--https (--pki-dir DIR | --ca F --cert F --key F)] [--no-client-cert]
        [--script FILE] [--idle-timeout S] [--response-encoding auto|deflate|identity|mirror]

Script file, one item per line (lines that start with '#' are comments)::

    request NAME [TYPE [TEXT]]      body: message TYPE from protobuf text TEXT
    request NAME hex:0a0b...        body as raw bytes
    message NAME [TYPE [TEXT]]      (also hex:)
    idle SECONDS
    shutdown
    http STATUS                     an HTTP status with no packet
    drop                            close the connection without answering
    raw HEX                         these bytes as the packet
"""

import argparse
import collections
import http.server
import os
import signal
import socket
import socketserver
import ssl
import sys
import threading
import time
import traceback

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kivpacket  # noqa: E402
import sinks  # noqa: E402
from kivpacket import PacketError  # noqa: E402
from http_peer import ReplyScript, no_delay, send_h1_reply  # noqa: E402

DEFAULT_INSTANCE_ID = "controller"


# ---------------------------------------------------------------------------
# Script items

class Item:
    """Something the controller sends as a packet."""

    def packet_bytes(self):
        raise NotImplementedError

    def describe(self):
        return repr(self)


class Request(Item):
    """A request; ``on_response(exchange)`` is called with the exchange that
    carries the agent's response and may return the next item."""

    def __init__(self, name, body=None, sections=(), on_response=None, size=kivpacket.AUTO):
        self.name = name
        self.body = body
        self.sections = list(sections)
        self.on_response = on_response
        self.size = size

    def packet_bytes(self):
        return kivpacket.build_request(self.name, self.body, self.sections, size=self.size)

    def describe(self):
        return "request %s" % self.name


class Message(Item):
    """A one-way message; the agent never answers it."""

    def __init__(self, name, body=None, sections=(), instance_id=DEFAULT_INSTANCE_ID,
                 size=kivpacket.AUTO):
        self.name = name
        self.body = body
        self.sections = list(sections)
        self.instance_id = instance_id
        self.size = size

    def packet_bytes(self):
        body = self.body() if callable(self.body) else self.body
        return kivpacket.build_message(self.name, body, self.instance_id, self.sections,
                                       size=self.size)

    def describe(self):
        return "message %s" % self.name


def idle_body(timeout):
    cls = kivpacket.message_class("kiv_control_proto.idle_message")
    if cls is None:
        raise RuntimeError("kiv_control_proto was not generated; cannot build kiv_idle")
    return cls(timeout=timeout)


class Idle(Message):
    """"kiv_idle" with a time-out in seconds: the agent ends its cycle."""

    def __init__(self, timeout, instance_id=DEFAULT_INSTANCE_ID):
        super().__init__("kiv_idle", lambda: idle_body(timeout), instance_id=instance_id)
        self.timeout = timeout

    def describe(self):
        return "message kiv_idle (timeout %d)" % self.timeout


class Shutdown(Message):
    """"kiv_shutdown": the agent ends its process."""

    def __init__(self, instance_id=DEFAULT_INSTANCE_ID):
        super().__init__("kiv_shutdown", instance_id=instance_id)


class Reply(Item):
    """What goes back at the HTTP level: an item's packet (or raw packet
    bytes) with status 200, or another status, an empty body, or no answer.

    ``encoding``: None = the controller's setting, "deflate" or "identity".
    ``delay``: seconds to wait before answering."""

    def __init__(self, item=None, status=200, headers=(), raw=None, body=None,
                 no_answer=False, delay=0.0, encoding=None):
        self.item = item
        self.status = status
        self.headers = list(headers)
        self.raw = raw
        self.body = body
        self.no_answer = no_answer
        self.delay = delay
        self.encoding = encoding

    @classmethod
    def http(cls, status, body=b"", headers=()):
        """An HTTP status without a packet."""
        return cls(status=status, body=body, headers=headers)

    @classmethod
    def drop(cls, delay=0.0):
        """Close the connection without answering."""
        return cls(no_answer=True, delay=delay)

    @classmethod
    def raw_packet(cls, data, **kw):
        """These bytes as the packet (ill-formed ones included)."""
        return cls(raw=bytes(data), **kw)

    @classmethod
    def empty(cls):
        """Status 200 with an empty body: no packet at all."""
        return cls(body=b"")

    def packet_bytes(self):
        if self.raw is not None:
            return self.raw
        if self.item is not None:
            return self.item.packet_bytes()
        return None

    def describe(self):
        if self.no_answer:
            return "no answer (connection closed)"
        if self.item is not None:
            return self.item.describe()
        if self.raw is not None:
            return "raw packet %d bytes" % len(self.raw)
        return "HTTP %d with %d body bytes" % (self.status, len(self.body or b""))


def as_reply(item):
    return item if isinstance(item, Reply) else Reply(item)


def parse_script_line(line):
    """One script-file line to an item (None for blank and comment lines)."""
    line = line.strip()
    if not line or line.startswith("#"):
        return None
    words = line.split(None, 1)
    verb = words[0]
    rest = words[1] if len(words) > 1 else ""
    if verb in ("request", "message"):
        parts = rest.split(None, 2)
        if not parts:
            raise ValueError("%s needs a name" % verb)
        name = parts[0]
        body = None
        if len(parts) > 1:
            if parts[1].startswith("hex:"):
                body = bytes.fromhex(parts[1][4:])
            else:
                cls = kivpacket.message_class(parts[1])
                if cls is None:
                    raise ValueError("unknown message type %s" % parts[1])
                from google.protobuf import text_format
                body = cls()
                text_format.Parse(parts[2] if len(parts) > 2 else "", body)
        return Request(name, body) if verb == "request" else Message(name, body)
    if verb == "idle":
        return Idle(int(rest))
    if verb == "shutdown":
        return Shutdown()
    if verb == "http":
        return Reply.http(int(rest))
    if verb == "drop":
        return Reply.drop()
    if verb == "raw":
        return Reply.raw_packet(bytes.fromhex("".join(rest.split())))
    raise ValueError("unknown script verb %r" % verb)


def load_script(path):
    items = []
    with open(path) as f:
        for no, line in enumerate(f, 1):
            try:
                it = parse_script_line(line)
            except Exception as e:
                raise ValueError("%s:%d: %s" % (path, no, e))
            if it is not None:
                items.append(it)
    return items


# ---------------------------------------------------------------------------
# Records

class SentReply:
    """What the controller answered."""

    def __init__(self):
        self.status = None
        self.headers = []
        self.packet_bytes = None     # the packet before any deflate
        self.wire_body = b""         # the HTTP body as sent
        self.encoding = None
        self.dropped = False
        self.description = ""

    @property
    def packet(self):
        if self.packet_bytes is None:
            return None
        try:
            return kivpacket.parse_packet(self.packet_bytes)
        except PacketError:
            return None


class Exchange:
    """One POST of the agent and the controller's answer."""

    def __init__(self, seq):
        self.seq = seq
        self.time = time.time()
        self.client = None
        self.tls_subject = None
        self.request_line = ""
        self.method = ""
        self.path = ""
        self.version = ""
        self.headers = []
        self.wire_body = b""
        self.content_encoding = None
        self.body_bytes = None
        self.packet = None
        self.error = None
        self.problems = []
        self.log_records = []
        self.health = None
        self.coredump = None
        self.cycle = 0
        self.answers = None
        self.item = None
        self.reply = SentReply()
        self.notes = []

    def header(self, name, default=None):
        n = name.lower()
        for k, v in self.headers:
            if k.lower() == n:
                return v
        return default

    @property
    def kind(self):
        return self.packet.kind if self.packet else None

    @property
    def name(self):
        return self.packet.name if self.packet else None

    def body_message(self, full_name=None, complete=True):
        return self.packet.body_message(full_name, complete)

    def section(self, name):
        return self.packet.section(name) if self.packet else None

    def describe(self):
        """Readable lines for the exchange."""
        enc = " deflate %d->%d bytes" % (len(self.wire_body), len(self.body_bytes or b"")) \
            if self.content_encoding else " %d bytes" % len(self.wire_body)
        who = " tls[%s]" % self.tls_subject if self.tls_subject else ""
        lines = ["#%d %s %s%s%s  (cycle %d)" % (self.seq, self.method, self.path, enc, who,
                                                self.cycle)]
        if self.packet is not None:
            desc = kivpacket.describe_packet(self.packet)
            lines.append("  <- " + desc[0])
            lines.extend(desc[1:])
            if self.coredump is not None:
                lines.append("     core dump: %d bytes in %d chunks" % (
                    len(self.coredump), len(self.packet.sections_named("kiv_coredump_chunk"))))
        if self.error:
            lines.append("  <- packet does not decode: %s" % self.error)
        for p in self.problems:
            lines.append("  !! %s" % p)
        for n in self.notes:
            lines.append("  .. %s" % n)
        r = self.reply
        if r.dropped:
            lines.append("  -> (connection closed without an answer)")
        else:
            pkt = r.packet
            desc = kivpacket.describe_packet(pkt) if pkt else [r.description]
            lines.append("  -> HTTP %s%s: %s" % (r.status, " deflate" if r.encoding else "",
                                                 desc[0]))
            lines.extend(desc[1:])
        return lines


class _RawRequest:
    """Stands for raw packet bytes sent in place of a scripted item: a request
    by its name when they decode as one; otherwise (name None) whatever the
    agent answers is accepted, since what it makes of a bad packet is what a
    test looks at."""

    def __init__(self, name):
        self.name = name
        self.on_response = None


def _outstanding(reply):
    """The request that the agent is expected to answer after ``reply``."""
    target = reply.item if isinstance(reply, Reply) else reply
    if isinstance(target, Request):
        return target
    if isinstance(reply, Reply) and reply.raw is not None:
        try:
            pkt = kivpacket.parse_packet(reply.raw)
        except PacketError:
            return _RawRequest(None)
        if pkt.kind == "request":
            return _RawRequest(pkt.name)
        return _RawRequest(None) if pkt.kind is None else None
    return None


class _AgentState:
    def __init__(self, path):
        self.path = path
        self.cycle = 0
        self.outstanding = None      # Request waiting for its response
        self.last_item = None        # scripted item of the last answer
        self.last_was_checkin = False


# ---------------------------------------------------------------------------
# HTTP server

class _Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    block_on_close = False

    def __init__(self, addr, handler, controller):
        if ":" in addr[0]:
            self.address_family = socket.AF_INET6
        self.controller = controller
        self.connections = set()
        self.conn_lock = threading.Lock()
        super().__init__(addr, handler)


class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def version_string(self):
        return "kiv-test-controller"

    def setup(self):
        ctl = self.server.controller
        self.tls_subject = None
        self.tls_failed = False
        with self.server.conn_lock:
            self.server.connections.add(self.request)
        # A reply's head and body are two writes.
        no_delay(self.request)
        if ctl.tls is not None:
            raw = self.request
            try:
                raw.settimeout(10)
                self.request = ctl.tls.wrap_socket(raw, server_side=True)
                self.request.settimeout(None)
                cert = self.request.getpeercert()
                if cert:
                    self.tls_subject = ",".join("%s=%s" % kv for rdn in cert.get("subject", ())
                                                for kv in rdn)
                with self.server.conn_lock:
                    self.server.connections.discard(raw)
                    self.server.connections.add(self.request)
            except (ssl.SSLError, OSError) as e:
                self.tls_failed = True
                ctl._tls_failure(self.client_address, e)
                self.request = raw
        super().setup()

    def handle(self):
        if self.tls_failed:
            return
        super().handle()

    def finish(self):
        try:
            super().finish()
        except OSError:
            pass
        with self.server.conn_lock:
            self.server.connections.discard(self.request)

    def log_message(self, fmt, *args):
        pass

    def _read_body(self):
        te = (self.headers.get("Transfer-Encoding") or "").lower()
        if "chunked" in te:
            out = []
            while True:
                size_line = self.rfile.readline(1024)
                if not size_line:
                    raise OSError("connection closed inside a chunked body")
                size = int(size_line.split(b";")[0].strip(), 16)
                if size == 0:
                    while self.rfile.readline(65537) not in (b"\r\n", b"\n", b""):
                        pass
                    return b"".join(out)
                out.append(self.rfile.read(size))
                self.rfile.readline(3)
        length = self.headers.get("Content-Length")
        if length is None:
            return None
        n = int(length)
        data = self.rfile.read(n)
        if len(data) != n:
            raise OSError("body cut short: %d of %d bytes" % (len(data), n))
        return data

    def _serve_download(self):
        """A GET that the download script answers (see Controller.downloads)."""
        ctl = self.server.controller
        rec = {"conn": id(self.request), "method": self.command, "path": self.path,
               "version": self.request_version, "request_line": self.requestline,
               "host": self.headers.get("Host"), "headers": [list(h) for h in self.headers.items()],
               "tls_subject": self.tls_subject, "client": "%s:%d" % self.client_address[:2]}
        ctl.downloads._record(rec)
        reply = ctl.downloads._take_reply(self.path)
        keep = self.request_version == "HTTP/1.1" and \
            (self.headers.get("Connection") or "").lower() != "close"
        try:
            keep, _ = send_h1_reply(self.request, reply, keep, meter=ctl.downloads)
        except OSError:
            keep = False
        self.close_connection = not keep

    def _serve_provisioning(self):
        """A provisioning POST to the controller's host (a reprovisioning
        master) when no callback plays the provisioning service: recorded
        beside the downloads and answered from their script, 404 when nothing
        is scripted; the control channel is not involved."""
        ctl = self.server.controller
        try:
            body = self._read_body()
        except OSError:
            body = None
        rec = {"conn": id(self.request), "method": self.command, "path": self.path,
               "version": self.request_version, "request_line": self.requestline,
               "host": self.headers.get("Host"), "headers": [list(h) for h in self.headers.items()],
               "tls_subject": self.tls_subject, "client": "%s:%d" % self.client_address[:2],
               "body": body}
        ctl.downloads._record(rec)
        reply = ctl.downloads._take_reply(self.path)
        try:
            send_h1_reply(self.request, reply, False)
        except OSError:
            pass
        self.close_connection = True

    def _serve(self):
        ctl = self.server.controller
        if self.command == "GET" and ctl.downloads.has_reply(self.path):
            self._serve_download()
            return
        if self.command == "POST" and self.path.startswith("/tovan/") and ctl.on_packet is None:
            self._serve_provisioning()
            return
        ex = ctl._new_exchange()
        ex.client = "%s:%d" % self.client_address[:2]
        ex.tls_subject = self.tls_subject
        ex.request_line = self.requestline
        ex.method = self.command
        ex.path = self.path
        ex.version = self.request_version
        ex.headers = list(self.headers.items())
        try:
            body = self._read_body()
        except (OSError, ValueError) as e:
            ex.error = "request body unreadable: %s" % e
            ex.reply.dropped = True
            self.close_connection = True
            ctl._finish(ex)
            return
        if body is None:
            ex.error = "no Content-Length and not chunked"
            reply = Reply.http(411)
        else:
            ex.wire_body = body
            reply = ctl._handle(ex)
        self._send(ex, reply)

    def _send(self, ex, reply):
        """Fills the record of the answer, publishes the exchange, then
        answers: whoever reads the records after the answer arrived finds
        this exchange complete."""
        ctl = self.server.controller
        r = ex.reply
        r.description = reply.describe()
        if reply.delay:
            time.sleep(reply.delay)
        if reply.no_answer:
            r.dropped = True
            self.close_connection = True
            ctl._finish(ex)
            try:
                self.request.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            return
        try:
            pkt = reply.packet_bytes()
        except Exception as e:  # a scripted body that cannot be built
            ex.problems.append("controller could not build its reply: %s" % e)
            pkt, reply = None, Reply.http(500)
        # Keys, tokens and passwords handed to the agent must reach no log.
        item = reply.item if isinstance(reply, Reply) else reply
        if getattr(item, "body", None) is not None and not callable(item.body):
            sinks.register_message(item.body)
        body = pkt if pkt is not None else (reply.body or b"")
        r.packet_bytes = pkt
        encoding = reply.encoding or ctl._reply_encoding(ex)
        if pkt is not None and encoding == "deflate":
            body = kivpacket.deflate(body, ctl.response_level)
            r.encoding = "deflate"
        r.status = reply.status
        r.wire_body = body
        headers = []
        if pkt is not None:
            headers.append(("Content-Type", kivpacket.CONTENT_TYPE))
        if r.encoding:
            headers.append(("Content-Encoding", r.encoding))
        headers.extend(reply.headers)
        headers.append(("Content-Length", str(len(body))))
        r.headers = headers
        ctl._finish(ex)
        try:
            self.send_response(reply.status)
            for k, v in headers:
                self.send_header(k, v)
            self.end_headers()
            self.wfile.write(body)
            self.wfile.flush()
        except OSError as e:
            ex.notes.append("answer not delivered: %s" % e)
            self.close_connection = True

    do_POST = _serve
    do_GET = _serve
    do_PUT = _serve
    do_DELETE = _serve


# ---------------------------------------------------------------------------
# The controller

class Controller:
    """A scripted controller on loopback. ``tls``: None for HTTP, or a
    server-side ssl.SSLContext (pki.server_context(...)); ``output``: a
    stream that gets every exchange in readable form (None: silent)."""

    def __init__(self, host="127.0.0.1", port=0, tls=None, idle_timeout=300,
                 instance_id=DEFAULT_INSTANCE_ID, response_encoding="auto", response_level=6,
                 output=None, bad_packet_reply=None):
        self.host = host
        self.requested_port = port
        self.tls = tls
        self.idle_timeout = idle_timeout
        self.instance_id = instance_id
        self.response_encoding = response_encoding
        self.response_level = response_level
        self.output = output
        self.bad_packet_reply = bad_packet_reply
        self.on_packet = None
        # GETs that a scripted reply of http_peer's kind matches (program
        # downloads from the controller's update area) are answered from here
        # and recorded there, not as exchanges.
        self.downloads = ReplyScript()
        self.exchanges = []
        self.tls_failures = []
        self.callback_errors = []
        self._queues = collections.defaultdict(collections.deque)
        self._agents = {}
        self._lock = threading.RLock()
        self._cond = threading.Condition(self._lock)
        self._seq = 0
        self._server = None
        self._thread = None

    # -- life cycle
    def start(self):
        self._server = _Server((self.host, self.requested_port), _Handler, self)
        self._thread = threading.Thread(target=self._server.serve_forever,
                                        kwargs={"poll_interval": 0.1},
                                        name="kiv-test-controller", daemon=True)
        self._thread.start()
        return self

    def stop(self):
        if self._server is None:
            return
        self._server.shutdown()
        with self._server.conn_lock:
            conns = list(self._server.connections)
        for c in conns:
            try:
                c.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        self._server.server_close()
        self._thread.join(5)
        self._server = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    @property
    def port(self):
        return self._server.server_address[1]

    @property
    def url(self):
        host = "[%s]" % self.host if ":" in self.host else self.host
        return "%s://%s:%d" % ("https" if self.tls else "http", host, self.port)

    # -- script
    def script(self, *items, path=None):
        """Appends items to the queue of ``path`` (None: the shared queue)."""
        with self._lock:
            self._queues[path].extend(items)

    def script_front(self, *items, path=None):
        with self._lock:
            self._queues[path].extendleft(reversed(items))

    def pending(self, path=None):
        with self._lock:
            return list(self._queues[path])

    def clear_script(self):
        with self._lock:
            self._queues.clear()

    # -- records
    def records(self):
        with self._lock:
            return list(self.exchanges)

    def packets(self, kind=None, name=None, path=None):
        """Exchanges whose packet matches."""
        return [e for e in self.records() if e.packet is not None
                and (kind is None or e.packet.kind == kind)
                and (name is None or e.packet.name == name)
                and (path is None or e.path == path)]

    def log_records(self, path=None):
        """Every log record received, in order."""
        return [r for e in self.records() if path is None or e.path == path
                for r in e.log_records]

    def wait_for(self, predicate, timeout=60.0):
        """Waits until ``predicate(exchanges)`` is true; returns its value.
        Raises TimeoutError."""
        end = time.monotonic() + timeout
        with self._cond:
            while True:
                v = predicate(list(self.exchanges))
                if v:
                    return v
                left = end - time.monotonic()
                if left <= 0:
                    raise TimeoutError("controller: condition not met within %.1f s; "
                                       "%d exchanges" % (timeout, len(self.exchanges)))
                self._cond.wait(left)

    def wait_for_packet(self, kind=None, name=None, timeout=60.0, after=0, path=None):
        """The first exchange with seq > ``after`` whose packet matches."""
        def find(exs):
            for e in exs:
                if e.seq > after and e.packet is not None \
                        and (kind is None or e.packet.kind == kind) \
                        and (name is None or e.packet.name == name) \
                        and (path is None or e.path == path):
                    return e
            return None
        return self.wait_for(find, timeout)

    def wait_exchanges(self, count, timeout=60.0):
        return self.wait_for(lambda exs: exs if len(exs) >= count else None, timeout)

    # -- internals (called from the handler threads)
    def _new_exchange(self):
        with self._lock:
            self._seq += 1
            return Exchange(self._seq)

    def _tls_failure(self, client, err):
        with self._cond:
            self.tls_failures.append((client, str(err)))
            self._cond.notify_all()
        self._print(["TLS handshake with %s:%d failed: %s" % (client[0], client[1], err)])

    def _reply_encoding(self, ex):
        mode = self.response_encoding
        if mode == "deflate":
            return "deflate"
        if mode == "auto":
            accept = (ex.header("Accept-Encoding") or "").lower()
            return "deflate" if "deflate" in [a.split(";")[0].strip()
                                              for a in accept.split(",")] else None
        if mode == "mirror":
            return "deflate" if ex.content_encoding else None
        return None

    def _decode(self, ex):
        """Content encoding, envelope, sections, log records."""
        if ex.method != "POST":
            ex.problems.append("method %s, not POST" % ex.method)
        ctype = ex.header("Content-Type")
        if ctype != kivpacket.CONTENT_TYPE:
            ex.problems.append("Content-Type %r" % ctype)
        for name, want in (("Accept", kivpacket.CONTENT_TYPE), ("X-Proto-Version", "1.0")):
            got = ex.header(name)
            if got != want:
                ex.problems.append("%s %r" % (name, got))
        enc = (ex.header("Content-Encoding") or "").strip().lower()
        data = ex.wire_body
        if enc:
            ex.content_encoding = enc
            if enc != "deflate":
                ex.error = "unsupported Content-Encoding %r" % enc
                return
            try:
                data = kivpacket.inflate(data)
            except PacketError as e:
                ex.error = str(e)
                return
        ex.body_bytes = data
        try:
            ex.packet = kivpacket.parse_packet(data)
        except PacketError as e:
            ex.error = str(e)
            ex.packet = None
            return
        pkt = ex.packet
        # The uploaded log ring is one of the programs' log sinks.
        sinks.append("ring", "controller-%d" % self.port, pkt.log_bytes())
        if pkt.missing_fields:
            ex.problems.append("header lacks required fields: %s" % ", ".join(pkt.missing_fields))
        if len(pkt.parts) != 1:
            ex.problems.append("header holds %s" % (" and ".join(pkt.parts) or "no part"))
        if pkt.kind == "request":
            ex.problems.append("the agent sent a request")
        try:
            ex.log_records = pkt.log_records()
        except PacketError as e:
            ex.problems.append("kiv_logs: %s" % e)
        hs = pkt.section("kiv_health_update")
        if hs is not None and kivpacket.message_class("kiv_health.status_update"):
            try:
                ex.health = hs.message()
            except PacketError as e:
                ex.problems.append("kiv_health_update: %s" % e)
        chunks = pkt.sections_named("kiv_coredump_chunk")
        if chunks:
            ex.coredump = b"".join(s.data for s in chunks)
        t = pkt.body_type()
        if t and kivpacket.message_class(t):
            try:
                pkt.body_message()
            except PacketError as e:
                ex.problems.append("body: %s" % e)
        ex.problems.extend(kivpacket.agent_packet_problems(
            pkt, deflated=ex.content_encoding == "deflate"))

    def _handle(self, ex):
        """Decodes the packet and picks the answer."""
        self._decode(ex)
        with self._lock:
            agent = self._agents.get(ex.path)
            if agent is None:
                agent = self._agents[ex.path] = _AgentState(ex.path)
            pkt = ex.packet
            reply = None
            if pkt is not None:
                reply = self._track(agent, ex, pkt)
            ex.cycle = agent.cycle
            if self.on_packet is not None:
                r = self._call(self.on_packet, ex)
                if r is not None:
                    reply = r
            if reply is None and pkt is None:
                reply = self.bad_packet_reply or Reply.http(400)
            from_script = False
            if reply is None:
                q = self._queues[ex.path] if self._queues.get(ex.path) else self._queues[None]
                if q:
                    reply = q.popleft()
                    from_script = True
                else:
                    reply = Idle(self.idle_timeout, instance_id=self.instance_id)
            ex.item = reply
            agent.outstanding = _outstanding(reply)
            agent.last_item = reply if from_script else None
            agent.last_was_checkin = pkt is not None and pkt.kind == "message" \
                and pkt.name in kivpacket.CHECKIN_MESSAGES
            return as_reply(reply)

    def _track(self, agent, ex, pkt):
        """Cycle count, pairing of responses with requests, and the core-dump
        case: after a core dump the agent does not read the answer to its
        check-in, so a scripted item sent there is put back."""
        if pkt.kind == "message" and pkt.name in kivpacket.CHECKIN_MESSAGES:
            agent.cycle += 1
            if agent.outstanding is not None and agent.outstanding.name is not None:
                ex.notes.append("request %s was never answered" % agent.outstanding.name)
        elif pkt.kind == "message" and pkt.name == "kiv_coredump" and agent.last_was_checkin:
            if agent.last_item is not None:
                self._queues[agent.path if self._queues.get(agent.path) else None] \
                    .appendleft(agent.last_item)
                ex.notes.append("answer to the check-in went unread; %s put back"
                                % agent.last_item.describe())
            # the agent never read that answer, so nothing waits for a response
            agent.outstanding = None
        if pkt.kind == "response":
            req = agent.outstanding
            if req is not None and req.name in (None, pkt.name):
                ex.answers = req
                if req.on_response is not None:
                    return self._call(req.on_response, ex)
            elif req is not None:
                ex.problems.append("response to %s while %s was asked" % (pkt.name, req.name))
            else:
                ex.problems.append("response to %s, which was not asked" % pkt.name)
        elif agent.outstanding is not None and agent.outstanding.name is not None and not (
                pkt.kind == "message" and pkt.name in kivpacket.CHECKIN_MESSAGES):
            ex.problems.append("%s %s while %s waits for its response"
                               % (pkt.kind, pkt.name, agent.outstanding.name))
        return None

    def _call(self, callback, ex):
        """A test's callback; its failure is kept (``callback_errors``) and
        answered with HTTP 500 instead of killing the connection unrecorded."""
        try:
            return callback(ex)
        except Exception:
            text = traceback.format_exc()
            self.callback_errors.append(text)
            ex.problems.append("controller callback failed: %s" % text.strip().splitlines()[-1])
            return Reply.http(500)

    def _finish(self, ex):
        with self._cond:
            self.exchanges.append(ex)
            self._cond.notify_all()
        self._print(ex.describe())

    def _print(self, lines):
        if self.output is None:
            return
        try:
            self.output.write("\n".join(lines) + "\n")
            self.output.flush()
        except (OSError, ValueError):
            pass


# ---------------------------------------------------------------------------
# Command line

def no_problems(ctl):
    """Asserts that the controller found no fault in what the agent sent and
    that none of its callbacks failed."""
    problems = [(e.seq, p) for e in ctl.records() for p in e.problems]
    assert problems == [], problems
    assert ctl.callback_errors == []


def _tls_from_args(args):
    if not args.https:
        return None
    if args.pki_dir:
        import pki
        names = ["localhost", "127.0.0.1"] + list(args.name or [])
        p = pki.make_pki(args.pki_dir, server_names=names, client_cn=args.client_cn)
        print("test PKI in %s: CA %s, client %s / %s" % (p.directory, p.ca_crt, p.client_crt,
                                                          p.client_key))
        return p.server_context(require_client_cert=not args.no_client_cert)
    if not (args.ca and args.cert and args.key):
        raise SystemExit("--https needs --pki-dir DIR, or --ca, --cert and --key")
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(args.cert, args.key)
    if not args.no_client_cert:
        ctx.verify_mode = ssl.CERT_REQUIRED
        ctx.load_verify_locations(args.ca)
    return ctx


def main(argv=None):
    ap = argparse.ArgumentParser(description="Test controller for the agent's control channel")
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--port", type=int, required=True, help="0 picks a free port")
    ap.add_argument("--https", action="store_true")
    ap.add_argument("--pki-dir", help="make a fresh test PKI here (with --https)")
    ap.add_argument("--name", action="append",
                    help="extra server name for --pki-dir (the agent checks its built-in "
                         "controller host, the CMake value KIV_CONTROLLER_HOST)")
    ap.add_argument("--client-cn", default="test-host")
    ap.add_argument("--ca", help="CA that client certificates must chain to")
    ap.add_argument("--cert", help="server certificate")
    ap.add_argument("--key", help="server key")
    ap.add_argument("--no-client-cert", action="store_true",
                    help="do not ask for a client certificate")
    ap.add_argument("--script", help="file of items to answer with, one per line")
    ap.add_argument("--idle-timeout", type=int, default=10,
                    help="kiv_idle time-out once the script is done (default 10)")
    ap.add_argument("--instance-id", default=DEFAULT_INSTANCE_ID)
    ap.add_argument("--response-encoding", default="auto",
                    choices=("auto", "deflate", "identity", "mirror"))
    ap.add_argument("--pyproto", help="directory of the generated Python classes")
    args = ap.parse_args(argv)
    if args.pyproto:
        sys.path.insert(0, args.pyproto)
    try:
        kivpacket.pb()
    except ImportError as e:
        raise SystemExit(str(e))
    ctl = Controller(host=args.host, port=args.port, tls=_tls_from_args(args),
                     idle_timeout=args.idle_timeout, instance_id=args.instance_id,
                     response_encoding=args.response_encoding, output=sys.stdout)
    if args.script:
        ctl.script(*load_script(args.script))
    stop = threading.Event()
    for s in (signal.SIGINT, signal.SIGTERM):
        signal.signal(s, lambda *_: stop.set())
    ctl.start()
    print("controller listening on %s (script: %d items, then kiv_idle %d s)"
          % (ctl.url, len(ctl.pending()), args.idle_timeout), flush=True)
    stop.wait()
    ctl.stop()
    print("controller stopped after %d exchanges" % len(ctl.records()), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
