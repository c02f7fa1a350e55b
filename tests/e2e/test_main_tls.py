"""The controller session itself: HTTPS with the host's certificate, what the
loop does when that certificate changes under a registered agent (the
session goes, and a message that the idle hook built meanwhile goes out on a
new session rather than on none), the adoption of a permanent redirect of the
built-in controller as the new home controller, and a controller trusted only
through the configured CA file, never through the system's CA directory."""

import os
import re
import shutil
import ssl
import subprocess

import pytest

from controller import Controller, Idle, Reply, Request, Shutdown
from pki import make_pki
from test_main_cycle import Agent, cls

HOST_UUID = "0A1B2C3D-0000-4000-8000-000000000001"


def builtin_controller_host():
    path = os.path.join(os.environ["KIV_BUILD_DIR"], "gen", "include", "kiv_build_config.h")
    with open(path) as f:
        return re.search(r'KIV_BUILD_CONTROLLER_HOST "([^"]*)"', f.read()).group(1)


@pytest.fixture
def pki(tmp_path):
    # The session names the built-in controller host in its URL whatever host
    # it connects to, so the server certificate must carry that name.
    return make_pki(str(tmp_path / "pki"),
                    server_names=["localhost", "127.0.0.1", builtin_controller_host()],
                    client_cn="first-host")


def install_identity(share, root, pki, crt, key, prefix="host"):
    # Agent mode keeps host_crt.pem and host_key.pem, the other modes
    # remote_crt.pem and remote_key.pem.
    etc = share / "etc"
    etc.mkdir(parents=True, exist_ok=True)
    shutil.copy(crt, etc / ("%s_crt.pem" % prefix))
    shutil.copy(key, etc / ("%s_key.pem" % prefix))
    (root / "etc").mkdir(parents=True, exist_ok=True)
    shutil.copy(pki.ca_crt, root / "etc" / "ca_crt.pem")


def test_https_with_client_certificate_and_a_changed_certificate(tmp_path, pki):
    second_crt, second_key = pki.issue("second-host", client=True)
    agent_dir = tmp_path / "agent"
    root, share = agent_dir / "root", agent_dir / "share"
    install_identity(share, root, pki, pki.client_crt, pki.client_key)

    def swap_certificate(ex):
        # The registration is stored with the first certificate's hash; the
        # host's certificate is replaced before the agent goes idle.
        assert ex.packet.header.response.status == 200
        install_identity(share, root, pki, second_crt, second_key)
        return Idle(5)

    with Controller(tls=pki.server_context(require_client_cert=True), idle_timeout=60) as ctl:
        ctl.script(Request("kiv_register", cls("kiv_control_proto.register_input")(host_uuid=HOST_UUID),
                           on_response=swap_certificate),
                   Shutdown())
        agent = Agent(tmp_path, ctl.port, test_args=("--t-idle-message", "1"), name="agent",
                      https=True)
        try:
            assert agent.wait(60) == 0
            ex = ctl.records()
            assert [e.packet.name for e in ex] == ["kiv_unregistered", "kiv_register", "libtest_tick"]
            assert "commonName=first-host" in ex[0].tls_subject
            assert "commonName=first-host" in ex[1].tls_subject
            # A new session, with the new certificate.
            assert "commonName=second-host" in ex[2].tls_subject
            assert ex[2].client != ex[1].client
            err = agent.stderr()
            assert "KIV00086I [kiv_main_start_loop] connect id changed, closing socket" in err
            assert "KIV00062" not in err and "KIV01204" not in err
            assert ctl.tls_failures == []
            assert (root / "etc" / "host_uuid").read_text().startswith(HOST_UUID)
        finally:
            agent.stop()


@pytest.fixture
def builtin_host_on_loopback(tmp_path):
    """The built-in controller host resolves to 127.0.0.1, through a hosts
    file bound over /etc/hosts in the sandbox's own mount namespace."""
    if os.uname().nodename != "kiv-sandbox":
        pytest.skip("needs the test sandbox's private mount namespace")
    hosts = tmp_path / "hosts"
    with open("/etc/hosts") as f:
        hosts.write_text(f.read() + "\n127.0.0.1 %s\n" % builtin_controller_host())
    subprocess.run(["mount", "--bind", str(hosts), "/etc/hosts"], check=True)
    try:
        yield
    finally:
        subprocess.run(["umount", "/etc/hosts"], check=False)


def test_a_permanent_redirect_of_the_builtin_controller_becomes_home(tmp_path, pki,
                                                                    builtin_host_on_loopback):
    # Only a verified controller's redirect is adopted: both ends speak HTTPS
    # with the test PKI, the built-in one on the default port.
    agent_dir = tmp_path / "agent"
    install_identity(agent_dir / "share", agent_dir / "root", pki, pki.client_crt, pki.client_key,
                     prefix="remote")
    tls = pki.server_context(require_client_cert=True)
    with Controller(tls=tls, idle_timeout=60) as target, \
            Controller(port=443, tls=tls, idle_timeout=60) as builtin:
        path = "/svc/gxl/local/libtest"
        builtin.on_packet = lambda ex: Reply.http(
            301, headers=[("Location", "https://127.0.0.1:%d%s" % (target.port, path))])
        target.script(Idle(0), Shutdown())
        agent = Agent(tmp_path, None, test_args=("--t-mode", "local"), name="agent", https=True)
        try:
            assert agent.wait(60) == 0
            # The built-in controller redirected the check-in once; the rest
            # of the run talked to the target directly.
            assert [e.packet.name for e in builtin.records()] == ["kiv_hello"]
            assert [e.packet.name for e in target.records()] == ["kiv_hello", "kiv_ready"]
            etc = agent.root / "etc"
            assert (etc / "home_controller_host").exists(), "\n".join(
                l for l in agent.stderr().splitlines() if "KIV003" in l)
            assert (etc / "home_controller_host").read_bytes().rstrip(b"\0\n") == b"127.0.0.1"
            assert (etc / "home_controller_port").read_bytes().rstrip(b"\0\n") == \
                str(target.port).encode()
        finally:
            agent.stop()


@pytest.fixture
def system_ca_dir():
    """An empty tmpfs over /etc/ssl/certs (the CA directory libcurl searches
    by default) in the sandbox's own mount namespace; the test puts CAs there
    and hashes them as the system's tools would."""
    if os.uname().nodename != "kiv-sandbox":
        pytest.skip("needs the test sandbox's private mount namespace")
    certs = "/etc/ssl/certs"
    subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=0755", "kiv-certs", certs], check=True)
    try:
        yield certs
    finally:
        subprocess.run(["umount", certs], check=False)


# Who signed the controller's certificate; the system's CA directory holds
# the other test CA in every row.
TRUST = [
    ("a CA only in the system's directory", "other", False),
    ("the configured CA", "configured", True),
]


@pytest.mark.parametrize("label,signer,accepted", TRUST, ids=[t[0] for t in TRUST])
def test_the_controller_is_trusted_only_through_the_configured_ca(tmp_path, pki, system_ca_dir,
                                                                   label, signer, accepted):
    shutil.copy(pki.other_ca_crt, os.path.join(system_ca_dir, "other-test-ca.pem"))
    subprocess.run(["openssl", "rehash", system_ca_dir], check=True, capture_output=True)
    assert any(re.fullmatch(r"[0-9a-f]{8}\.0", n) for n in os.listdir(system_ca_dir))
    names = ["localhost", "127.0.0.1", builtin_controller_host()]
    if signer == "other":
        crt, key = pki.issue("controller", sans=names, ca_crt=pki.other_ca_crt, ca_key=pki.other_ca_key)
    else:
        crt, key = pki.server_crt, pki.server_key
    tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    tls.load_cert_chain(crt, key)
    tls.verify_mode = ssl.CERT_REQUIRED
    tls.load_verify_locations(pki.ca_crt)

    agent_dir = tmp_path / "agent"
    install_identity(agent_dir / "share", agent_dir / "root", pki, pki.client_crt, pki.client_key)
    with Controller(tls=tls, idle_timeout=60) as ctl:
        ctl.script(Idle(0), Shutdown())
        agent = Agent(tmp_path, ctl.port, name="agent", https=True)
        try:
            if accepted:
                assert agent.wait(60) == 0, agent.stderr()[-4000:]
                assert [e.packet.name for e in ctl.records()][0] == "kiv_unregistered"
            else:
                assert agent.wait_stderr("SSL certificate problem", timeout=60), agent.stderr()[-4000:]
                assert "KIV00313E" in agent.stderr()
                assert ctl.records() == []
        finally:
            agent.stop()
