"""The reusable HTTP test peers behave as their docstrings promise, checked
with the curl command as an independent client: scripted replies and
recording, TLS with client certificates and SNI, HTTP/2 over a unix socket,
early close, a protocol switch with echo, and the recording proxy."""

import hashlib
import os
import socket
import ssl
import subprocess
import threading

import pytest

from controller import Controller
from http_peer import HttpPeer, pattern_bytes
from pki import make_pki
from proxy_peer import RecordingProxy


def curl(*args):
    return subprocess.run(["curl", "-s", "-S", *args], capture_output=True, timeout=30)


@pytest.fixture(scope="module")
def pki(tmp_path_factory):
    return make_pki(str(tmp_path_factory.mktemp("pki")),
                    server_names=["localhost", "127.0.0.1", "named.test"], client_cn="host-1")


def test_scripted_replies_are_served_in_order_and_requests_recorded():
    with HttpPeer() as peer:
        peer.script({"status": 201, "headers": [["X-A", "1"]], "body": "first", "chunked": True,
                     "chunks": [1, 2]},
                    {"body_size": 100000, "random_chunks": {"seed": 5, "max": 999}})
        out = curl("-b", "k=v", "-d", "payload", peer.url("/one"), "--next", peer.url("/two"))
        assert out.returncode == 0, out.stderr
        assert out.stdout == b"first" + pattern_bytes(0, 100000)
        first, second = peer.wait_records(2)
        assert (first["method"], first["path"], second["path"]) == ("POST", "/one", "/two")
        assert first["cookies"] == {"k": "v"}
        assert HttpPeer.body(first) == b"payload"
        assert first["host"] == "127.0.0.1:%d" % peer.port
        assert peer.connections == 1
        # nothing scripted is left
        assert curl("-o", "/dev/null", "-w", "%{http_code}", peer.url("/three")).stdout == b"404"


def test_match_and_repeat_pick_replies_by_path():
    with HttpPeer() as peer:
        peer.script({"match": "/ok", "status": 200, "body": "yes", "repeat": True},
                    {"status": 403, "repeat": True})
        codes = [curl("-o", "/dev/null", "-w", "%{http_code}", peer.url(p)).stdout for p in
                 ("/ok/1", "/no", "/ok/2", "/no")]
        assert codes == [b"200", b"403", b"200", b"403"]


def test_early_close_and_wrong_length_reach_the_client():
    with HttpPeer() as peer:
        peer.script({"body_size": 10000, "close_after": 100})
        out = curl(peer.url("/early"))
        assert out.returncode == 18  # partial file
        assert len(out.stdout) == 100


def test_tls_with_client_certificate_records_sni_and_subject(pki):
    with HttpPeer(tls=pki.server_context(require_client_cert=True, alpn=["h2", "http/1.1"])) as peer:
        peer.script({"body": "secure"}, {"body": "never"})
        url = "https://named.test:%d/s" % peer.port
        ok = curl("--cacert", pki.ca_crt, "--cert", pki.client_crt, "--key", pki.client_key,
                  "--resolve", "named.test:%d:127.0.0.1" % peer.port, url)
        assert ok.stdout == b"secure", ok.stderr
        rec = peer.wait_records(1)[0]
        assert (rec["sni"], rec["client_cn"], rec["version"], rec["alpn"]) == ("named.test", "host-1", "HTTP/2", "h2")
        refused = curl("--cacert", pki.ca_crt, "--resolve", "named.test:%d:127.0.0.1" % peer.port, url)
        assert refused.returncode != 0
        # Counted on the peer's thread once its side of the handshake failed,
        # which may be after curl has returned.
        assert peer.wait_count("tls_failures", 1) >= 1
        untrusted = curl("--cacert", pki.other_ca_crt, "--cert", pki.client_crt, "--key", pki.client_key,
                         "--resolve", "named.test:%d:127.0.0.1" % peer.port, url)
        assert untrusted.returncode == 60


def test_a_count_the_peer_makes_after_the_client_returned_is_waited_for(pki):
    # The peer's side of a refused handshake ends after the client has given
    # up on it: here the peer is held in the middle of it until then, and
    # let go only a moment after the count is asked for.
    ctx = pki.server_context(require_client_cert=True)
    gate = threading.Event()

    def held(sslobj, name, context):
        gate.wait(60)
        return ssl.ALERT_DESCRIPTION_HANDSHAKE_FAILURE

    with HttpPeer(tls=ctx) as peer:
        ctx.sni_callback = held
        client = ssl.create_default_context(cafile=pki.ca_crt)
        with socket.create_connection(("127.0.0.1", peer.port), timeout=30) as raw:
            raw.settimeout(0.5)
            with pytest.raises(OSError):
                client.wrap_socket(raw, server_hostname="named.test")
        assert peer.wait_count("connections", 1) == 1
        releaser = threading.Timer(0.5, gate.set)
        releaser.start()
        try:
            assert peer.wait_count("tls_failures", 1) == 1
        finally:
            gate.set()
            releaser.cancel()


def test_http2_prior_knowledge_over_a_unix_socket_with_trailers(tmp_path):
    sock = str(tmp_path / "h2.sock")
    with HttpPeer(unix_path=sock) as peer:
        peer.script({"headers": [["content-type", "application/grpc"]], "body": "frame",
                     "trailers": [["grpc-status", "0"]]})
        out = curl("-i", "--http2-prior-knowledge", "--unix-socket", sock, "-d", "x", "http://localhost/svc/M")
        assert out.returncode == 0, out.stderr
        assert out.stdout.startswith(b"HTTP/2 200")
        assert out.stdout.endswith(b"\r\n\r\nframegrpc-status: 0\r\n")  # body, then the trailer
        rec = peer.wait_records(1)[0]
        assert (rec["version"], rec["path"], HttpPeer.body(rec)) == ("HTTP/2", "/svc/M", b"x")


def test_switching_protocols_then_raw_echo():
    with HttpPeer() as peer:
        peer.script({"status": 101, "headers": [["Upgrade", "echo"], ["Connection", "Upgrade"]], "echo": True})
        s = socket.create_connection(("127.0.0.1", peer.port), timeout=10)
        s.sendall(b"GET /up HTTP/1.1\r\nHost: x\r\nUpgrade: echo\r\nConnection: Upgrade\r\n\r\n")
        head = b""
        while b"\r\n\r\n" not in head:
            head += s.recv(100)
        assert head.startswith(b"HTTP/1.1 101")
        s.sendall(b"ping")
        got = b""
        while len(got) < 4:
            got += s.recv(4)
        assert got == b"ping"
        s.close()


def test_recording_proxy_forwards_and_tunnels(pki):
    with HttpPeer() as plain, HttpPeer(tls=pki.server_context(require_client_cert=False)) as secure, \
            RecordingProxy() as proxy:
        plain.script({"body": "plain"})
        secure.script({"body": "tunnelled"})
        px = "http://user:pw@127.0.0.1:%d" % proxy.port
        assert curl("-x", px, plain.url("/p")).stdout == b"plain"
        assert curl("-x", px, "--cacert", pki.ca_crt,
                    "https://localhost:%d/t" % secure.port).stdout == b"tunnelled"
        first, second = proxy.wait_records(2)
        assert first["target"] == plain.url("/p")
        assert ["Proxy-Authorization", "Basic dXNlcjpwdw=="] in first["headers"]
        assert (second["method"], second["target"]) == ("CONNECT", "localhost:%d" % secure.port)
        assert plain.records[0]["path"] == "/p"


def test_generated_body_digest_is_reproducible():
    # A test that checks a download's SHA-1 computes it from pattern_bytes.
    assert hashlib.sha1(pattern_bytes(0, 1000)).hexdigest() == hashlib.sha1(
        bytes(i % 251 for i in range(1000))).hexdigest()
    assert pattern_bytes(250, 3) == bytes([250, 0, 1])


def connected_sockets():
    """(own address, peer's address) -> TCP_NODELAY of every connected TCP
    socket of this process (the peers run in it)."""
    out = {}
    for fd in os.listdir("/proc/self/fd"):
        try:
            if not os.readlink("/proc/self/fd/" + fd).startswith("socket:"):
                continue
            s = socket.socket(fileno=os.dup(int(fd)))
        except OSError:
            continue
        with s:
            try:
                if s.family == socket.AF_INET and s.type == socket.SOCK_STREAM:
                    out[(s.getsockname(), s.getpeername())] = \
                        s.getsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY)
            except OSError:
                pass
    return out


def test_every_peer_socket_sends_a_replys_pieces_at_once():
    # A reply in several writes (head, then body) on a kept connection waits
    # for the client's delayed acknowledgement otherwise, some 40 ms a reply.
    with Controller() as ctl, HttpPeer() as origin, RecordingProxy() as proxy:
        with socket.create_connection(("127.0.0.1", ctl.port), timeout=30) as c:
            c.sendall(b"POST / HTTP/1.1\r\nContent-Length: 0\r\n\r\n")
            assert c.recv(100).startswith(b"HTTP/1.1 ")
            assert connected_sockets()[(c.getpeername(), c.getsockname())], "the controller's end"
        with socket.create_connection(("127.0.0.1", proxy.port), timeout=30) as c:
            c.sendall(b"CONNECT 127.0.0.1:%d HTTP/1.1\r\n\r\n" % origin.port)
            assert c.recv(100).startswith(b"HTTP/1.1 200 ")
            c.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
            assert c.recv(100).startswith(b"HTTP/1.1 ")
            now = connected_sockets()
            assert now[(c.getpeername(), c.getsockname())], "the proxy's end"
            at_origin = ("127.0.0.1", origin.port)
            tunnel = {k: v for k, v in now.items() if at_origin in k}
            assert len(tunnel) == 2 and all(tunnel.values()), "the proxy's and the origin's ends: %s" % tunnel
