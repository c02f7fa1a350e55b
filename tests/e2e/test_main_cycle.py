"""The library's controller loop end to end: the test program (kiv_libtest,
libkiv with a test descriptor) against the test controller on loopback.

Stories: an agent checks in unregistered, is registered and says hello; the
library serves its own requests and refuses what it cannot serve; packets go
out byte for byte as the controller's own codec builds them, compressed or
not; health items and log records travel with the next packet and survive a
failed send; ill-formed packets from the controller are refused; the
controller and SIGTERM end the program."""

import os
import shutil
import signal
import socket
import subprocess
import time

import pytest

import kivpacket as kp
from controller import Controller, Idle, Message, Reply, Request, Shutdown, no_problems

BUILD = os.environ.get("KIV_BUILD_DIR", "")
PROGRAM = os.path.join(BUILD, "tests", "kiv_libtest")
HOST_UUID = "11111111-2222-3333-4444-555555555555"


def cls(name):
    c = kp.message_class(name)
    assert c is not None, "generated class %s missing" % name
    return c


def path_of(mode="agent"):
    return "/svc/gxl/%s/libtest" % mode


class Agent:
    """kiv_libtest against a controller; its standard error goes to a file."""

    def __init__(self, tmp, port, args=(), test_args=(), name="agent", lead=(), https=False):
        # port None: no controller on the command line (the built-in one, or
        # what the stored entries say).
        self.dir = tmp / name
        self.root = self.dir / "root"
        self.share = self.dir / "share"
        self.root.mkdir(parents=True, exist_ok=True)
        self.share.mkdir(parents=True, exist_ok=True)
        self.err_path = self.dir / "stderr"
        # Run from a copy in the scratch directory: the local log file lies
        # next to the program file.
        bindir = self.dir / "bin"
        bindir.mkdir(exist_ok=True)
        program = bindir / "kiv_libtest"
        shutil.copy(PROGRAM, program)
        controller = ("-H", "127.0.0.1", "-P", str(port)) if port is not None else ()
        cmd = [str(program), *test_args, *lead, *controller,
               *(() if https else ("--no-https",)),
               "--root-dir", str(self.root), "--share-dir", str(self.share), "-l", "d", *args]
        self.err = open(self.err_path, "wb")
        self.proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=self.err)

    def stderr(self):
        if not self.err.closed:
            self.err.flush()
        return self.err_path.read_text(errors="replace")

    def events(self):
        return [l[len("libtest: "):] for l in self.stderr().splitlines()
                if l.startswith("libtest: ")]

    def wait(self, timeout=60):
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            pytest.fail("agent still running after %s s; stderr:\n%s" % (timeout, self.stderr()[-4000:]))

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self.err.close()

    def wait_stderr(self, text, timeout=60):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            if text in self.stderr():
                return True
            if self.proc.poll() is not None:
                break
            time.sleep(0.1)
        return text in self.stderr()


@pytest.fixture
def ctl():
    with Controller(idle_timeout=60) as c:
        yield c


@pytest.fixture
def run_agent(tmp_path, ctl):
    agents = []

    def start(*args, test_args=(), port=None, name=None, lead=()):
        a = Agent(tmp_path, port or ctl.port, args, test_args, name or "agent%d" % len(agents), lead)
        agents.append(a)
        return a
    yield start
    for a in agents:
        a.stop()


def response_to(ctl, name, after=0):
    return ctl.wait_for_packet("response", name, timeout=60, after=after)


def kiv_config_body(**fields):
    body = cls("kiv_control_proto.config_input")()
    c = body.config
    c.log_level = fields.get("log_level", 6)
    c.log_mode = fields.get("log_mode", 1)
    c.compress_level = fields.get("compress_level", 0)
    if "config_version" in fields:
        body.config_version = fields["config_version"]
    return body


def test_an_agent_registers_says_hello_and_is_served(ctl, run_agent, tmp_path):
    register = cls("kiv_control_proto.register_input")(host_uuid=HOST_UUID)
    transport = cls("kiv_control_proto.transport_config_input")()
    transport.config.account_id = "acct"            # no config_version: removes
    raw_neither = kp.build_packet(kp.pb().header(), b"")   # header without request or message
    ctl.script(
        Request("kiv_register", cls("kiv_control_proto.register_input")()),  # refused in agent mode
        Request("kiv_register", register),
        Idle(0),
        # second cycle: the agent is registered now
        Request("kiv_initialize", b"\xff\xfe not a message"),
        Request("kiv_config", kiv_config_body(config_version="cfg-7")),
        Request("kiv_transport_config", transport),
        Request("kiv_get_host_metadata", b"\x01\x02"),
        Request("libtest_unknown"),
        Request("kiv_config", b"\xff\xff\xff"),
        Reply.raw_packet(raw_neither),
        Idle(0),
        # third cycle
        Shutdown(),
    )
    agent = run_agent()
    assert agent.wait() == 0

    checkins = [e for e in ctl.records() if e.packet is not None and e.packet.kind == "message"
                and e.packet.name in kp.CHECKIN_MESSAGES]
    assert [e.packet.name for e in checkins] == ["kiv_unregistered", "kiv_hello", "kiv_ready"]
    assert all(e.path == path_of() for e in ctl.records())
    assert checkins[0].packet.body == b""
    hello = checkins[1].body_message()
    assert (hello.app_version, hello.kiv_version, hello.platform) == \
        ("1.0.0-test", "2.24.1", "Linux-i386-libc6_2.7")
    assert not hello.HasField("kiv_config_version")
    # The pushed library configuration was stored (agent mode) and is reported.
    ready = checkins[2].body_message()
    assert ready.kiv_config_version == b"cfg-7"
    assert (tmp_path / "agent0" / "root" / "etc" / "libtest.kiv.conf").exists()

    responses = ctl.packets("response")
    got = [(e.packet.name, e.packet.header.response.status) for e in responses]
    assert got == [("kiv_register", 500), ("kiv_register", 200), ("kiv_initialize", 200),
                   ("kiv_config", 200), ("kiv_transport_config", 200),
                   ("kiv_get_host_metadata", 200), ("libtest_unknown", 1000),
                   ("kiv_config", 1000), ("", 1000)]
    r = {i: e.packet for i, e in enumerate(responses)}
    assert r[0].body_message().reason == "no host uuid for agent registration"
    for p in responses:
        assert p.packet.header.response.instance_id == "libtest"
        st = p.packet.header.response.status
        assert p.packet.header.response.HasField("size") == (st != 1000)
    assert r[2].body == b"" and r[2].header.response.size == 0
    assert len(r[5].body_message().metadata.data_checksum) == 20
    assert (r[6].header.response.protocol_error_code,
            r[6].header.response.protocol_error_details) == (404, "unknown libtest request")
    assert (r[7].header.response.protocol_error_code,
            r[7].header.response.protocol_error_details) == (400, "failed to parse request parameters")
    assert (r[8].header.response.protocol_error_code,
            r[8].header.response.protocol_error_details) == (400, "bad packet: request or message expected")
    assert (tmp_path / "agent0" / "root" / "etc" / "host_uuid").read_text().startswith(HOST_UUID)

    # The program was told about its own request only.
    assert [e for e in agent.events() if e.startswith("post_response")] == \
        ["post_response libtest_unknown 1"]
    no_problems(ctl)


def test_local_mode_is_registered_and_registers_without_uuid(ctl, run_agent):
    ctl.script(Request("kiv_register", cls("kiv_control_proto.register_input")()),
               Request("kiv_config", kiv_config_body(config_version="local-1")),
               Idle(0), Shutdown())
    agent = run_agent(test_args=("--t-mode", "local"))
    assert agent.wait() == 0
    names = [e.packet.name for e in ctl.records() if e.packet is not None]
    assert names == ["kiv_hello", "kiv_register", "kiv_config", "kiv_ready"]
    assert all(e.path == path_of("local") for e in ctl.records())
    statuses = [e.packet.header.response.status for e in ctl.packets("response")]
    assert statuses == [200, 200]
    # Local mode applies a configuration but neither stores nor reports it.
    assert not ctl.packets("message", "kiv_ready")[0].body_message().HasField("kiv_config_version")
    no_problems(ctl)


@pytest.mark.parametrize("level", [0, 6])
def test_packets_are_byte_exact_at_each_compression_level(ctl, run_agent, level):
    # The embedded log goes to standard error first, so that packets carry no
    # log sections and can be compared whole.
    ctl.script(Request("kiv_config", kiv_config_body(log_mode=0, compress_level=level)),
               Request("kiv_initialize"),
               Request("libtest_echo", b"12345"),
               Request("libtest_fail"),
               Idle(0), Shutdown())
    agent = run_agent("--comp", str(level), test_args=("--t-mode", "local"))
    assert agent.wait() == 0
    init = ctl.packets("response", "kiv_initialize")[0]
    echo = ctl.packets("response", "libtest_echo")[0]
    fail = ctl.packets("response", "libtest_fail")[0]
    details = cls("kiv_control_proto.error_details")
    expected = {
        init.seq: kp.build_response("kiv_initialize", instance_id="libtest"),
        echo.seq: kp.build_response("libtest_echo", body=details(reason="echo 5"), instance_id="libtest"),
        fail.seq: kp.build_response("libtest_fail", status=kp.STATUS_ERROR,
                                    body=details(reason="libtest failure"), instance_id="libtest"),
    }
    for ex in (init, echo, fail):
        assert ex.body_bytes == expected[ex.seq]
        if level == 0:
            assert ex.content_encoding is None and ex.wire_body == expected[ex.seq]
        else:
            assert ex.content_encoding == "deflate"
            assert ex.wire_body != expected[ex.seq] and kp.inflate(ex.wire_body) == expected[ex.seq]
    assert all(e.header("Content-Type") == kp.CONTENT_TYPE for e in ctl.records())
    no_problems(ctl)


def test_messages_from_the_program_and_unexpected_statuses(ctl, run_agent):
    ctl.script(Message("libtest_ping"), Message("libtest_status", b"\x02"))
    agent = run_agent(test_args=("--t-mode", "local"))
    # A message handler that returns 2 ends the loop with 100, nothing sent.
    assert agent.wait() == 100
    names = [e.packet.name for e in ctl.records()]
    assert names == ["kiv_hello", "libtest_pong"]
    assert "loop ended with 100" in agent.events()
    no_problems(ctl)


def test_a_request_handler_status_other_than_0_ends_the_loop(ctl, run_agent):
    ctl.script(Request("libtest_status", b"\x01"))
    agent = run_agent(test_args=("--t-mode", "local"))
    assert agent.wait() == 100
    assert [e.packet.name for e in ctl.records()] == ["kiv_hello"]


def test_health_items_travel_with_the_next_packet_and_survive_a_failed_send(ctl, run_agent):
    ctl.script(Request("libtest_health", b"\x02"),   # reported while serving: goes with the response
               Request("libtest_health", b"\x01"),
               Reply.http(503),                       # the POST carrying them fails
               Idle(0), Shutdown())
    agent = run_agent(test_args=("--t-mode", "local"))
    assert agent.wait(60) == 0
    first = ctl.packets("response", "libtest_health")[0]
    assert first.health is not None
    assert first.health.status == 1                # STATUS_WARNING
    assert [(i.type, i.details) for i in first.health.item] == [(2, "TST00001 libtest health report")]
    assert abs(first.health.timestamp - first.time) < 30
    # The second report's packet was refused: its items come again with the
    # next check-in, after the reconnect.
    second = ctl.packets("response", "libtest_health")[1]
    assert second.health.status == 2 and len(second.health.item) == 1
    hello = [e for e in ctl.records() if e.seq > second.seq and e.packet is not None][0]
    assert hello.packet.name == "kiv_ready"
    assert hello.health is not None and hello.health.status == 2
    assert [i.details for i in hello.health.item] == ["TST00001 libtest health report"]
    # Once a packet went out the status is OK again: nothing more is attached.
    later = [e for e in ctl.records() if e.seq > hello.seq]
    assert later and all(e.health is None for e in later)
    no_problems(ctl)


def test_log_records_are_committed_on_success_and_rolled_back_on_failure(ctl, run_agent):
    ctl.script(Request("libtest_log", b"\x03"),
               Request("libtest_log", b"\x02"),
               Reply.http(503),
               Idle(0), Shutdown())
    agent = run_agent(test_args=("--t-mode", "local"))
    assert agent.wait(60) == 0

    def libtest_records(ex):
        return [r.text.split("] ", 1)[1] for r in ex.log_records if "TST00002" in r.text]

    ex1, ex2 = ctl.packets("response", "libtest_log")
    assert libtest_records(ex1) == ["libtest log record %d" % i for i in (0, 1, 2)]
    assert libtest_records(ex2) == ["libtest log record %d" % i for i in (3, 4)]
    # ex2 was refused: its records come again with the next packet, the
    # check-in after the reconnect, and only there.
    later = [e for e in ctl.records() if e.seq > ex2.seq]
    assert later[0].packet.name == "kiv_ready"
    assert libtest_records(later[0]) == ["libtest log record 3", "libtest log record 4"]
    # Every record that went out in an answered packet went out once.
    sent = [t for e in ctl.records() if e.seq != ex2.seq for t in libtest_records(e)]
    assert sent == ["libtest log record %d" % i for i in range(5)]
    # The failure itself is in the log that follows.
    assert any("KIV00061" in r.text for r in later[0].log_records)
    no_problems(ctl)


ILL_FORMED = [
    ("5 bytes", b"\x01\x00\x00\x00\x00"),
    ("header length past the end", b"\x01\x00" + (200).to_bytes(4, "big") + b"\x0a\x02"),
    ("header length 0xFFFFFFFF", b"\x01\x00\xff\xff\xff\xff" + b"\x00" * 16),
]


@pytest.mark.parametrize("name,raw", ILL_FORMED, ids=[c[0] for c in ILL_FORMED])
def test_ill_formed_packets_are_refused(ctl, run_agent, name, raw):
    ctl.script(Reply.raw_packet(raw), Shutdown())
    agent = run_agent(test_args=("--t-mode", "local"))
    assert agent.wait(60) == 0
    # Refused, logged, and the agent came back with a new check-in after the
    # failure's delay.
    names = [e.packet.name for e in ctl.records()]
    assert names == ["kiv_hello", "kiv_ready"]
    first, second = ctl.records()
    assert 2.5 <= second.time - first.time <= 9
    rec = [r for r in ctl.log_records() if "KIV01209" in r.text]
    assert rec, [r.text for r in ctl.log_records()]
    assert "Received an ill-formed protocol message" in rec[0].text
    assert "KIV00059" in agent.stderr()


def test_a_body_past_the_end_of_the_packet_does_not_parse(ctl, run_agent):
    idle = cls("kiv_control_proto.idle_message")(timeout=0).SerializeToString()
    config = kiv_config_body().SerializeToString()
    ctl.script(
        Idle(1),
        Reply.raw_packet(kp.build_request("kiv_config", config, size=len(config) + 50)),
        Reply.raw_packet(kp.build_request("libtest_echo", b"abc", size=1000)),
        Reply.raw_packet(kp.build_message("kiv_idle", idle, size=len(idle) + 1)),
        Shutdown())
    agent = run_agent(test_args=("--t-mode", "local"))
    assert agent.wait(60) == 0
    assert [e.packet.name for e in ctl.records()] == \
        ["kiv_hello", "kiv_ready", "kiv_config", "libtest_echo", "kiv_ready"]
    resp = ctl.packets("response")
    assert [(e.packet.header.response.status, e.packet.header.response.protocol_error_code)
            for e in resp] == [(1000, 400), (1000, 400)]
    # The program's handler never saw the short body.
    assert not any(e.startswith("request libtest_echo") for e in agent.events())
    # The idle message was dropped: the agent idled with the time-out it had
    # (1 s, not the 0 of the dropped body) and checked in again.
    last = ctl.records()[-1]
    assert any("KIV00066" in r.text and "kiv_idle" in r.text for r in last.log_records)
    assert last.time - resp[-1].time >= 0.9


def test_kiv_shutdown_ends_the_program_even_when_its_hook_refuses(ctl, run_agent):
    ctl.script(Shutdown())
    agent = run_agent(test_args=("--t-mode", "local", "--t-refuse-shutdown"))
    assert agent.wait() == 0
    err = agent.stderr()
    assert "KIV00094T [handle_shutdown] Forced shutdown requested" in err
    assert "KIV00095W [handle_shutdown] Forced shutdown" in err
    assert "shutdown hook refuses" in agent.events()


def test_sigterm_shuts_down_gracefully(ctl, run_agent):
    ctl.idle_timeout = 60
    agent = run_agent(test_args=("--t-mode", "local"))
    ctl.wait_for_packet("message", "kiv_hello")
    assert agent.wait_stderr("Spent in idle_handler")
    agent.proc.send_signal(signal.SIGTERM)
    assert agent.wait() == 0
    err = agent.stderr()
    assert "KIV00094T [handle_shutdown] Graceful shutdown requested" in err
    assert "KIV00095I [handle_shutdown] Graceful shutdown" in err
    assert "shutdown hook agrees" in agent.events()


def test_a_refused_graceful_shutdown_is_asked_again(ctl, run_agent):
    agent = run_agent(test_args=("--t-mode", "local", "--t-refuse-shutdown"))
    ctl.wait_for_packet("message", "kiv_hello")
    assert agent.wait_stderr("Spent in idle_handler")
    ctl.idle_timeout = 2
    agent.proc.send_signal(signal.SIGTERM)
    time.sleep(1.5)
    assert agent.proc.poll() is None
    # Asked at every step of the loop since.
    assert agent.events().count("shutdown hook refuses") >= 2
    # The controller's kiv_shutdown still ends it.
    ctl.script(Shutdown())
    assert agent.wait() == 0
    assert "KIV00095W [handle_shutdown] Forced shutdown" in agent.stderr()


def test_no_callbacks_answers_404_and_drops_unknown_messages(ctl, run_agent):
    ctl.script(Idle(1), Request("master_thing"), Message("master_note"), Shutdown())
    agent = run_agent(test_args=("--t-mode", "local", "--t-no-callbacks"))
    assert agent.wait() == 0
    resp = ctl.packets("response", "master_thing")[0].packet.header.response
    assert (resp.status, resp.protocol_error_code, resp.protocol_error_details) == \
        (1000, 404, "no request handler is registered")
    assert "received unknown message: master_note" in agent.stderr()
    assert [e.packet.name for e in ctl.records()] == \
        ["kiv_hello", "kiv_ready", "master_thing", "kiv_ready"]
    no_problems(ctl)


def test_idle_hook_message_goes_out_in_the_idle_wait(ctl, run_agent):
    ctl.script(Idle(5), Shutdown())
    agent = run_agent(test_args=("--t-mode", "local", "--t-idle-message", "2"))
    tick = ctl.wait_for_packet("message", "libtest_tick", timeout=60)
    assert tick.packet.header.message.instance_id == "libtest"
    assert agent.wait() == 0
    no_problems(ctl)


def test_a_self_updated_program_answers_master_update_before_it_checks_in(ctl, run_agent):
    # The answer to the master_update response is not read: the check-in
    # follows at once.
    ctl.script(Idle(0), Shutdown())
    agent = run_agent(test_args=("--t-mode", "local"), lead=("--self-update",))
    assert agent.wait() == 0
    first, second = ctl.records()
    assert first.packet.kind == "response" and first.packet.name == "master_update"
    assert first.packet.header.response.status == 200 and first.packet.body == b""
    assert second.packet.name == "kiv_hello"


def test_direct_transport_without_configuration_sends_nothing(ctl, run_agent):
    # A component started by the master (-s) that may use the data transport
    # posts its control channel there; without a transport configuration it
    # cannot, and nothing reaches the controller.
    agent = run_agent("-s", test_args=("--t-mode", "local", "--t-direct"))
    time.sleep(4)
    assert ctl.records() == []
    err = agent.stderr()
    assert "KIV01226E [kiv_proto_send_packet] Could not get transport config for control channel" in err or \
        "KIV01226" in (agent.dir / "bin" / "libtest.log").read_text(errors="replace")


def transport_input(account, version, token="tok-1"):
    body = cls("kiv_control_proto.transport_config_input")()
    body.config.account_id = account
    ep = body.config.endpoints.add()
    ep.port = 0
    ep.uri_ref = "/ingest"
    el = body.config.request_headers.elem.add()
    el.key = "X-Account-Token"
    el.value.str = token
    body.config.enabled_types.append("hostmeta")
    body.config_version = version
    return body


def test_transport_config_is_checked_stored_reported_and_carries_the_direct_channel(ctl, run_agent):
    ctl.script(Request("kiv_transport_config", transport_input("acct", "tc-1")),
               Request("kiv_transport_config", transport_input("", "tc-2")),
               Idle(0), Shutdown())
    agent = run_agent(test_args=("--t-mode", "local"), name="first")
    assert agent.wait() == 0
    ok, refused = ctl.packets("response", "kiv_transport_config")
    assert ok.packet.header.response.status == 200 and ok.packet.body == b""
    assert refused.packet.header.response.status == 500
    assert refused.body_message().reason == "No valid account ID in transport config"
    assert "KIV00089E [handle_transport_config_request] No valid account ID in transport config" \
        in agent.stderr()
    # The refused one left the stored one in place; the check-in reports it.
    ready = ctl.packets("message", "kiv_ready")[0].body_message()
    assert ready.transport_config_version == b"tc-1"
    assert (agent.root / "etc" / "transport.conf").exists()

    # A component started by the master that may use the data transport
    # (-s, direct-transport flag) posts its control channel there: to
    # /<service>/<segment>/<account>/<product>/<mode>/<instance> with the
    # configuration's header lines.
    ctl.script(Shutdown())
    direct = run_agent("-s", test_args=("--t-mode", "local", "--t-direct"), name="first")
    assert direct.wait() == 0
    last = ctl.records()[-1]
    assert last.packet.name == "kiv_hello"
    assert last.path == "/svc/seg/acct/gxl/local/libtest"
    assert last.header("X-Account-Token") == "tok-1"
    no_problems(ctl)


ROLE_UUID = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee"
NULL_UUID = "00000000-0000-0000-0000-000000000000"


def no_identity_leaks(records):
    """Every POST reached the controller whole, with the host's identity in
    its own header lines only."""
    for e in records:
        assert e.packet is not None, e.error
        assert e.header("X-Evil") is None
        assert e.header("X-Role-Inst-ID") is None
        assert e.header("X-SSL-Certificate-Subject").endswith("/CN=" + NULL_UUID)


def test_identifiers_of_another_form_are_refused_and_never_reach_a_header(ctl, run_agent):
    register = cls("kiv_control_proto.register_input")
    ctl.script(Request("kiv_register", register(host_uuid=HOST_UUID,
                                                role_instance_uuid=ROLE_UUID + "\r\nX-Evil: 1")),
               Request("kiv_register", register(host_uuid="a" * 300)),
               Idle(0),
               Request("kiv_initialize"), Idle(0),
               Shutdown())
    agent = run_agent(name="reg")
    assert agent.wait() == 0
    responses = ctl.packets("response")
    assert [(e.packet.name, e.packet.header.response.status) for e in responses] == \
        [("kiv_register", 500), ("kiv_register", 500), ("kiv_initialize", 200)]
    assert [e.body_message().reason for e in responses[:2]] == \
        ["role instance uuid is not a uuid", "host uuid is not a uuid"]
    checkins = [e.packet.name for e in ctl.records() if e.packet.kind == "message"]
    assert checkins == ["kiv_unregistered"] * 3
    no_identity_leaks(ctl.records())
    etc = agent.root / "etc"
    assert not (etc / "host_uuid").exists() and not (etc / "role_instance_uuid").exists()

    # The next start is still unregistered, and its requests still go out.
    seen = len(ctl.records())
    ctl.script(Shutdown())
    again = run_agent(name="reg")
    assert again.wait() == 0
    later = ctl.records()[seen:]
    assert [e.packet.name for e in later] == ["kiv_unregistered"]
    no_identity_leaks(later)
    no_problems(ctl)


def test_a_stored_identifier_of_another_form_unregisters_the_host(ctl, run_agent, tmp_path):
    # As an agent before this check stored what it was sent.
    import hashlib
    etc = tmp_path / "old" / "root" / "etc"
    etc.mkdir(parents=True)
    for name, text in (("host_uuid", HOST_UUID), ("role_instance_uuid", ROLE_UUID + "\r\nX-Evil: 1")):
        data = (text + "\n").encode()
        (etc / name).write_bytes(data)
        (etc / (name + ".sha1")).write_bytes(hashlib.sha1(data).digest())
    ctl.script(Shutdown())
    agent = run_agent(name="old")
    assert agent.wait() == 0
    assert [e.packet.name for e in ctl.records()] == ["kiv_unregistered"]
    no_identity_leaks(ctl.records())
    assert "KIV00130E" in agent.stderr()
    assert not (etc / "host_uuid").exists() and not (etc / "role_instance_uuid").exists()
    no_problems(ctl)


@pytest.mark.skipif(socket.gethostname() != "kiv-sandbox",
                    reason="writes /tmp/zo-coredump: runs only inside tests/sandbox/kiv-sandbox")
def test_a_core_dump_waiting_for_the_debugging_master_goes_out_and_is_removed(ctl, run_agent):
    core = "/tmp/zo-coredump"
    dump = bytes(range(256)) * 40 + b"end"      # more than one chunk
    fd = os.open(core, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    os.write(fd, dump)
    os.close(fd)
    try:
        ctl.script(Idle(0), Shutdown())
        agent = run_agent("--comp", "1", test_args=("--t-mode", "local", "--t-master"))
        assert agent.wait() == 0
        sent = ctl.packets("message", "kiv_coredump")
        assert len(sent) == 1
        assert sent[0].coredump == dump
        assert not os.path.lexists(core)
        no_problems(ctl)
    finally:
        if os.path.lexists(core):
            os.unlink(core)
