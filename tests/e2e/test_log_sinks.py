"""Secrets the agent works with reach none of its log sinks, even with the
HTTP traffic in the log: the controller sends the library's log to remote
syslog, and the records arrive at the syslog peer (the agent sends to its
controller's host, port 514) without the password of the agent's proxy or
the token of its transport configuration; provisioning logs neither the API
key nor the new private key; the cloud metadata's session token stays out.

The agents are the test programs on libkiv against the test peers; every
sink is also scanned by e2e/secret-scan."""

import re

import sinks
from controller import Controller, Idle, Request, Shutdown, no_problems
from kiv_config_e2e import run, sandbox_only, write_entry
from metadata_peer import MetadataPeer, ec2_items
from proxy_peer import RecordingProxy
from syslog_peer import SyslogPeer
from test_cloud_metadata import LIBTEST
from test_main_cycle import HOST_UUID, Agent, kiv_config_body, transport_input
from test_provision import HOST_KEY, host_pair, pemra, pki, provision, services  # noqa: F401 (fixtures)

pytestmark = sandbox_only

PROXY_PASSWORD = "pxpass-5150-secret"
TOKEN = "acct-token-2f9c81e0"


def test_syslog_gets_the_records_and_no_sink_shows_a_secret(tmp_path):
    with Controller(idle_timeout=60) as ctl, RecordingProxy() as proxy, SyslogPeer() as syslog:
        proxy_url = "http://pxuser:%s@127.0.0.1:%d" % (PROXY_PASSWORD, proxy.port)
        sinks.register_url(proxy_url, "proxy password")
        root = tmp_path / "agent" / "root"
        write_entry("host_uuid", HOST_UUID + "\n", str(root))
        ctl.script(Request("kiv_config", kiv_config_body(log_mode=2, log_level=6)),
                   Request("kiv_transport_config", transport_input("acct", "tc-1", token=TOKEN)),
                   Idle(0), Shutdown())
        # With the HTTP traffic in the log, every header line is there to leak.
        agent = Agent(tmp_path, ctl.port, ("--debug-http", "--proxy", proxy_url))
        try:
            assert agent.wait() == 0, agent.stderr()[-4000:]
        finally:
            agent.stop()
        statuses = [(e.name, e.packet.header.response.status) for e in ctl.packets("response")]
        assert statuses == [("kiv_config", 200), ("kiv_transport_config", 200)]
        # Every exchange went through the proxy, with the credentials.
        assert all(any(k.lower() == "proxy-authorization" for k, _ in r["headers"])
                   for r in proxy.wait_records(len(ctl.records())))
        # From the switch on, the records go to syslog, in its format.
        lines = syslog.wait_for(lambda ls: ls if any("KIV01601T" in l for l in ls) else None)
        assert all(re.match(r"<\d+>.* kiv_libtest\[\d+\]: [A-Z]{3}\d{5}[CEWITD] ", l) for l in lines), lines[:3]
        assert any("Saved new transport config (tc-1)" in l for l in lines)
        # The HTTP traffic is there: the tunnel's request (before the switch,
        # on standard error) and the exchanges through it.
        assert "> Proxy-Authorization: ********" in agent.stderr()
        assert any("[debug_callback]" in l and "> X-Proto-Version: 1.0" in l for l in lines)
        no_problems(ctl)
    sinks_text = "\n".join(lines) + agent.stderr() + "\n".join(str(r) for r in ctl.log_records())
    for secret in (PROXY_PASSWORD, TOKEN):
        assert secret not in sinks_text


# ---- the HTTP traffic of provisioning and of the cloud metadata in the log

API_KEY = "api-key-for-the-sinks-31"


def test_provisioning_with_its_traffic_logged_shows_neither_the_api_key_nor_the_new_key(services, host_pair):
    home, _ = services
    crt, key = host_pair
    home.script({"status": 200, "body": crt + key})
    r = provision(home, "--debug-http", "-l", "d", key=API_KEY)
    assert r.returncode == 0, r.stderr
    with open(HOST_KEY) as f:
        assert f.read() == key
    # The request went out with the key in its header, and the log shows the
    # header masked and the reply by its size.
    headers = dict((k.lower(), v) for k, v in home.records[0]["headers"])
    assert headers["x-pemra-api-key"] == API_KEY
    assert re.search(r"> X-Pemra-Api-Key: \*+", r.stderr, re.I), r.stderr[-3000:]
    assert API_KEY not in r.stderr
    assert not [l for l in key.splitlines()[1:-1] if l in r.stderr]


def test_cloud_metadata_with_its_traffic_logged_shows_no_session_token(tmp_path):
    token = "AQAEAsession-token-77f1"
    with MetadataPeer("169.254.169.254", 80) as md:
        md.set_items(ec2_items())
        md.set_options(token=True, token_value=token)
        r = run(["print-metadata", "--debug-http", "-l", "d", "--root-dir", str(tmp_path / "root"),
                 "--share-dir", str(tmp_path / "share")], program=LIBTEST)
        assert r.returncode == 0, r.stderr
        # The token was handed out and used.
        assert [h.get("x-aws-ec2-metadata-token") for h in
                (dict((k.lower(), v) for k, v in rec["headers"]) for rec in md.records)][-1] == token
    assert "ec2_instance_id" in r.stdout and "[debug_callback]" in r.stderr
    assert token not in r.stderr


def test_a_proxy_from_the_environment_with_its_traffic_logged_shows_no_password(tmp_path, monkeypatch):
    password = "envproxy-pw-8e21c"
    with Controller(idle_timeout=60) as ctl, RecordingProxy() as proxy:
        url = "http://pxuser:%s@127.0.0.1:%d" % (password, proxy.port)
        sinks.register_url(url, "proxy password (environment)")
        ctl.script(Idle(0), Shutdown())
        for name in ("http_proxy", "https_proxy"):
            monkeypatch.setenv(name, url)
        monkeypatch.delenv("no_proxy", raising=False)
        agent = Agent(tmp_path, ctl.port, ("--debug-http", "--proxy", "1"))
        try:
            assert agent.wait() == 0, agent.stderr()[-4000:]
        finally:
            agent.stop()
        assert proxy.wait_records(1), "the agent went through the proxy"
    assert "[debug_callback]" in agent.stderr()
    assert password not in agent.stderr()
