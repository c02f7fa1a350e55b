"""The controller configures the data transport: the library stores what it
accepts as "transport.conf" (readable by its owner only), refuses what it
cannot use with the reason, reports the stored version in its check-ins,
removes the configuration when told, and print-config never shows the header
values (they carry the ingestion tokens).

The agent is the test program kiv_libtest (libkiv with a test descriptor)
against the test controller on loopback."""

import os
import shutil
import stat
import subprocess

import pytest

import kivpacket as kp
from controller import Controller, Idle, Request, Shutdown
from kiv_config_e2e import save_output

BUILD = os.environ.get("KIV_BUILD_DIR", "")
PROGRAM = os.path.join(BUILD, "tests", "kiv_libtest")
HOST_UUID = "11111111-2222-3333-4444-555555555555"
TOKEN = "ingest-token-0123456789"


def cls(name):
    c = kp.message_class(name)
    assert c is not None, "generated class %s missing" % name
    return c


def transport_input(version="tv1", **changes):
    body = cls("kiv_control_proto.transport_config_input")()
    if version is not None:
        body.config_version = version
    c = body.config
    c.account_id = "acct-42"
    e = c.request_headers.elem.add()
    e.key = "X-Ingest-Token"
    e.value.str = changes.get("token", TOKEN)
    ep = c.endpoints.add()
    ep.schema = 2
    ep.host = "ingest.example.test"
    ep.port = changes.get("port", 443)
    ep.uri_ref = "/v1"
    rel = c.endpoints.add()
    rel.port = 0
    rel.uri_ref = "/rel"
    c.enabled_types.append("hostmeta")
    return body


class Agent:
    def __init__(self, tmp, port):
        self.dir = tmp / "agent"
        self.root = self.dir / "root"
        self.share = self.dir / "share"
        for d in (self.root, self.share, self.dir / "bin"):
            d.mkdir(parents=True, exist_ok=True)
        self.program = self.dir / "bin" / "kiv_libtest"
        shutil.copy(PROGRAM, self.program)
        self.args = ["-H", "127.0.0.1", "-P", str(port), "--no-https",
                     "--root-dir", str(self.root), "--share-dir", str(self.share)]
        self.err_path = self.dir / "stderr"
        self.err = open(self.err_path, "wb")
        self.proc = subprocess.Popen([str(self.program), *self.args, "-l", "d"],
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=self.err)

    def print_config(self):
        out = subprocess.run([str(self.program), "print-config", *self.args],
                             stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
        save_output(["print-config"], out.stdout, out.stderr)
        return out.returncode, out.stdout.decode(errors="replace")

    def stderr(self):
        if not self.err.closed:
            self.err.flush()
        return self.err_path.read_text(errors="replace")

    def wait(self, timeout=60):
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            pytest.fail("agent still running; stderr:\n%s" % self.stderr()[-4000:])

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self.err.close()


@pytest.fixture
def ctl():
    with Controller(idle_timeout=60) as c:
        yield c


def test_pushed_transport_configuration_is_stored_reported_and_removed(ctl, tmp_path):
    agent = None
    seen = {}

    def entry():
        return agent.root / "etc" / "transport.conf"

    def after_good_push(ex):
        # The agent stored the configuration before it answered.
        seen["mode"] = stat.S_IMODE(os.stat(entry()).st_mode)
        seen["sidecar_mode"] = stat.S_IMODE(os.stat(str(entry()) + ".sha1").st_mode)
        seen["stored"] = entry().read_bytes()
        seen["print"] = agent.print_config()
        return None

    def after_removal(ex):
        seen["after_removal"] = entry().exists()
        return None

    crlf = transport_input("tv2", token="x\r\nX-Injected: 1")
    no_version = transport_input(None)
    ctl.script(
        Request("kiv_register", cls("kiv_control_proto.register_input")(host_uuid=HOST_UUID)),
        Request("kiv_transport_config", transport_input("tv1"), on_response=after_good_push),
        Request("kiv_transport_config", crlf),
        Request("kiv_transport_config", transport_input("tv3", port=70000)),
        Idle(1),
        # second cycle: the check-in reports the stored version
        Request("kiv_transport_config", no_version, on_response=after_removal),
        Idle(1),
        # third cycle
        Shutdown(),
    )
    agent = Agent(tmp_path, ctl.port)
    try:
        assert agent.wait() == 0, agent.stderr()[-4000:]
    finally:
        agent.stop()
    assert ctl.callback_errors == []

    responses = [(e.packet.name, e.packet.header.response.status) for e in ctl.packets("response")]
    assert responses == [("kiv_register", 200), ("kiv_transport_config", 200),
                         ("kiv_transport_config", 500), ("kiv_transport_config", 500),
                         ("kiv_transport_config", 200)]
    refusals = [e.packet.body_message().reason for e in ctl.packets("response", "kiv_transport_config")
                if e.packet.header.response.status == 500]
    assert refusals == ["Invalid header value in transport config", "Invalid port for transport endpoint"]

    # Stored whole and owner-only from the start; the refused ones changed nothing.
    assert seen["mode"] == 0o600 and seen["sidecar_mode"] == 0o600
    assert seen["stored"] == transport_input("tv1").SerializeToString()
    code, out = seen["print"]
    assert code == 0
    assert "*** transport config ***" in out
    assert "account_id = acct-42\n" in out
    assert "headers_0 = X-Ingest-Token: ********\n" in out
    assert "endpoints_0 = https://ingest.example.test:443/v1\n" in out
    assert "enabled_types = hostmeta\n" in out
    assert "version = tv1\n" in out
    assert TOKEN not in out

    checkins = [e for e in ctl.records() if e.packet is not None and e.packet.kind == "message"
                and e.packet.name in kp.CHECKIN_MESSAGES]
    names = [e.packet.name for e in checkins]
    assert names[-2:] == ["kiv_hello", "kiv_ready"], names
    assert checkins[-2].body_message().transport_config_version == b"tv1"
    assert not checkins[-1].body_message().HasField("transport_config_version")
    assert seen["after_removal"] is False
    assert "Invalid header value in transport config" in agent.stderr()
