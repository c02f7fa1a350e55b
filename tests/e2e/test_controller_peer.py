"""Tests of the test controller itself: its packet codec against byte strings
worked out by hand from the packet layout, and its HTTP(S) exchanges with a
plain Python client standing in for the agent."""

import http.client
import os
import signal
import socket
import ssl
import struct
import subprocess
import sys
import zlib

import pytest

import kivpacket as kp
from controller import Controller, Idle, Message, Reply, Request, Shutdown, load_script

PEERS = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "peers")
PATH = "/svc/gxl/agent/master"


def u32(n):
    return struct.pack(">I", n)


def s(text):
    """Length-prefixed string field value (lengths below 128)."""
    b = text.encode()
    return bytes([len(b)]) + b


def cls(name):
    c = kp.message_class(name)
    assert c is not None, "generated class %s missing" % name
    return c


# ---------------------------------------------------------------------------
# Hand-written packets. Tags: field 1 LEN 0x0a, field 2 varint 0x10 / LEN 0x12,
# field 3 varint 0x18 / LEN 0x1a, field 4 LEN 0x22, field 101 LEN 0xaa 0x06,
# field 102 LEN 0xb2 0x06; 200 = c8 01, 400 = 90 03, 1000 = e8 07.

INIT_RESPONSE_PART = (b"\x08\xc8\x01" + b"\x10\x00" + b"\xaa\x06" + s("master")
                      + b"\xb2\x06" + s("kiv_initialize"))
INIT_RESPONSE = (b"\x01\x00" + u32(2 + len(INIT_RESPONSE_PART)) + b"\x12"
                 + bytes([len(INIT_RESPONSE_PART)]) + INIT_RESPONSE_PART)

PROTO_ERROR_PART = (b"\x08\xe8\x07" + b"\x18\x90\x03" + b"\x22" + s("failed to parse request parameters")
                    + b"\xb2\x06" + s("kiv_config"))
PROTO_ERROR = (b"\x01\x00" + u32(2 + len(PROTO_ERROR_PART)) + b"\x12"
               + bytes([len(PROTO_ERROR_PART)]) + PROTO_ERROR_PART)

IDLE_PART = b"\x0a" + s("kiv_idle") + b"\x10\x02" + b"\x1a" + s("controller")
IDLE_5 = b"\x01\x00" + u32(2 + len(IDLE_PART)) + b"\x1a" + bytes([len(IDLE_PART)]) + IDLE_PART \
    + b"\x08\x05"

CONFIG_BODY = b"\x01\x02\x03\x04\x05"
CONFIG_PART = b"\x0a" + s("kiv_config") + b"\x10\x05"
CONFIG_REQUEST = (b"\x01\x00" + u32(2 + len(CONFIG_PART)) + b"\x0a" + bytes([len(CONFIG_PART)])
                  + CONFIG_PART + CONFIG_BODY)

# A 5-character text: length 16, time, text, 3 NULs.
RECORD_HELLO = u32(16) + u32(1700000000) + b"hello\0\0\0"
LOGS_HEADER = b"\x0a" + s("kiv_logs") + b"\x10\x10"
EMPTY_SECTION_HEADER = b"\x0a" + s("deployment_json") + b"\x10\x00"
READY_PART = b"\x0a" + s("kiv_ready") + b"\x10\x00" + b"\x1a" + s("updater0")
READY_WITH_SECTIONS = (b"\x01\x00" + u32(2 + len(READY_PART)) + b"\x1a" + bytes([len(READY_PART)])
                       + READY_PART
                       + u32(len(LOGS_HEADER)) + LOGS_HEADER + RECORD_HELLO
                       + u32(len(EMPTY_SECTION_HEADER)) + EMPTY_SECTION_HEADER)


def test_builders_match_hand_written_packets():
    idle = cls("kiv_control_proto.idle_message")(timeout=5)
    cases = [
        (kp.build_response("kiv_initialize", instance_id="master"), INIT_RESPONSE),
        (kp.build_response("kiv_config", status=kp.STATUS_PROTOCOL_ERROR,
                           error_code=kp.ERROR_BAD_REQUEST,
                           error_details="failed to parse request parameters"), PROTO_ERROR),
        (kp.build_message("kiv_idle", idle), IDLE_5),
        (kp.build_request("kiv_config", CONFIG_BODY), CONFIG_REQUEST),
        (kp.build_message("kiv_ready", instance_id="updater0",
                          sections=[("kiv_logs", RECORD_HELLO), ("deployment_json", b"")]),
         READY_WITH_SECTIONS),
    ]
    for built, hand in cases:
        assert built.hex() == hand.hex()


def test_parser_reads_hand_written_packets():
    p = kp.parse_packet(INIT_RESPONSE)
    assert (p.kind, p.name, p.parts) == ("response", "kiv_initialize", ["response"])
    r = p.header.response
    assert (r.status, r.HasField("size"), r.size, r.instance_id) == (200, True, 0, "master")
    assert p.body == b"" and p.sections == [] and p.missing_fields == []

    p = kp.parse_packet(PROTO_ERROR)
    r = p.header.response
    assert (r.status, r.protocol_error_code, r.protocol_error_details) == \
        (1000, 400, "failed to parse request parameters")
    assert not r.HasField("size")
    # written without instance_id, as the agent does with an empty instance id
    assert p.missing_fields == ["response.instance_id"]

    p = kp.parse_packet(IDLE_5)
    assert (p.kind, p.name, p.body) == ("message", "kiv_idle", b"\x08\x05")
    assert p.body_message().timeout == 5

    p = kp.parse_packet(CONFIG_REQUEST)
    assert (p.kind, p.name, p.body) == ("request", "kiv_config", CONFIG_BODY)
    with pytest.raises(kp.PacketError, match="config_input"):
        p.body_message()

    p = kp.parse_packet(READY_WITH_SECTIONS)
    assert [(x.name, x.data, x.size) for x in p.sections] == \
        [("kiv_logs", RECORD_HELLO, 16), ("deployment_json", b"", 0)]
    assert p.sections[1].offset == len(READY_WITH_SECTIONS) - 4 - len(EMPTY_SECTION_HEADER)
    [rec] = p.log_records()
    assert (rec.time, rec.text, rec.raw) == (1700000000, "hello", RECORD_HELLO)


def test_header_parts():
    both = kp.pb().header()
    both.request.name = "master_update"
    both.message.name = "kiv_idle"
    both.message.instance_id = "c"
    p = kp.parse_packet(kp.build_packet(both))
    # the request is the part that is served
    assert (p.kind, p.name, p.parts) == ("request", "master_update", ["request", "message"])

    p = kp.parse_packet(kp.build_message("kiv_idle", instance_id=None))
    assert p.missing_fields == ["message.instance_id"]

    p = kp.parse_packet(b"\x01\x00" + u32(0))
    assert (p.kind, p.name, p.part) == (None, None, None)

    # a request without size has no body; the rest are sections
    raw = kp.build_request("kiv_initialize", sections=[("x", b"ab")])
    p = kp.parse_packet(raw)
    assert not p.header.request.HasField("size") and p.body == b""
    assert [(x.name, x.data) for x in p.sections] == [("x", b"ab")]


def test_ill_formed_packets():
    good = kp.build_message("kiv_ready", b"abc", instance_id="m")
    hdr = kp.message_header("kiv_ready", 3, "m").SerializeToString()
    sec = kp.build_section("kiv_logs", RECORD_HELLO)
    cases = [
        ("5 bytes", b"\x01\x00\x00\x00\x00", "shorter than its 6-byte prefix"),
        ("empty", b"", "shorter"),
        ("N past the end", b"\x01\x00" + u32(len(hdr) + 4) + hdr + b"abc", "runs past the end"),
        ("N = 0xFFFFFFFF", b"\x01\x00\xff\xff\xff\xff" + hdr, "header length 4294967295"),
        ("body size past the end", good[:-1], "body size 3 runs past"),
        ("body size 0xFFFFFFFF",
         kp.build_packet(kp.message_header("kiv_ready", 0xFFFFFFFF, "m")), "body size 4294967295"),
        ("bad prefix", b"\x02\x00" + good[2:], "not 0100"),
        ("header garbage", b"\x01\x00" + u32(3) + b"\xff\xff\xff", "does not decode"),
        ("stray bytes after the body", good + b"\x00\x00\x01", "3 stray bytes"),
        ("section length past the end", good + u32(200) + sec[4:], "section header length 200"),
        ("section data past the end", good + sec[:-1], "size 16 runs past"),
        ("section header without name", good + u32(2) + b"\x10\x00", "lacks its name"),
    ]
    for label, raw, text in cases:
        try:
            kp.parse_packet(raw)
        except kp.PacketError as e:
            assert text in str(e), (label, str(e))
        else:
            pytest.fail("%s: decoded" % label)
    # what decoded before the fault is kept
    with pytest.raises(kp.PacketError) as err:
        kp.parse_packet(good + sec[:-1])
    assert err.value.packet.name == "kiv_ready" and err.value.packet.body == b"abc"
    # the agent does not check the prefix of what it receives; the codec can skip it too
    assert kp.parse_packet(b"\x07\x07" + good[2:], check_prefix=False).name == "kiv_ready"


def test_log_records():
    cases = [("hello", 16, 3), ("abcd", 16, 4), ("", 12, 4), ("x" * 1015, 1024, 1)]
    for text, total, nuls in cases:
        raw = kp.encode_log_record(text, 7)
        assert len(raw) == total and raw[:4] == u32(total) and raw[4:8] == u32(7)
        assert raw.endswith(b"\0" * nuls) and not raw[:total - nuls].endswith(b"\0")
        [rec] = kp.decode_log_records(raw)
        assert (rec.text, rec.time) == (text, 7)

    line = "zo-master[42]: KIV00094I [kiv_main_send] sent 3 bytes: (2) x [y]"
    bare = "zo-updater[7]: ORQE [main] failed"
    data = kp.encode_log_record(line, 1) + kp.encode_log_record(bare, 2)
    # the ring hands out two pieces that may split a record; joined they decode
    split = 13
    pkt = kp.parse_packet(kp.build_message("kiv_ready", instance_id="m",
                                           sections=[("kiv_logs", data[:split]),
                                                     ("kiv_health_update", b""),
                                                     ("kiv_logs", data[split:])]))
    a, b = pkt.log_records()
    assert (a.program, a.pid, a.code, a.level, a.function, a.message) == \
        ("zo-master", 42, "KIV00094", "I", "kiv_main_send", "sent 3 bytes: (2) x [y]")
    assert (b.code, b.level, b.function, b.message, b.time) == ("ORQ", "E", "main", "failed", 2)

    bad = [
        (u32(14) + u32(0) + b"abcde\0", "bad length 14"),
        (u32(8) + u32(0), "bad length 8"),
        (u32(1028) + u32(0) + b"a" * 1019 + b"\0", "bad length 1028"),
        (u32(16) + u32(0) + b"abc\0", "runs past the end"),
        (u32(12) + u32(0) + b"abcd", "no terminating NUL"),
        (u32(16) + u32(0) + b"abc\0\0\0\0\0", "padded to 8"),
        (u32(16) + u32(0) + b"abcde\0\0x", "padded to 8"),
        (kp.encode_log_record("ok", 1) + b"\0\0\0", "too few for its head"),
        # the logger replaces tabs, newlines, control bytes and bytes from 0x7f up
        (kp.encode_log_record(b"a\tb", 1), "byte 0x09 outside"),
        (kp.encode_log_record(b"caf\xc3\xa9", 1), "byte 0xc3 outside"),
        (kp.encode_log_record(b"x\x7f", 1), "byte 0x7f outside"),
    ]
    for raw, text in bad:
        with pytest.raises(kp.PacketError, match=text):
            kp.decode_log_records(raw)


def test_agent_packet_problems():
    """What the agent must write beyond a packet that decodes: sizes and error
    fields of its response and message parts, its check-in bodies, and the
    sections it may send."""
    ck = cls("kiv_control_proto.checkin_message")
    hm = cls("host_metadata.metadata")
    body = ck(app_version="1.2.3", kiv_version="2.24.1", platform="Linux-i386-libc6_2.7")
    host_err = cls("kiv_control_proto.get_host_metadata_error")(reason="r")
    incomplete_meta = hm()

    def health(status=1, timestamp=1700000001, items=1, details="x"):
        h = cls("kiv_health.status_update")(status=status, timestamp=timestamp)
        for _ in range(items):
            h.item.add(type=2, details=details)
        return h

    def resp(name, status=kp.STATUS_OK, body=None, **kw):
        return kp.build_response(name, status, body, instance_id="master", **kw)

    def msg(name, body=None, **kw):
        return kp.build_message(name, body, instance_id="master", **kw)

    good = [
        (resp("kiv_initialize"), False),
        (resp("kiv_get_host_metadata", kp.STATUS_ERROR, host_err), False),
        (resp("kiv_config", kp.STATUS_PROTOCOL_ERROR, error_code=400,
              error_details="failed to parse request parameters"), False),
        (resp("x", kp.STATUS_PROTOCOL_ERROR, error_code=404,
              error_details="no request handler is registered"), False),
        (resp("master_update", body=b"\x0a\x01x"), False),
        (msg("kiv_hello", body, sections=[("kiv_health_update", health(2, items=100)),
                                          ("kiv_logs", RECORD_HELLO)]), False),
        (msg("kiv_unregistered", sections=[("deployment_json", b"{}")]), False),
        (msg("kiv_coredump", body, sections=[("kiv_coredump_chunk", b"a" * 4096),
                                             ("kiv_coredump_chunk", b"b")]), True),
        (msg("master_event", b"\x01"), False),
    ]
    for raw, deflated in good:
        assert kp.agent_packet_problems(kp.parse_packet(raw), deflated) == [], \
            kp.describe_header(kp.parse_packet(raw))

    cases = [
        ("message without size", msg("master_event", size=None),
         "message master_event without size"),
        ("200 without size", resp("kiv_initialize", size=None),
         "response 200 to kiv_initialize without size"),
        ("500 without size", resp("kiv_register", kp.STATUS_ERROR, size=None),
         "response 500 to kiv_register without size"),
        ("protocol error with size",
         resp("kiv_config", kp.STATUS_PROTOCOL_ERROR, error_code=400, error_details="d", size=0),
         "protocol error to kiv_config carries size 0"),
        ("protocol error without code",
         resp("kiv_config", kp.STATUS_PROTOCOL_ERROR, error_details="d"),
         "without a declared protocol_error_code"),
        ("protocol error with a code the agent never produces",
         resp("kiv_config", kp.STATUS_PROTOCOL_ERROR, error_code=503, error_details="d"),
         "protocol error to kiv_config with code 503"),
        ("protocol error without details",
         resp("kiv_config", kp.STATUS_PROTOCOL_ERROR, error_code=400),
         "without protocol_error_details"),
        ("200 with error fields", resp("kiv_initialize", error_code=404),
         "response 200 to kiv_initialize carries protocol error fields"),
        ("library 200 with a body", resp("kiv_config", body=b"\x0a\x01x"),
         "response 200 to kiv_config carries a body of 3 bytes"),
        ("empty check-in body", msg("kiv_hello"), "kiv_hello body without app_version"),
        ("check-in without platform", msg("kiv_ready", ck(app_version="1", kiv_version="2.24.1")),
         "kiv_ready body without platform"),
        ("wrong library version",
         msg("kiv_ready", ck(app_version="1", kiv_version="2.24", platform=kp.PLATFORM)),
         "kiv_ready body: kiv_version '2.24', not '2.24.1'"),
        ("kiv_unregistered with a body", msg("kiv_unregistered", body),
         "kiv_unregistered carries a body"),
        ("section without size",
         msg("kiv_ready", body, sections=[u32(10) + b"\x0a" + s("kiv_logs")]),
         "section kiv_logs without size"),
        ("unknown section", msg("kiv_ready", body, sections=[("kiv_log", b"")]),
         "unknown section kiv_log"),
        ("host metadata lacking required fields",
         msg("kiv_hello", body, sections=[("host_metadata", incomplete_meta)]),
         "host_metadata: host_metadata.metadata lacks required fields"),
        ("health section while OK", msg("kiv_ready", body, sections=[
            ("kiv_health_update", health(0))]), "kiv_health_update with status 0"),
        ("health section without send time", msg("kiv_ready", body, sections=[
            ("kiv_health_update", health(timestamp=0))]), "without its send time"),
        ("101 health items", msg("kiv_ready", body, sections=[
            ("kiv_health_update", health(items=101))]), "kiv_health_update with 101 items"),
        ("health text of 1024 bytes", msg("kiv_ready", body, sections=[
            ("kiv_health_update", health(details="y" * 1024))]), "item of 1024 bytes"),
        ("core dump chunk of 4097 bytes", msg("kiv_coredump", body, sections=[
            ("kiv_coredump_chunk", b"a" * 4097)]), "kiv_coredump_chunk of 4097 bytes"),
        ("empty core dump chunk", msg("kiv_coredump", body, sections=[
            ("kiv_coredump_chunk", b"")]), "kiv_coredump_chunk of 0 bytes"),
        ("chunk outside a core dump", msg("kiv_ready", body, sections=[
            ("kiv_coredump_chunk", b"a")]), "kiv_coredump_chunk sections in message kiv_ready"),
        ("empty kiv_logs section", msg("kiv_ready", body, sections=[("kiv_logs", b"")]),
         "empty kiv_logs section"),
        ("three kiv_logs sections", msg("kiv_ready", body, sections=[
            ("kiv_logs", RECORD_HELLO[:4]), ("kiv_logs", RECORD_HELLO[4:8]),
            ("kiv_logs", RECORD_HELLO[8:])]), "3 kiv_logs sections"),
        ("two health sections", msg("kiv_ready", body, sections=[
            ("kiv_health_update", health()), ("kiv_health_update", health())]),
         "2 kiv_health_update sections"),
        ("host metadata in a response", resp("kiv_initialize", sections=[
            ("host_metadata", b"")]), "host_metadata sections in response kiv_initialize"),
        ("deployment.json after registration", msg("kiv_hello", body, sections=[
            ("deployment_json", b"{}")]), "deployment_json sections in message kiv_hello"),
        ("core dump not deflated", msg("kiv_coredump", body),
         "kiv_coredump sent without Content-Encoding deflate"),
    ]
    for label, raw, text in cases:
        problems = kp.agent_packet_problems(kp.parse_packet(raw))
        assert any(text in p for p in problems), (label, problems)


def test_deflate():
    data = INIT_RESPONSE * 50
    for level in (0, 1, 6, 9):
        z = kp.deflate(data, level)
        assert z[0] == 0x78 and zlib.adler32(data) == struct.unpack(">I", z[-4:])[0]
        assert kp.inflate(z) == data
    z = kp.deflate(data)
    raw_deflate = zlib.compressobj(6, zlib.DEFLATED, -15)
    raw_deflate = raw_deflate.compress(data) + raw_deflate.flush()
    gz = zlib.compressobj(6, zlib.DEFLATED, 31)
    gz = gz.compress(data) + gz.flush()
    for bad, text in [(z[:-3], "cut short"), (z + b"\0", "1 bytes follow"),
                      (raw_deflate, "does not decode"), (gz, "does not decode"),
                      (b"", "cut short")]:
        with pytest.raises(kp.PacketError, match=text):
            kp.inflate(bad)


# ---------------------------------------------------------------------------
# HTTP exchanges with a plain client

class Agent:
    """A minimal stand-in for the agent: one keep-alive connection, POSTs."""

    def __init__(self, ctl, path=PATH, context=None):
        self.path = path
        if context is None:
            self.conn = http.client.HTTPConnection("127.0.0.1", ctl.port, timeout=10)
        else:
            self.conn = http.client.HTTPSConnection("127.0.0.1", ctl.port, timeout=10,
                                                    context=context)

    def post(self, packet, deflate=False, accept_deflate=False, headers=None):
        h = {"Content-Type": kp.CONTENT_TYPE, "Accept": kp.CONTENT_TYPE, "X-Proto-Version": "1.0"}
        body = packet
        if deflate:
            body = kp.deflate(packet, 6)
            h["Content-Encoding"] = "deflate"
        if accept_deflate:
            h["Accept-Encoding"] = "deflate"
        h.update(headers or {})
        self.conn.request("POST", self.path, body, h)
        r = self.conn.getresponse()
        data = r.read()
        return r.status, dict(r.getheaders()), data

    def exchange(self, packet, **kw):
        status, headers, data = self.post(packet, **kw)
        assert status == 200, (status, data)
        if headers.get("Content-Encoding") == "deflate":
            data = kp.inflate(data)
        return kp.parse_packet(data)

    def close(self):
        self.conn.close()


@pytest.fixture
def ctl():
    with Controller(idle_timeout=7) as c:
        yield c


def checkin(name="kiv_hello", sections=()):
    body = cls("kiv_control_proto.checkin_message")(
        app_version="1.2.3", kiv_version="2.24.1", platform="Linux-i386-libc6_2.7")
    return kp.build_message(name, body, instance_id="master", sections=sections)


def health_update():
    h = cls("kiv_health.status_update")()
    h.status = 1
    h.timestamp = 1700000001
    item = h.item.add()
    item.type = 2
    item.details = "WEF00012 x: (2) No such file or directory"
    return h


def test_checkin_cycle(ctl):
    seen = []

    def on_register(ex):
        seen.append(ex.body_message().reason)
        return None

    reg = cls("kiv_control_proto.register_input")(host_uuid="H-1")
    ctl.script(Request("kiv_initialize"), Request("kiv_register", reg, on_response=on_register),
               Idle(0))
    agent = Agent(ctl)
    logs = kp.encode_log_record("zo-master[9]: KIV00050T [kiv_main_start_loop] [STATE] x", 5)
    got = agent.exchange(checkin(sections=[("kiv_logs", logs),
                                           ("kiv_health_update", health_update())]))
    assert (got.kind, got.name, got.body) == ("request", "kiv_initialize", b"")
    got = agent.exchange(kp.build_response("kiv_initialize", instance_id="master"))
    assert (got.kind, got.name) == ("request", "kiv_register")
    assert got.body_message().host_uuid == "H-1"
    err = cls("kiv_control_proto.register_error")(reason="failed to store registration info")
    got = agent.exchange(kp.build_response("kiv_register", kp.STATUS_ERROR, err,
                                           instance_id="master"))
    assert (got.kind, got.name, got.body_message().timeout) == ("message", "kiv_idle", 0)
    assert got.header.message.instance_id == "controller"
    # next cycle: the script is done, so the configured idle time-out
    got = agent.exchange(checkin("kiv_ready"))
    assert (got.name, got.body_message().timeout) == ("kiv_idle", 7)
    agent.close()

    exs = ctl.records()
    assert [(e.seq, e.cycle, e.kind, e.name) for e in exs] == [
        (1, 1, "message", "kiv_hello"), (2, 1, "response", "kiv_initialize"),
        (3, 1, "response", "kiv_register"), (4, 2, "message", "kiv_ready")]
    assert all(e.problems == [] and e.error is None for e in exs)
    hello = exs[0]
    assert hello.request_line == "POST %s HTTP/1.1" % PATH
    assert (hello.method, hello.path, hello.header("content-type")) == \
        ("POST", PATH, kp.CONTENT_TYPE)
    assert hello.header("X-Proto-Version") == "1.0"
    assert hello.body_message().kiv_version == "2.24.1"
    assert [(r.code, r.level, r.time) for r in hello.log_records] == [("KIV00050", "T", 5)]
    assert hello.health.status == 1 and hello.health.item[0].type == 2
    assert exs[1].answers.name == "kiv_initialize" and exs[2].answers.name == "kiv_register"
    assert seen == ["failed to store registration info"]
    assert ctl.log_records(PATH) == hello.log_records
    assert ctl.wait_for_packet("response", "kiv_register").seq == 3
    assert ctl.wait_for_packet("message", after=1).seq == 4
    assert [e.reply.packet.name for e in exs] == \
        ["kiv_initialize", "kiv_register", "kiv_idle", "kiv_idle"]


def test_content_encoding(ctl):
    """The agent's deflate is undone; the answer is deflated when the client
    offers it (auto), always, never, or when the request was deflated."""
    cases = [
        ("auto", False, False, None), ("auto", True, False, None),
        ("auto", False, True, "deflate"), ("deflate", False, False, "deflate"),
        ("identity", True, True, None), ("mirror", True, False, "deflate"),
        ("mirror", False, True, None),
    ]
    agent = Agent(ctl)
    for mode, deflate, accept, expect in cases:
        ctl.response_encoding = mode
        status, headers, data = agent.post(checkin(), deflate=deflate, accept_deflate=accept)
        ex = ctl.records()[-1]
        assert status == 200
        assert headers.get("Content-Encoding") == expect, mode
        assert ex.content_encoding == ("deflate" if deflate else None)
        assert ex.body_bytes == checkin() and ex.packet.name == "kiv_hello"
        assert ex.reply.wire_body == data
        if expect:
            assert kp.inflate(data) == ex.reply.packet_bytes
            assert data == kp.deflate(ex.reply.packet_bytes, 6)
        else:
            assert data == ex.reply.packet_bytes
        assert kp.parse_packet(ex.reply.packet_bytes).name == "kiv_idle"
    ctl.response_encoding = "auto"
    # a per-reply setting wins over the controller's
    ctl.script(Reply(Idle(1), encoding="deflate"))
    status, headers, data = agent.post(checkin())
    assert headers.get("Content-Encoding") == "deflate" and kp.inflate(data)
    agent.close()


def test_faulty_posts_are_recorded(ctl):
    agent = Agent(ctl)
    cases = [
        (b"\x01\x00\x00\x00", {}, "shorter than its 6-byte prefix"),
        (kp.deflate(checkin())[:-2], {"Content-Encoding": "deflate"}, "cut short"),
        (checkin(), {"Content-Encoding": "gzip"}, "unsupported Content-Encoding 'gzip'"),
        (checkin()[:-1], {}, "body size"),
    ]
    for body, headers, text in cases:
        h = {"Content-Type": kp.CONTENT_TYPE}
        h.update(headers)
        agent.conn.request("POST", PATH, body, h)
        r = agent.conn.getresponse()
        r.read()
        assert r.status == 400
        ex = ctl.records()[-1]
        assert text in ex.error and ex.packet is None
        assert ex.wire_body == body and ex.reply.status == 400

    # the agent's own faults that still decode
    status, _, _ = agent.post(checkin(), headers={"Content-Type": "text/plain"})
    assert status == 200 and ctl.records()[-1].problems == ["Content-Type 'text/plain'"]
    for headers, problem in [({"Accept": "*/*"}, "Accept '*/*'"),
                             ({"X-Proto-Version": "2.0"}, "X-Proto-Version '2.0'")]:
        assert agent.post(checkin(), headers=headers)[0] == 200
        assert ctl.records()[-1].problems == [problem]
    agent.exchange(kp.build_response("kiv_config", instance_id="master"))
    assert ctl.records()[-1].problems == ["response to kiv_config, which was not asked"]
    ctl.script(Request("kiv_initialize"))
    agent.exchange(checkin("kiv_ready"))
    agent.exchange(kp.build_response("kiv_config", instance_id="master"))
    assert ctl.records()[-1].problems == ["response to kiv_config while kiv_initialize was asked"]
    agent.exchange(kp.build_response("kiv_config"))
    assert ctl.records()[-1].problems == ["header lacks required fields: response.instance_id",
                                          "response to kiv_config, which was not asked"]
    agent.exchange(kp.build_message("kiv_ready", b"\xff", instance_id="m"))
    assert ctl.records()[-1].problems[0].startswith("body: kiv_control_proto.checkin_message")
    agent.exchange(checkin("kiv_ready", sections=[("kiv_logs", b"\0\0\0\x0d\0\0\0\0ab\0\0\0")]))
    assert ctl.records()[-1].problems == ["kiv_logs: log record at offset 0 has a bad length 13"]
    agent.close()


def test_replies(ctl):
    """Scripted HTTP-level answers and callbacks."""
    ill = b"\x01\x00\xff\xff\xff\xff"
    ctl.script(Reply.raw_packet(ill), Reply.http(503), Reply.empty(),
               Reply(Shutdown(), headers=[("X-Test", "1")]),
               Message("master_hint", b"\x0a\x01x", instance_id=None))
    agent = Agent(ctl)
    assert agent.post(checkin())[::2] == (200, ill)
    assert agent.post(checkin())[::2] == (503, b"")
    assert agent.post(checkin())[::2] == (200, b"")
    status, headers, data = agent.post(checkin())
    p = kp.parse_packet(data)
    assert (p.name, p.body, headers["X-Test"]) == ("kiv_shutdown", b"", "1")
    p = agent.exchange(checkin())
    assert (p.name, p.body, p.missing_fields) == ("master_hint", b"\x0a\x01x",
                                                 ["message.instance_id"])

    ctl.on_packet = lambda ex: Reply.drop() if ex.name == "kiv_ready" else None
    with pytest.raises((http.client.RemoteDisconnected, ConnectionError)):
        agent.post(checkin("kiv_ready"))
    assert ctl.records()[-1].reply.dropped
    agent.close()
    agent = Agent(ctl)
    ctl.on_packet = lambda ex: 1 // 0
    assert agent.post(checkin())[0] == 500
    assert ctl.records()[-1].problems == \
        ["controller callback failed: ZeroDivisionError: integer division or modulo by zero"]
    assert "ZeroDivisionError" in ctl.callback_errors[0]
    ctl.on_packet = None

    answers = []
    ctl.script(Request("kiv_get_host_metadata", b"\xff\xff",
                       on_response=lambda ex: answers.append(ex.seq) or Idle(3)),
               Request("never_sent"))
    assert agent.exchange(checkin()).body == b"\xff\xff"
    got = agent.exchange(kp.build_response("kiv_get_host_metadata", kp.STATUS_ERROR,
                                           cls("kiv_control_proto.get_host_metadata_error")(
                                               reason="failed to fetch host metadata"),
                                           instance_id="master"))
    assert got.body_message().timeout == 3 and answers == [ctl.records()[-1].seq]
    assert [i.name for i in ctl.pending()] == ["never_sent"]
    ctl.clear_script()

    # raw packets: a request among them is paired by name; after one that is
    # no request, whatever the agent answers is taken as its answer
    neither = kp.build_packet(kp.pb().header())
    ctl.script(Reply.raw_packet(neither), Reply.raw_packet(kp.build_request("kiv_initialize")))
    assert agent.exchange(checkin()).kind is None
    agent.exchange(kp.build_response("", kp.STATUS_PROTOCOL_ERROR, error_code=400,
                                     error_details="bad packet: request or message expected",
                                     instance_id="master"))
    ex = ctl.records()[-1]
    assert ex.problems == [] and ex.packet.header.response.protocol_error_code == 400
    assert agent.exchange(kp.build_response("kiv_register", instance_id="master")).name \
        == "kiv_idle"
    assert ctl.records()[-1].problems == ["response to kiv_register while kiv_initialize was asked"]
    agent.close()


def test_coredump_after_checkin_gets_the_unread_item_again(ctl):
    ctl.script(Request("kiv_config", b"x"), Request("kiv_initialize"))
    agent = Agent(ctl)
    assert agent.exchange(checkin()).name == "kiv_config"
    core = checkin("kiv_coredump", sections=[("kiv_coredump_chunk", b"a" * 4096),
                                            ("kiv_coredump_chunk", b"b" * 10)])
    # a core dump goes only while packets are deflated
    assert agent.exchange(core, deflate=True).name == "kiv_config"
    ex = ctl.records()[-1]
    assert ex.coredump == b"a" * 4096 + b"b" * 10 and ex.cycle == 1
    assert ex.notes == ["answer to the check-in went unread; request kiv_config put back"]
    # the agent never read the request, so the core dump is no missing answer
    assert ex.problems == []
    assert agent.exchange(kp.build_response("kiv_config", instance_id="master")).name == \
        "kiv_initialize"
    # a later check-in with the request left unanswered is noted
    agent.exchange(checkin("kiv_ready"))
    assert ctl.records()[-1].notes == ["request kiv_initialize was never answered"]
    agent.close()


def test_per_path_scripts_and_concurrent_agents(ctl):
    other = "/svc/gxl/agent/updater0"
    ctl.script(Request("master_only"), path=PATH)
    ctl.script(Request("shared"))
    a, b = Agent(ctl), Agent(ctl, path=other)
    assert b.exchange(checkin()).name == "shared"
    assert a.exchange(checkin()).name == "master_only"
    assert a.exchange(kp.build_response("master_only", instance_id="m")).name == "kiv_idle"
    # each path keeps its own cycle count and outstanding request
    assert b.exchange(kp.build_response("shared", instance_id="u")).name == "kiv_idle"
    assert [(e.path, e.cycle, e.problems) for e in ctl.records()] == [
        (other, 1, []), (PATH, 1, []), (PATH, 1, []), (other, 1, [])]
    a.close()
    b.close()


def test_wait_for_times_out(ctl):
    with pytest.raises(TimeoutError):
        ctl.wait_for_packet("message", "kiv_hello", timeout=0.2)


def test_https_with_client_certificates(tmp_path):
    import pki
    p = pki.make_pki(str(tmp_path / "pki"), client_cn="0A1B-HOST")
    with Controller(tls=p.server_context(require_client_cert=True), idle_timeout=2) as ctl:
        assert ctl.url == "https://127.0.0.1:%d" % ctl.port
        ctx = p.client_context(with_cert=True)
        ctx.check_hostname = False
        agent = Agent(ctl, context=ctx)
        assert agent.exchange(checkin(), deflate=True).body_message().timeout == 2
        agent.close()
        ex = ctl.records()[0]
        assert ex.tls_subject == "commonName=0A1B-HOST" and ex.problems == []

        for with_cert, ca in ((False, p.ca_crt), (True, p.other_ca_crt)):
            ctx = ssl.create_default_context(cafile=ca)
            ctx.check_hostname = False
            if with_cert:
                other_crt, other_key = p.issue("stranger", client=True, ca_crt=p.other_ca_crt,
                                               ca_key=p.other_ca_key)
                ctx = p.client_context(with_cert=False)
                ctx.check_hostname = False
                ctx.load_cert_chain(other_crt, other_key)
            agent = Agent(ctl, context=ctx)
            with pytest.raises((ssl.SSLError, ConnectionError, OSError)):
                agent.post(checkin())
            agent.close()
        ctl.wait_for(lambda exs: len(ctl.tls_failures) >= 2)
        assert len(ctl.records()) == 1
        # plain HTTP to the HTTPS port is refused as well
        with socket.create_connection(("127.0.0.1", ctl.port), timeout=5) as sock:
            sock.sendall(b"POST / HTTP/1.1\r\nContent-Length: 0\r\n\r\n")
            try:
                assert sock.recv(100) == b""
            except ConnectionError:
                pass
        ctl.wait_for(lambda exs: len(ctl.tls_failures) >= 3)
        assert len(ctl.records()) == 1


def test_script_file(tmp_path):
    f = tmp_path / "script"
    f.write_text("# a cycle\n"
                 "request kiv_initialize\n"
                 "request kiv_register kiv_control_proto.register_input host_uuid: \"H # 1\"\n"
                 "message master_hint hex:0a01\n"
                 "\n"
                 "idle 4\n"
                 "http 502\n"
                 "drop\n"
                 "raw 0100 00000000\n"
                 "shutdown\n")
    items = load_script(str(f))
    assert [it.describe() for it in items] == [
        "request kiv_initialize", "request kiv_register", "message master_hint",
        "message kiv_idle (timeout 4)", "HTTP 502 with 0 body bytes",
        "no answer (connection closed)", "raw packet 6 bytes", "message kiv_shutdown"]
    p = kp.parse_packet(items[1].packet_bytes())
    assert p.body_message().host_uuid == "H # 1"
    assert kp.parse_packet(items[2].packet_bytes()).body == b"\x0a\x01"
    assert kp.parse_packet(items[3].packet_bytes()).body_message().timeout == 4
    assert items[6].packet_bytes() == b"\x01\x00\x00\x00\x00\x00"
    for bad in ("jump 3\n", "request\n", "request x no_such.type a: 1\n", "idle x\n"):
        f.write_text(bad)
        with pytest.raises(ValueError, match="script:1"):
            load_script(str(f))


def test_command_line(tmp_path):
    """Started as a person would start it: it prints every exchange and stops
    on SIGTERM."""
    script = tmp_path / "script"
    script.write_text("request kiv_initialize\n")
    hello = b""
    proc = subprocess.Popen([sys.executable, os.path.join(PEERS, "controller.py"), "--port", "0",
                             "--script", str(script), "--idle-timeout", "9"],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        first = proc.stdout.readline()
        assert first.startswith("controller listening on http://127.0.0.1:"), first
        port = int(first.split()[3].rsplit(":", 1)[1])
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
        logs = kp.encode_log_record("zo-master[3]: KIV00094I [f] started", 1700000000)
        hello = checkin(sections=[("kiv_logs", logs)])
        conn.request("POST", PATH, hello, {"Content-Type": kp.CONTENT_TYPE})
        assert kp.parse_packet(conn.getresponse().read()).name == "kiv_initialize"
        conn.request("POST", PATH, kp.build_response("kiv_initialize", instance_id="master"),
                     {"Content-Type": kp.CONTENT_TYPE})
        assert kp.parse_packet(conn.getresponse().read()).body == b"\x08\x09"
        conn.close()
    finally:
        proc.send_signal(signal.SIGTERM)
        out, err = proc.communicate(timeout=20)
    assert proc.returncode == 0, err
    assert "#1 POST %s %d bytes  (cycle 1)" % (PATH, len(hello)) in out
    assert "<- message kiv_hello" in out and 'app_version: "1.2.3"' in out
    assert "zo-master[3]: KIV00094I [f] started" in out
    assert "-> HTTP 200: request kiv_initialize" in out
    assert "<- response kiv_initialize [status: response_status_ok" in out
    assert "body idle_message {timeout: 9}" in out
    assert "controller stopped after 2 exchanges" in out
