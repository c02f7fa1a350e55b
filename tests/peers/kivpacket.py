"""Packet codec of the control channel, for the test controller.

Written on its own (it shares no code with the agent's envelope code), so that a
fault in one cannot hide the same fault in the other.

Packet layout (every length unsigned 32-bit big-endian)::

    0x01 0x00 | N | header (N bytes, kiv_proto.header) | body (B bytes) | sections...

B is the ``size`` of the header's request, response or message part (absent =
0). Each section is::

    L | section_header (L bytes: name, size = S) | S data bytes

The HTTP body is the packet itself, or the packet as one zlib-format deflate
stream when the POST says ``Content-Encoding: deflate``.

A "kiv_logs" section holds raw records of the agent's embedded log ring; the
sections of one packet are joined before decoding, since a record may continue
in the next section. A record is::

    total length (8 + padded text) | time (seconds, 32 bit) | text, 1..4 NULs

Python API (all sizes are Python integers, so nothing here can overflow)::

    raw = build_request("kiv_config", body_msg)
    raw = build_message("kiv_idle", idle_msg, instance_id="controller")
    raw = build_response("kiv_initialize", instance_id="master")
    raw = build_packet(header_msg_or_bytes, body, sections=[("kiv_logs", b"...")])
    pkt = parse_packet(raw)            # Packet, or PacketError
    pkt.kind, pkt.name, pkt.part, pkt.body, pkt.sections, pkt.log_records()
    agent_packet_problems(pkt, deflated)   # what the agent wrote wrong
    deflate(raw, 6), inflate(wire)
    decode_log_records(data), encode_log_record(text, time)
    message_class("kiv_control_proto.idle_message")
"""

import glob
import importlib
import os
import re
import struct
import sys
import time
import zlib
from dataclasses import dataclass, field
from typing import List, Optional

PREFIX = b"\x01\x00"
CONTENT_TYPE = "application/x-kiv-proto"

STATUS_OK = 200
STATUS_ERROR = 500
STATUS_PROTOCOL_ERROR = 1000

ERROR_BAD_REQUEST = 400
ERROR_NOT_FOUND = 404

CHECKIN_MESSAGES = ("kiv_hello", "kiv_ready", "kiv_unregistered")

# Bodies whose type the protocol fixes; others are left as bytes.
MESSAGE_BODY_TYPES = {
    "kiv_hello": "kiv_control_proto.checkin_message",
    "kiv_ready": "kiv_control_proto.checkin_message",
    "kiv_coredump": "kiv_control_proto.checkin_message",
    "kiv_idle": "kiv_control_proto.idle_message",
}
REQUEST_BODY_TYPES = {
    "kiv_config": "kiv_control_proto.config_input",
    "kiv_register": "kiv_control_proto.register_input",
    "kiv_transport_config": "kiv_control_proto.transport_config_input",
    "update_agent": "updater_proto.update_agent_input",
    "install_component": "updater_proto.install_component_input",
    # the process master's requests
    "master_config": "master_proto.config_input",
    "restart": "master_proto.restart_client_input",
    "restart_clients_of_type": "master_proto.restart_clients_of_type_input",
    "reprovision": "master_proto.reprovision_input",
    "rollback": "master_proto.rollback_input",
    "execute": "master_proto.execute_input",
}
# (request name, status) -> type of the response body
RESPONSE_BODY_TYPES = {
    ("kiv_get_host_metadata", STATUS_OK): "kiv_control_proto.get_host_metadata_output",
    ("kiv_get_host_metadata", STATUS_ERROR): "kiv_control_proto.get_host_metadata_error",
    ("kiv_register", STATUS_ERROR): "kiv_control_proto.register_error",
    ("kiv_transport_config", STATUS_ERROR): "kiv_control_proto.transport_config_error",
    ("update_agent", STATUS_ERROR): "updater_proto.error_details",
    ("install_component", STATUS_ERROR): "updater_proto.error_details",
    ("master_config", STATUS_ERROR): "master_proto.config_error_details",
    ("execute", STATUS_OK): "master_proto.execute_output",
}
for _name in ("restart", "restart_all", "reprovision", "start_updater", "restart_clients_of_type",
              "master_update", "rollback"):
    RESPONSE_BODY_TYPES[(_name, STATUS_ERROR)] = "master_proto.error_details"
SECTION_TYPES = {
    "kiv_health_update": "kiv_health.status_update",
    "host_metadata": "host_metadata.metadata",
}

# A log record is at most this long (1015 text bytes and one NUL).
LOG_RECORD_MAX = 1024

# What the agent's check-in bodies always carry.
KIV_VERSION = "2.24.1"
PLATFORM = "Linux-i386-libc6_2.7"

# The only sections the agent writes.
AGENT_SECTIONS = ("kiv_logs", "kiv_health_update", "host_metadata", "deployment_json",
                  "kiv_coredump_chunk")
COREDUMP_CHUNK_MAX = 4096
HEALTH_ITEMS_MAX = 100
HEALTH_DETAILS_MAX = 1023
# Protocol error codes the agent produces.
AGENT_ERROR_CODES = (ERROR_BAD_REQUEST, ERROR_NOT_FOUND)
# At most this many sections of a name in one packet (the log ring hands out
# at most two pieces).
SECTION_MAX_COUNT = {"kiv_logs": 2, "kiv_health_update": 1, "host_metadata": 1,
                     "deployment_json": 1}
# Messages that may carry a section (others may carry it in any packet).
SECTION_MESSAGES = {"host_metadata": ("kiv_hello", "kiv_ready", "kiv_unregistered"),
                    "deployment_json": ("kiv_unregistered",),
                    "kiv_coredump_chunk": ("kiv_coredump",)}
# Library requests whose 200 answer has no body.
EMPTY_OK_RESPONSES = ("kiv_initialize", "kiv_config", "kiv_register", "kiv_transport_config")


class PacketError(ValueError):
    """A packet, section, deflate stream or log record that does not decode.
    ``packet`` holds what was decoded before the fault, when anything was."""

    def __init__(self, text, packet=None):
        super().__init__(text)
        self.packet = packet


# ---------------------------------------------------------------------------
# Generated message classes

_modules_by_package = None


def _find_gen_dirs():
    dirs = [p for p in sys.path if p and os.path.isdir(os.path.join(p, "kiv_proto"))]
    env = os.environ.get("KIV_PYPROTO_DIR")
    if not dirs and env and os.path.isdir(os.path.join(env, "kiv_proto")):
        sys.path.append(env)
        dirs = [env]
    return dirs


def _load_modules():
    """Imports every generated "<name>/piqi_pb2.py" found on the path and maps
    each schema package to its module (package and file names may differ:
    package kiv_dict lives in "dict.piqi.proto")."""
    global _modules_by_package
    if _modules_by_package is not None:
        return _modules_by_package
    found = {}
    for d in _find_gen_dirs():
        for path in sorted(glob.glob(os.path.join(d, "*", "piqi_pb2.py"))):
            modname = os.path.basename(os.path.dirname(path)) + ".piqi_pb2"
            try:
                mod = importlib.import_module(modname)
            except Exception:  # a schema being rewritten while we run
                continue
            found.setdefault(mod.DESCRIPTOR.package, mod)
    if "kiv_proto" not in found:
        raise ImportError("generated kiv_proto classes not found: put build/<dir>/gen/python "
                          "on PYTHONPATH or set KIV_PYPROTO_DIR")
    _modules_by_package = found
    return found


def pb():
    """The generated module of package kiv_proto (header, request, ...)."""
    return _load_modules()["kiv_proto"]


def message_class(full_name):
    """Class of a top-level generated message, "package.message"; None when
    that schema was not generated."""
    package, _, name = full_name.rpartition(".")
    mod = _load_modules().get(package)
    return getattr(mod, name, None) if mod else None


def parse_message(full_name_or_class, data, complete=True):
    """Parses ``data`` into a new message; with ``complete`` every required
    field must be present. Raises PacketError."""
    cls = full_name_or_class
    if isinstance(cls, str):
        cls = message_class(cls)
        if cls is None:
            raise PacketError("no generated class for %s" % full_name_or_class)
    msg = cls()
    try:
        msg.ParseFromString(bytes(data))
    except Exception as e:
        raise PacketError("%s does not parse: %s" % (cls.DESCRIPTOR.full_name, e))
    if complete and not msg.IsInitialized():
        raise PacketError("%s lacks required fields: %s" % (
            cls.DESCRIPTOR.full_name, ", ".join(msg.FindInitializationErrors())))
    return msg


def serialize(body):
    """Bytes of a body: bytes as they are, a message serialised without the
    required-field check (so that ill-formed test input can be sent)."""
    if body is None:
        return b""
    if isinstance(body, (bytes, bytearray, memoryview)):
        return bytes(body)
    return body.SerializePartialToString()


def short_text(msg, limit=400):
    """One-line text form of a message, cut to ``limit`` characters."""
    from google.protobuf import text_format
    text = text_format.MessageToString(msg, as_one_line=True)
    return text if len(text) <= limit else text[:limit - 3] + "..."


# ---------------------------------------------------------------------------
# Building

def _u32(n):
    if not 0 <= n <= 0xFFFFFFFF:
        raise ValueError("length %d does not fit 32 bits" % n)
    return struct.pack(">I", n)


def build_section(name, data, size=None, header_length=None):
    """One section: its header length, header {name, size} and data.
    ``size`` and ``header_length`` override the true values (to build faulty
    sections)."""
    data = serialize(data)
    sh = pb().section_header()
    sh.name = name
    sh.size = len(data) if size is None else size
    hb = sh.SerializePartialToString()
    return _u32(len(hb) if header_length is None else header_length) + hb + data


def _section_bytes(sections):
    out = []
    for s in sections:
        if isinstance(s, (bytes, bytearray)):
            out.append(bytes(s))
        elif isinstance(s, Section):
            out.append(build_section(s.name, s.data))
        else:
            name, data = s
            out.append(build_section(name, data))
    return b"".join(out)


def build_packet(header, body=None, sections=(), prefix=PREFIX, header_length=None):
    """A packet from a kiv_proto.header (or its serialised bytes), a body
    (message or bytes) and sections ((name, data) pairs, Section objects or
    prebuilt bytes). ``header_length`` overrides N; ``prefix`` the first two
    bytes."""
    hb = serialize(header)
    n = len(hb) if header_length is None else header_length
    return bytes(prefix) + _u32(n) + hb + serialize(body) + _section_bytes(sections)


def request_header(name, size=None):
    h = pb().header()
    h.request.name = name
    if size is not None:
        h.request.size = size
    return h


def message_header(name, size=0, instance_id="controller"):
    h = pb().header()
    h.message.name = name
    if size is not None:
        h.message.size = size
    if instance_id is not None:
        h.message.instance_id = instance_id
    else:
        h.message.SetInParent()
    return h


def response_header(request_name, status=STATUS_OK, size=None, instance_id=None,
                    error_code=None, error_details=None):
    h = pb().header()
    r = h.response
    r.status = status
    if size is not None:
        r.size = size
    if error_code is not None:
        r.protocol_error_code = error_code
    if error_details is not None:
        r.protocol_error_details = error_details
    if instance_id:
        r.instance_id = instance_id
    r.request_name = request_name
    return h


AUTO = object()


def build_request(name, body=None, sections=(), size=AUTO):
    """A request packet. ``size`` defaults to the body length, left out when
    there is no body (absent means no body)."""
    b = serialize(body)
    if size is AUTO:
        size = len(b) if b else None
    return build_packet(request_header(name, size), b, sections)


def build_message(name, body=None, instance_id="controller", sections=(), size=AUTO):
    """A message packet; ``size`` defaults to the body length (0 without
    body); ``instance_id`` None leaves it out."""
    b = serialize(body)
    if size is AUTO:
        size = len(b)
    return build_packet(message_header(name, size, instance_id), b, sections)


def build_response(request_name, status=STATUS_OK, body=None, instance_id=None,
                   error_code=None, error_details=None, sections=(), size=AUTO):
    """A response packet as the agent writes it: ``size`` set (0 without body)
    for status 200 and 500, absent with a protocol error; ``instance_id`` left
    out when empty."""
    b = serialize(body)
    if size is AUTO:
        size = None if status == STATUS_PROTOCOL_ERROR else len(b)
    return build_packet(response_header(request_name, status, size, instance_id,
                                        error_code, error_details), b, sections)


# ---------------------------------------------------------------------------
# Parsing

@dataclass
class LogRecord:
    """One record of the embedded log ring."""
    time: int
    text: str
    raw: bytes
    program: Optional[str] = None
    pid: Optional[int] = None
    code: Optional[str] = None
    level: Optional[str] = None
    function: Optional[str] = None
    message: Optional[str] = None

    def __str__(self):
        return "%d %s" % (self.time, self.text)


@dataclass
class Section:
    name: str
    data: bytes
    size: Optional[int] = None       # the declared size, None when absent
    offset: int = 0                  # offset of the section in the packet
    header: object = None            # kiv_proto.section_header

    def message(self, full_name=None, complete=True):
        """The data parsed as the section's known type (or ``full_name``)."""
        t = full_name or SECTION_TYPES.get(self.name)
        if t is None:
            raise PacketError("no known type for section %s" % self.name)
        return parse_message(t, self.data, complete)


@dataclass
class Packet:
    raw: bytes
    prefix: bytes
    header_length: int
    header_bytes: bytes
    header: object                   # kiv_proto.header
    kind: Optional[str] = None       # "request", "response", "message" or None
    parts: List[str] = field(default_factory=list)   # parts present, in field order
    missing_fields: List[str] = field(default_factory=list)
    body: bytes = b""
    body_offset: int = 0
    sections: List[Section] = field(default_factory=list)

    @property
    def part(self):
        """The request, response or message part that ``kind`` names."""
        return getattr(self.header, self.kind) if self.kind else None

    @property
    def name(self):
        """Request or message name; for a response, the name of the request
        it answers."""
        if self.kind == "response":
            return self.header.response.request_name
        return self.part.name if self.kind else None

    def section(self, name):
        for s in self.sections:
            if s.name == name:
                return s
        return None

    def sections_named(self, name):
        return [s for s in self.sections if s.name == name]

    def log_bytes(self):
        return b"".join(s.data for s in self.sections_named("kiv_logs"))

    def log_records(self):
        return decode_log_records(self.log_bytes())

    def body_type(self):
        """Full name of the body's type when the protocol fixes it."""
        if self.kind == "request":
            return REQUEST_BODY_TYPES.get(self.name)
        if self.kind == "message":
            return MESSAGE_BODY_TYPES.get(self.name)
        if self.kind == "response":
            return RESPONSE_BODY_TYPES.get((self.name, self.header.response.status))
        return None

    def body_message(self, full_name=None, complete=True):
        """The body parsed as its known type (or ``full_name``)."""
        t = full_name or self.body_type()
        if t is None:
            raise PacketError("no known body type for %s %s" % (self.kind, self.name))
        return parse_message(t, self.body, complete)


def parse_packet(data, check_prefix=True):
    """Decodes one packet. Every announced size is checked against the bytes
    there are. Raises PacketError (with the part decoded so far) when:
    the packet is shorter than 6 bytes; the prefix is not 01 00 (with
    ``check_prefix``); N runs past the end; the header does not decode; the
    body size runs past the end; a section's length, header or data does not
    fit or does not decode. A header that lacks required fields still decodes:
    the missing fields are listed in ``missing_fields``."""
    data = bytes(data)
    if len(data) < 6:
        raise PacketError("packet of %d bytes is shorter than its 6-byte prefix" % len(data))
    prefix = data[:2]
    (n,) = struct.unpack_from(">I", data, 2)
    if check_prefix and prefix != PREFIX:
        raise PacketError("packet starts with %s, not 0100" % prefix.hex())
    if 6 + n > len(data):
        raise PacketError("header length %d runs past the end of the %d-byte packet"
                          % (n, len(data)))
    hb = data[6:6 + n]
    header = pb().header()
    try:
        header.ParseFromString(hb)
    except Exception as e:
        raise PacketError("header of %d bytes does not decode: %s" % (n, e))
    pkt = Packet(raw=data, prefix=prefix, header_length=n, header_bytes=hb, header=header)
    pkt.parts = [p for p in ("request", "response", "message") if header.HasField(p)]
    pkt.missing_fields = list(header.FindInitializationErrors())
    pkt.kind = pkt.parts[0] if pkt.parts else None
    size = 0
    if pkt.kind and pkt.part.HasField("size"):
        size = pkt.part.size
    off = 6 + n
    pkt.body_offset = off
    if off + size > len(data):
        raise PacketError("body size %d runs past the end of the %d-byte packet (body at %d)"
                          % (size, len(data), off), pkt)
    pkt.body = data[off:off + size]
    off += size
    while off < len(data):
        start = off
        if len(data) - off < 4:
            raise PacketError("%d stray bytes at offset %d, too few for a section"
                              % (len(data) - off, off), pkt)
        (ln,) = struct.unpack_from(">I", data, off)
        off += 4
        if off + ln > len(data):
            raise PacketError("section header length %d at offset %d runs past the end"
                              % (ln, start), pkt)
        sh = pb().section_header()
        try:
            sh.ParseFromString(data[off:off + ln])
        except Exception as e:
            raise PacketError("section header at offset %d does not decode: %s" % (start, e), pkt)
        if not sh.IsInitialized():
            raise PacketError("section header at offset %d lacks its name" % start, pkt)
        off += ln
        ssize = sh.size if sh.HasField("size") else 0
        if off + ssize > len(data):
            raise PacketError("section %s at offset %d: size %d runs past the end"
                              % (sh.name, start, ssize), pkt)
        pkt.sections.append(Section(name=sh.name, data=data[off:off + ssize],
                                    size=sh.size if sh.HasField("size") else None,
                                    offset=start, header=sh))
        off += ssize
    return pkt


# ---------------------------------------------------------------------------
# Deflate

def deflate(data, level=6):
    """One zlib-format deflate stream (header and Adler-32 trailer)."""
    return zlib.compress(bytes(data), level)


def inflate(data, limit=1 << 30):
    """Undoes ``Content-Encoding: deflate``: exactly one complete zlib stream,
    nothing after it. Raises PacketError."""
    d = zlib.decompressobj()
    try:
        out = d.decompress(bytes(data), limit)
    except zlib.error as e:
        raise PacketError("deflate stream does not decode: %s" % e)
    if d.unconsumed_tail:
        raise PacketError("deflate stream inflates past %d bytes" % limit)
    if not d.eof:
        raise PacketError("deflate stream is cut short (%d bytes in, %d out)"
                          % (len(data), len(out)))
    if d.unused_data:
        raise PacketError("%d bytes follow the end of the deflate stream" % len(d.unused_data))
    return out


# ---------------------------------------------------------------------------
# Embedded log records

_LINE = re.compile(r"^(?P<program>.*?)\[(?P<pid>\d+)\]: (?P<code>\S*?)(?P<level>[CEWITDU]) "
                   r"\[(?P<function>[^\]]*)\] (?P<message>.*)$", re.S)


def split_log_line(text):
    """Splits "prog[pid]: CODEL [func] message" into its fields, or None."""
    m = _LINE.match(text)
    if not m:
        return None
    d = m.groupdict()
    d["pid"] = int(d["pid"])
    return d


def encode_log_record(text, time):
    """One record as the agent's ring holds it (for building test input)."""
    tb = text.encode() if isinstance(text, str) else bytes(text)
    padded = (len(tb) + 4) & ~3
    return struct.pack(">II", 8 + padded, time) + tb + b"\0" * (padded - len(tb))


def decode_log_records(data):
    """Decodes back-to-back records (the joined kiv_logs sections of one
    packet). Raises PacketError on a record whose length is not 8 plus the
    padded text, is not a multiple of 4, exceeds 1024 bytes or runs past the
    end, or whose padding is not 1 to 4 NUL bytes."""
    data = bytes(data)
    out = []
    off = 0
    while off < len(data):
        if len(data) - off < 8:
            raise PacketError("log record at offset %d: %d bytes, too few for its head"
                              % (off, len(data) - off))
        total, t = struct.unpack_from(">II", data, off)
        if total < 12 or total % 4 or total > LOG_RECORD_MAX:
            raise PacketError("log record at offset %d has a bad length %d" % (off, total))
        if off + total > len(data):
            raise PacketError("log record at offset %d: length %d runs past the end (%d bytes)"
                              % (off, total, len(data)))
        area = data[off + 8:off + total]
        nul = area.find(b"\0")
        if nul < 0:
            raise PacketError("log record at offset %d has no terminating NUL" % off)
        if (nul + 4) & ~3 != len(area) or area[nul:].strip(b"\0"):
            raise PacketError("log record at offset %d: text of %d bytes padded to %d"
                              % (off, nul, len(area)))
        bad = [c for c in area[:nul] if not 0x20 <= c <= 0x7E]
        if bad:
            # the logger replaces every byte outside 0x20..0x7E before framing
            raise PacketError("log record at offset %d: text holds byte 0x%02x outside "
                              "0x20..0x7e" % (off, bad[0]))
        text = area[:nul].decode("ascii")
        rec = LogRecord(time=t, text=text, raw=data[off:off + total])
        fields = split_log_line(text)
        if fields:
            for k, v in fields.items():
                setattr(rec, k, v)
        out.append(rec)
        off += total
    return out


# ---------------------------------------------------------------------------
# What the agent must write

def _has(msg, name):
    return msg.HasField(name)


def agent_packet_problems(pkt, deflated=False):
    """What is wrong with a decoded packet that the agent sent, beyond what
    ``parse_packet`` checks: sizes and error fields of the part as the agent
    must fill them, the check-in body, the sections it may write and their
    content. ``deflated``: the HTTP body came with Content-Encoding deflate.
    Returns a list of texts (empty when nothing is wrong)."""
    out = []
    h = pkt.header
    if h.HasField("message"):
        m = h.message
        if not _has(m, "size"):
            out.append("message %s without size" % m.name)
    if h.HasField("response"):
        r = h.response
        name = r.request_name
        status = r.status if _has(r, "status") else None
        if status == STATUS_PROTOCOL_ERROR:
            if _has(r, "size"):
                out.append("protocol error to %s carries size %d" % (name, r.size))
            if not _has(r, "protocol_error_code"):
                out.append("protocol error to %s without a declared protocol_error_code" % name)
            elif r.protocol_error_code not in AGENT_ERROR_CODES:
                out.append("protocol error to %s with code %d" % (name, r.protocol_error_code))
            if not _has(r, "protocol_error_details"):
                out.append("protocol error to %s without protocol_error_details" % name)
        elif status in (STATUS_OK, STATUS_ERROR):
            if not _has(r, "size"):
                out.append("response %d to %s without size" % (status, name))
            if _has(r, "protocol_error_code") or _has(r, "protocol_error_details"):
                out.append("response %d to %s carries protocol error fields" % (status, name))
            if status == STATUS_OK and name in EMPTY_OK_RESPONSES and pkt.body:
                out.append("response 200 to %s carries a body of %d bytes"
                           % (name, len(pkt.body)))
    if pkt.kind == "message":
        name = pkt.name
        if MESSAGE_BODY_TYPES.get(name) == "kiv_control_proto.checkin_message" \
                and message_class("kiv_control_proto.checkin_message"):
            try:
                body = pkt.body_message()
            except PacketError:
                body = None      # reported by the body check
            if body is not None:
                for f, want in (("app_version", None), ("kiv_version", KIV_VERSION),
                                ("platform", PLATFORM)):
                    if not body.HasField(f):
                        out.append("%s body without %s" % (name, f))
                    elif want is not None and getattr(body, f) != want:
                        out.append("%s body: %s %r, not %r" % (name, f, getattr(body, f), want))
        elif name == "kiv_unregistered" and pkt.body:
            out.append("kiv_unregistered carries a body of %d bytes" % len(pkt.body))
    for sec in pkt.sections:
        if sec.size is None:
            out.append("section %s without size" % sec.name)
        if sec.name not in AGENT_SECTIONS:
            out.append("unknown section %s" % sec.name)
        elif sec.name == "kiv_coredump_chunk":
            if not 0 < len(sec.data) <= COREDUMP_CHUNK_MAX:
                out.append("kiv_coredump_chunk of %d bytes" % len(sec.data))
        elif sec.name == "host_metadata" and message_class(SECTION_TYPES[sec.name]):
            try:
                sec.message()
            except PacketError as e:
                out.append("host_metadata: %s" % e)
        elif sec.name == "kiv_health_update" and message_class(SECTION_TYPES[sec.name]):
            try:
                hs = sec.message()
            except PacketError:
                continue         # reported by the controller's health decoding
            if hs.status not in (1, 2):
                out.append("kiv_health_update with status %d" % hs.status)
            if not hs.timestamp:
                out.append("kiv_health_update without its send time")
            if len(hs.item) > HEALTH_ITEMS_MAX:
                out.append("kiv_health_update with %d items" % len(hs.item))
            for it in hs.item:
                if len(it.details.encode()) > HEALTH_DETAILS_MAX:
                    out.append("kiv_health_update item of %d bytes"
                               % len(it.details.encode()))
        elif sec.name == "kiv_logs" and not sec.data:
            out.append("empty kiv_logs section")
    for name, most in SECTION_MAX_COUNT.items():
        n = len(pkt.sections_named(name))
        if n > most:
            out.append("%d %s sections" % (n, name))
    for name, carriers in SECTION_MESSAGES.items():
        if pkt.section(name) is not None and not (pkt.kind == "message"
                                                  and pkt.name in carriers):
            out.append("%s sections in %s %s" % (name, pkt.kind, pkt.name))
    if pkt.kind == "message" and pkt.name == "kiv_coredump" and not deflated:
        # a core dump is only sent while packets are compressed
        out.append("kiv_coredump sent without Content-Encoding deflate")
    return out


# ---------------------------------------------------------------------------
# Readable form

def describe_header(pkt):
    """One line: kind, name and the fields of the part."""
    if pkt.kind is None:
        return "header with neither request, response nor message [%s]" % short_text(pkt.header)
    return "%s %s [%s]%s" % (pkt.kind, pkt.name, short_text(pkt.part),
                            " (+%s)" % ",".join(pkt.parts[1:]) if len(pkt.parts) > 1 else "")


def describe_packet(pkt, indent="     ", max_records=20):
    """Readable lines for a packet: header, body, sections, log records."""
    lines = [describe_header(pkt)]
    if pkt.missing_fields:
        lines.append(indent + "missing required: " + ", ".join(pkt.missing_fields))
    if pkt.body:
        t = pkt.body_type()
        text = None
        if t and message_class(t):
            try:
                text = "%s {%s}" % (t.rpartition(".")[2], short_text(pkt.body_message()))
            except PacketError as e:
                text = "%d bytes that do not parse as %s (%s)" % (len(pkt.body), t, e)
        if text is None:
            text = "%d bytes %s" % (len(pkt.body), _hex_preview(pkt.body))
        lines.append(indent + "body " + text)
    logs_done = False
    for s in pkt.sections:
        line = "%ssection %s, %d bytes" % (indent, s.name, len(s.data))
        t = SECTION_TYPES.get(s.name)
        if t and message_class(t):
            try:
                line += ": " + short_text(s.message())
            except PacketError as e:
                line += ": does not parse (%s)" % e
        elif s.name == "deployment_json":
            line += ": " + s.data[:200].decode("utf-8", "backslashreplace")
        lines.append(line)
        if s.name == "kiv_logs" and not logs_done:
            logs_done = True
            try:
                recs = pkt.log_records()
            except PacketError as e:
                lines.append(indent + "  log records do not decode: %s" % e)
                continue
            for r in recs[:max_records]:
                lines.append("%s  [%s] %s" % (indent, time.strftime("%H:%M:%S", time.localtime(r.time)),
                                              r.text))
            if len(recs) > max_records:
                lines.append("%s  ... %d more records" % (indent, len(recs) - max_records))
    return lines


def _hex_preview(b, n=32):
    return b[:n].hex() + ("..." if len(b) > n else "")
