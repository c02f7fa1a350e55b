"""Host metadata: the record describes the host's interfaces, networks and
names as the host itself shows them; print-metadata prints it; the check-in
carries it (the hello always, a ready only when it is due for a rebuild), the
controller may ask for it, and the master uploads it to the ingestion endpoint
as "hostmeta".

Everything runs inside the sandbox: an interface with public and private
IPv4 and IPv6 addresses (a second one down), a private host name, and a hosts
file with nsswitch "files" bind-mounted over the sandbox's own /etc, so the
reverse lookups never leave the machine."""

import os
import shutil
import socket
import subprocess

import pytest
from google.protobuf import text_format

import kivpacket as kp
from controller import Controller, Idle, Request, Shutdown
from ingest_peer import IngestPeer
from kiv_config_e2e import save_output

BUILD = os.environ.get("KIV_BUILD_DIR", "")
PROGRAM = os.path.join(BUILD, "tests", "kiv_libtest")
HOST_UUID = "0a0b0c0d-1111-4222-8333-444455556666"

# 11.22.33.40 answers with a single-label name and 11.22.33.41 with a label
# outside the known top-level domains: both are passed over for the next.
HOSTS = """127.0.0.1 localhost
11.22.33.40 intranet
11.22.33.41 box.internal
11.22.33.44 Web.Example.COM
"""


def cls(name):
    c = kp.message_class(name)
    assert c is not None, "generated class %s missing" % name
    return c


def sh(*cmd):
    subprocess.run(cmd, check=True, stdin=subprocess.DEVNULL, capture_output=True, timeout=120)


@pytest.fixture(scope="module")
def host(tmp_path_factory):
    # Only ever inside the sandbox's own namespaces (its /dev/shm is seen in
    # no other mount namespace): never the machine's.
    with open("/proc/self/mountinfo") as f:
        if not any(l.split()[4] == "/dev/shm" and l.rstrip().split(" - ")[1].split()[1] == "kiv-sandbox"
                   for l in f):
            pytest.skip("not inside kiv-sandbox")
    etc = tmp_path_factory.mktemp("etc")
    (etc / "hosts").write_text(HOSTS)
    (etc / "nsswitch.conf").write_text("hosts: files\n")
    sh("mount", "--bind", str(etc / "hosts"), "/etc/hosts")
    sh("mount", "--bind", str(etc / "nsswitch.conf"), "/etc/nsswitch.conf")
    sh("hostname", "Kiv-Meta-Host")
    # A veth end stands for the host's interface (this kernel has no dummy
    # links); its peer carries no address.
    sh("ip", "link", "add", "kivmeta0", "type", "veth", "peer", "name", "kivmeta0p")
    for a in ("11.22.33.44/24", "11.22.33.40/24", "11.22.33.41/24", "192.168.77.10/20"):
        sh("ip", "addr", "add", a, "dev", "kivmeta0")
    for a in ("2a01:4f8:1:2::5/64", "fd42::7/64"):
        sh("ip", "-6", "addr", "add", a, "dev", "kivmeta0", "nodad")
    sh("ip", "link", "set", "kivmeta0", "up")
    # An interface that is down is no part of the host's addresses.
    sh("ip", "link", "add", "kivmeta1", "type", "veth", "peer", "name", "kivmeta1p")
    sh("ip", "addr", "add", "11.22.99.1/24", "dev", "kivmeta1")
    yield
    sh("ip", "link", "del", "kivmeta0")
    sh("ip", "link", "del", "kivmeta1")


def lists(record):
    out = {}
    for e in record.data.elem:
        v = e.value
        if v.HasField("list"):
            out[e.key] = [x.str for x in v.list.elem]
        elif v.HasField("str"):
            out[e.key] = v.str
        elif v.HasField("b"):
            out[e.key] = v.b
        elif v.HasField("i"):
            out[e.key] = v.i
    return out


def run(tmp, *args, mode="agent"):
    root = tmp / "root"
    root.mkdir(exist_ok=True)
    r = subprocess.run([PROGRAM, "--t-mode", mode, *args, "--root-dir", str(root),
                        "--share-dir", str(tmp / "share")],
                       stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
    save_output(args, r.stdout, r.stderr)
    return r


def test_print_metadata_describes_the_hosts_interfaces_and_names(host, tmp_path):
    out = run(tmp_path, "print-metadata")
    assert out.returncode == 0, out.stderr.decode(errors="replace")[-3000:]
    text = out.stdout.decode()
    assert text.startswith("\n*** host metadata ***\n\n")
    record = cls("host_metadata.metadata")()
    text_format.Parse(text[len("\n*** host metadata ***\n\n"):], record)
    assert len(record.data_checksum) == 20 and record.timestamp > 0
    doc = lists(record)
    keys = [e.key for e in record.data.elem]
    assert keys[:4] == ["version", "os_type", "os_details", "host_type"]
    # No metadata service answers in the sandbox: detection finds a standalone host.
    assert doc["host_type"] == "standalone" and "is_role" not in doc   # not registered

    assert doc["public_ipv4"] == ["11.22.33.40", "11.22.33.41", "11.22.33.44"]
    assert doc["public_ipv4_net"] == ["11.22.33.0/24"]
    # The sandbox's stand-ins for the metadata services are link-local
    # addresses on loopback: reserved, so local.
    assert doc["local_ipv4"] == ["169.254.169.254", "169.254.170.2", "192.168.77.10"]
    assert doc["local_ipv4_net"] == ["169.254.169.254/32", "169.254.170.2/32", "192.168.64.0/20"]
    assert doc["public_ipv6"] == ["2a01:4f8:1:2::5"]
    assert doc["public_ipv6_net"] == ["2a01:4f8:1:2::/64"]
    assert "fd42::7" in doc["local_ipv6"]
    assert "fd42::/64" in doc["local_ipv6_net"]
    assert all("%" not in a for a in doc["local_ipv6"])
    assert "11.22.99.1" not in str(doc)
    assert "127.0.0.1" not in str(doc) and "::1" not in doc["local_ipv6"]
    assert doc["public_hostname"] == "web.example.com"
    assert doc["local_hostname"] == "kiv-meta-host"
    assert keys[-2:] == ["total_mem_mb", "num_logical_processors"]
    assert doc["total_mem_mb"] > 0 and doc["num_logical_processors"] > 0


def test_local_mode_has_no_host_metadata(host, tmp_path):
    out = run(tmp_path, "print-metadata", mode="local")
    assert out.returncode == 1
    assert out.stderr.decode().endswith("Failed to read host metadata")
    assert out.stdout == b""


def transport_input(port):
    body = cls("kiv_control_proto.transport_config_input")()
    body.config_version = "hm1"
    c = body.config
    c.account_id = "acct-7"
    ep = c.endpoints.add()
    ep.schema = 1
    ep.host = "127.0.0.1"
    ep.port = port
    ep.uri_ref = "/ingest"
    c.enabled_types.append("hostmeta")
    return body


def test_checkins_carry_the_record_and_the_master_uploads_it(host, tmp_path):
    with Controller(idle_timeout=1) as ctl, IngestPeer() as ingest:
        ctl.script(
            # cycle 1: unregistered
            Request("kiv_register", cls("kiv_control_proto.register_input")(host_uuid=HOST_UUID)),
            Request("kiv_transport_config", transport_input(ingest.port)),
            Idle(1),
            # cycle 2: hello
            Idle(1),
            # cycle 3: ready, the hello having asked for a refresh
            Idle(1),
            # cycle 4: ready with a fresh record; the controller asks for it
            Request("kiv_get_host_metadata"),
            Idle(1),
            Shutdown(),
        )
        out = run(tmp_path, "--t-master", "--t-direct", "-H", "127.0.0.1", "-P", str(ctl.port),
                  "--no-https")
        assert out.returncode == 0, out.stderr.decode(errors="replace")[-4000:]
        assert ctl.callback_errors == []
        uploads = ingest.wait_uploads(1)

    checkins = [e for e in ctl.records() if e.packet is not None and e.packet.kind == "message"
                and e.packet.name in kp.CHECKIN_MESSAGES]
    # The last ready is the one answered with the shutdown.
    assert [e.packet.name for e in checkins] == ["kiv_unregistered", "kiv_hello", "kiv_ready",
                                                 "kiv_ready", "kiv_ready"]
    sections = [e.packet.section("host_metadata") for e in checkins]
    assert [s is not None for s in sections] == [True, True, True, False, False]
    records = [kp.parse_message("host_metadata.metadata", s.data) for s in sections[:3]]
    assert not records[0].HasField("host_uuid")
    assert not records[0].HasField("transport_status")   # no upload while unregistered
    assert records[1].host_uuid == HOST_UUID

    # The hello's record went to the ingestion endpoint, byte for byte, as
    # it was before the upload's outcome was added to it.
    assert len(uploads) == 1
    up = uploads[0]
    assert (up.account, up.data_type) == ("acct-7", "hostmeta")
    assert up.content_type.endswith("/protobuf")
    sent = cls("host_metadata.metadata")()
    sent.CopyFrom(records[1])
    assert sent.transport_status.request_error == 0
    assert sent.transport_status.response_code == 200
    sent.ClearField("transport_status")
    assert up.body == sent.SerializeToString()

    # The rebuilt record of cycle 3 is unchanged: same checksum, and the
    # upload is not repeated before its time.
    assert records[2].data_checksum == records[1].data_checksum
    assert records[2].timestamp >= records[1].timestamp

    reply = [e for e in ctl.packets("response", "kiv_get_host_metadata")]
    assert len(reply) == 1 and reply[0].packet.header.response.status == 200
    asked = reply[0].body_message().metadata
    assert asked.host_uuid == HOST_UUID
    assert asked.data_checksum == records[1].data_checksum


def record_of(exchange):
    """The host metadata record a check-in or a reply carries, decoded as the
    controller decodes it (strict UTF-8 in every string)."""
    if exchange.packet.kind == "response":
        return exchange.body_message().metadata
    section = exchange.packet.section("host_metadata")
    return None if section is None else kp.parse_message("host_metadata.metadata", section.data)


@pytest.fixture
def hostname_restored():
    saved = socket.gethostname()
    yield
    socket.sethostname(saved)


# (host name, what the log says of it)
HOSTNAMES = [
    (b"good-name", None),
    (b"bad\xffname\nX-Injected: 1", '"bad\\xffname\\x0ax-injected: 1"'),
    (b"crlf\r\nname", '"crlf\\x0d\\x0aname"'),
]


def test_a_host_name_that_is_no_text_is_left_out_of_a_record_that_still_decodes(tmp_path, hostname_restored):
    keys = {}
    for name, logged in HOSTNAMES:
        socket.sethostname(name)
        with Controller(idle_timeout=1) as ctl:
            ctl.script(Request("kiv_get_host_metadata"), Shutdown())
            out = run(tmp_path, "-H", "127.0.0.1", "-P", str(ctl.port), "--no-https", "-l", "trace")
            assert out.returncode == 0, out.stderr.decode(errors="replace")[-4000:]
            assert ctl.callback_errors == []
            carriers = [e for e in ctl.records() if e.packet is not None and e.packet.name in
                        ("kiv_unregistered", "kiv_get_host_metadata") and e.packet.kind in ("message", "response")]
            assert [e.packet.name for e in carriers] == ["kiv_unregistered", "kiv_get_host_metadata"]
            records = [record_of(e) for e in carriers]
        err = out.stderr.decode(errors="replace")
        keys[name] = [e.key for e in records[1].data.elem]
        assert records[0].data_checksum == records[1].data_checksum
        if logged is None:
            assert lists(records[1])["local_hostname"] == "good-name"
            assert "KIV00752" not in err
        else:
            # Said once for both builds, escaped, on one line.
            assert err.count("KIV00752") == 1, err[-3000:]
            assert logged in err
            assert "\r" not in err and "\nx-injected" not in err.lower()
    good = keys[b"good-name"]
    for name, _ in HOSTNAMES[1:]:
        assert keys[name] == [k for k in good if k != "local_hostname"], name


def test_the_hello_after_a_registration_carries_the_host_uuid_after_a_failed_build(tmp_path):
    # An EC2 host whose metadata service fails one build: the unregistered
    # check-in after it keeps the record of before (a periodic rebuild waits
    # out the back-off), but the hello after the registration that follows
    # builds at once.
    from metadata_peer import MetadataPeer, ec2_items
    with MetadataPeer("169.254.169.254", 80) as md, Controller(idle_timeout=1) as ctl:
        md.set_items(ec2_items())

        def service(ex):
            if ex.packet is None:
                return None
            if ex.packet.kind == "response" and ex.packet.name == "kiv_transport_config":
                md.set_options(require_header=["X-Not-Sent", "1"])   # every item 400: the next build fails
            elif ex.packet.kind == "message" and ex.packet.name == "kiv_unregistered" and ex.cycle == 2:
                md.set_options(require_header=None)
            return None

        ctl.on_packet = service
        ctl.script(
            # cycle 1: the transport configuration asks for a new record
            Request("kiv_transport_config", transport_input(9)),   # no upload: not the master
            Idle(1),
            # cycle 2: its build fails; the controller registers the host
            Request("kiv_register", cls("kiv_control_proto.register_input")(host_uuid=HOST_UUID)),
            Idle(1),
            # cycle 3: the hello
            Shutdown(),
        )
        out = run(tmp_path, "-t", "amazon_ec2", "-H", "127.0.0.1", "-P", str(ctl.port), "--no-https")
        err = out.stderr.decode(errors="replace")
        assert out.returncode == 0, err[-4000:]
        assert ctl.callback_errors == []
    checkins = [e for e in ctl.records() if e.packet is not None and e.packet.kind == "message"
                and e.packet.name in kp.CHECKIN_MESSAGES]
    assert [e.packet.name for e in checkins] == ["kiv_unregistered", "kiv_unregistered", "kiv_hello"]
    first, failed, hello = [record_of(e) for e in checkins]
    assert "Could not extract API metadata" in err, err
    assert failed.data_checksum == first.data_checksum and not failed.HasField("host_uuid")
    assert hello is not None and hello.host_uuid == HOST_UUID
    assert lists(hello)["ec2_instance_id"] == "i-0123456789abcdef0"
