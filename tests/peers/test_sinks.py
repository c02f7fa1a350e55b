"""The secret scan of the log sinks finds what it must: a secret planted in
each kind of sink, through the same peers and helpers that collect the real
ones, is found in it, and so is a private key in each form a log could show
it; what a log may show (a certificate, masked values) is not a finding."""

import base64
import http.client
import os
import socket
import subprocess
import sys
import textwrap

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
import kivpacket as kp  # noqa: E402
import sinks  # noqa: E402
from controller import Controller  # noqa: E402
from kiv_config_e2e import save_output  # noqa: E402
from pki import make_pki  # noqa: E402
from syslog_peer import SyslogPeer  # noqa: E402

API_KEY = "planted-api-key-4711"


@pytest.fixture
def sink_root(tmp_path, monkeypatch):
    """A sink tree of its own with one test file and one test in it."""
    root = tmp_path / "sinks"
    monkeypatch.setenv(sinks.SINK_ENV, str(root / "test_planted" / "one"))
    return root


def scan_finds(root):
    findings, _ = sinks.scan(str(root))
    return [(os.path.relpath(p, root).split(os.sep)[2], s.what) for p, _, s, _ in findings]


# ---- the kinds of sink, each fed the way the real run feeds it

def plant_local_file(tmp_path, data):
    logdir = tmp_path / "sandbox-tmp" / "root" / "bin"
    logdir.mkdir(parents=True)
    (logdir / "agent.log").write_bytes(b"2026-12-16 10:00:00 agent[7]: KIV00001I [main] " + data + b"\n")
    # Not a log by its name, and the stand-ins' own reports: neither is collected.
    (logdir / "marker").write_bytes(data)
    (tmp_path / "sandbox-tmp" / "stand-in").mkdir()
    (tmp_path / "sandbox-tmp" / "stand-in" / "alpha.log").write_bytes(data)
    # Nor anything in the build tree but the logs beside its programs.
    build = tmp_path / "sandbox-tmp" / "build"
    (build / "tests" / "deeper").mkdir(parents=True)
    (build / "tests" / "deeper" / "other.log").write_bytes(data)
    sinks.collect_logs([str(tmp_path / "sandbox-tmp")], sinks.current(), {}, skip=[str(build)])


def plant_program_dir_file(tmp_path, data):
    tests_dir = tmp_path / "build" / "tests"
    tests_dir.mkdir(parents=True)
    (tests_dir / "libtest.log").write_bytes(b"libtest[9]: KIV00005D [run] " + data + b"\n")
    sinks.collect_logs([], sinks.current(), {}, flat=[str(tests_dir)])


def plant_ring(tmp_path, data):
    record = kp.encode_log_record(b"KIV00002D [send] " + data, 1765879200)
    packet = kp.build_message("kiv_hello", None, instance_id="agent", sections=[("kiv_logs", record)])
    with Controller(idle_timeout=1) as ctl:
        conn = http.client.HTTPConnection("127.0.0.1", ctl.port, timeout=10)
        conn.request("POST", "/svc/gxl/agent/libtest", packet, {"Content-Type": kp.CONTENT_TYPE})
        assert conn.getresponse().status == 200
        conn.close()
        assert len(ctl.log_records()) == 1


def plant_syslog(tmp_path, data):
    with SyslogPeer(port=0) as peer:
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.sendto(b"<15>Dec 16 10:00:00 agent[7]: KIV00003D [send] " + data, ("127.0.0.1", peer.port))
        peer.wait_for(lambda lines: lines)


def plant_print_config(tmp_path, data):
    save_output(["print-config", "--no-https"], b"proxy = " + data + b"\n", b"")


def plant_stderr(tmp_path, data):
    save_output(["configure"], b"", b"KIV00004W [configure] " + data + b"\n")


def plant_child_cmdline(tmp_path, data):
    # A child of the watched process with the data as an argument while it
    # runs (the watched process's own command line is not watched).
    parent = subprocess.Popen(["/bin/sh", "-c", '/bin/sh -c "sleep 1.5" "$1"; true', "parent", data.decode()])
    watch = sinks.ChildWatch(parent.pid)
    parent.wait()
    watch.stop()


SINKS = [("files", plant_local_file), ("files", plant_program_dir_file), ("ring", plant_ring),
         ("syslog", plant_syslog), ("output", plant_print_config), ("output", plant_stderr),
         ("cmdline", plant_child_cmdline)]


@pytest.mark.parametrize("kind, plant", SINKS, ids=[p.__name__ for _, p in SINKS])
def test_a_registered_secret_planted_in_a_sink_is_found_there(sink_root, tmp_path, kind, plant):
    sinks.register(API_KEY, "API key")
    plant(tmp_path, b"using key " + API_KEY.encode())
    assert scan_finds(sink_root) == [(kind, "API key")]


@pytest.mark.parametrize("kind, plant", SINKS, ids=[p.__name__ for _, p in SINKS])
def test_a_sink_with_masked_values_only_is_clean(sink_root, tmp_path, kind, plant):
    sinks.register(API_KEY, "API key")
    plant(tmp_path, b"using key ********, proxy http://********@127.0.0.1:3128")
    assert scan_finds(sink_root) == []


# ---- private keys in every form

@pytest.fixture
def rsa_key(tmp_path):
    """An RSA key in PKCS#1 form, as the provisioning service hands them out,
    and its certificate."""
    key, crt = tmp_path / "rsa.key", tmp_path / "rsa.crt"
    subprocess.run(["openssl", "genrsa", "-traditional", "-out", str(key), "1024"], check=True, capture_output=True)
    subprocess.run(["openssl", "req", "-new", "-x509", "-key", str(key), "-subj", "/CN=k", "-days", "1",
                    "-out", str(crt)], check=True, capture_output=True)
    return key.read_text(), crt.read_text()


def der_of(pem, *args):
    return subprocess.run(["openssl", "pkey", "-outform", "DER", *args], input=pem.encode(),
                          capture_output=True, check=True).stdout


def b64_body(pem):
    return "".join(l for l in pem.splitlines() if l and not l.startswith("-----"))


KEY_FORMS = [
    # (what the log shows, how it is made from the PEM text); each taken from
    # past the modulus, which the certificate shows too.
    ("one line of the PEM body", lambda pem: b64_body(pem)[640:704]),
    ("the PEM body unwrapped", lambda pem: b64_body(pem)),
    ("the body wrapped at 76 columns", lambda pem: "\n".join(textwrap.wrap(b64_body(pem), 76)[6:8])),
    ("a short run of the body", lambda pem: b64_body(pem)[501:529]),
    ("the PKCS#8 DER in base64", lambda pem: base64.b64encode(der_of(pem)).decode()[600:660]),
    ("the DER in hex", lambda pem: base64.b64decode(b64_body(pem)).hex()[800:880]),
    ("the DER in upper-case hex", lambda pem: base64.b64decode(b64_body(pem)).hex().upper()[800:880]),
    ("the PEM armour alone", lambda pem: pem.splitlines()[0]),
]


@pytest.mark.parametrize("form, make", KEY_FORMS, ids=[f for f, _ in KEY_FORMS])
def test_a_private_key_is_found_in_each_form(sink_root, tmp_path, rsa_key, form, make):
    pem, _ = rsa_key
    sinks.register_key(pem, "host key")
    plant_stderr(tmp_path, make(pem).encode())
    found = scan_finds(sink_root)
    assert found and all(kind == "output" for kind, _ in found), (form, found)


def test_raw_der_bytes_of_a_key_are_found_in_a_binary_sink(sink_root, tmp_path, rsa_key):
    pem, _ = rsa_key
    sinks.register_key(pem, "host key")
    der = base64.b64decode(b64_body(pem))
    plant_local_file(tmp_path, b"\x00\x01" + der[300:340] + b"\xff")
    assert ("files", "host key, raw DER") in scan_finds(sink_root)


def test_a_certificate_and_the_public_key_are_no_finding(sink_root, tmp_path, rsa_key):
    pem, crt = rsa_key
    sinks.register_key(pem, "host key")
    public = der_of(pem, "-pubout")
    plant_stderr(tmp_path, (crt + base64.b64encode(public).decode() + public.hex()).encode())
    assert scan_finds(sink_root) == []


def test_keys_of_a_test_pki_are_registered_when_made(sink_root, tmp_path):
    pki = make_pki(str(tmp_path / "pki"))
    with open(pki.client_key) as f:
        body = b64_body(f.read())
    plant_syslog(tmp_path, body[:64].encode())        # the first PEM line
    [(kind, what)] = scan_finds(sink_root)
    assert kind == "syslog" and what.startswith("test PKI key") and what.endswith("base64 of its DER")


# ---- what registers itself

def test_secrets_in_arguments_and_in_what_the_controller_sends_are_registered(sink_root, tmp_path):
    sinks.register_arguments(["configure", "--key", "arg-key-0815", "--proxy", "pxuser:PROXYPW1@127.0.0.1:3128",
                              "-H", "user@host", "--key", "k"])
    transport = kp.message_class("kiv_control_proto.transport_config_input")()
    for name, value in (("X-Ingest-Token", "ingest-tok-42"), ("X-Proto-Version", "1.0")):
        el = transport.config.request_headers.elem.add()
        el.key = name
        el.value.str = value
    reprovision = kp.message_class("master_proto.reprovision_input")(api_key="reprov-key-99")
    for body in (transport, reprovision):
        sinks.register_message(body)
    plant_stderr(tmp_path, b"arg-key-0815 PROXYPW1 ingest-tok-42 reprov-key-99 1.0 pxuser user@host k")
    assert sorted(what for _, what in scan_finds(sink_root)) == [
        "API key (--key)", "URL password", "X-Ingest-Token header", "field api_key"]
    # The password also as the proxy's Basic credentials.
    plant_syslog(tmp_path, b"> Proxy-Authorization: Basic " + base64.b64encode(b"pxuser:PROXYPW1"))
    assert ("syslog", "URL password (Basic credentials)") in scan_finds(sink_root)


def test_a_secret_too_short_to_look_for_is_refused():
    with pytest.raises(ValueError):
        sinks.register("abcd", "short")
    assert sinks.register("abcd", "short", strict=False) is False


def test_the_command_fails_on_a_finding_and_on_nothing_to_scan(sink_root, tmp_path):
    scan = [sys.executable, sinks.__file__, "scan", str(sink_root)]
    assert subprocess.run(scan, capture_output=True).returncode == 1     # nothing collected
    sinks.register(API_KEY, "API key")
    plant_stderr(tmp_path, b"nothing secret here")
    clean = subprocess.run(scan, capture_output=True, text=True)
    assert clean.returncode == 0, clean.stdout
    plant_print_config(tmp_path, API_KEY.encode())
    found = subprocess.run(scan, capture_output=True, text=True)
    assert found.returncode == 1
    assert "SECRET IN A LOG SINK: test_planted/one/output/print-config" in found.stdout
    assert API_KEY not in found.stdout, "the report blanks the secret out"
