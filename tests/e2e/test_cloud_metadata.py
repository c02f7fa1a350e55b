"""Host-type detection as a program on libkiv does it at start-up: the
instance-metadata services, a CloudStack DHCP server and the ECS task
endpoint are peers on the sandbox's loopback (tests/peers/metadata_peer.py),
and `print-config` shows what the agent found."""

import os
import subprocess

import pytest

from kiv_config_e2e import BASE, BUILD_DIR, clean_pemra, sandbox_only, save_output
from metadata_peer import AZURE_Q, MetadataPeer, azure_items, ec2_items, ecs_task

pytestmark = sandbox_only

LIBTEST = os.path.join(BUILD_DIR, "tests", "kiv_libtest")
PROGRAM_DIR = "/tmp/kiv-cloud-e2e"


def print_config(env=None, lease_server=None):
    """The detected host type as print-config shows it. With `lease_server`
    the program sees a DHCP lease naming that server (on a /var/lib of its
    own, in a mount namespace of its own)."""
    os.makedirs(PROGRAM_DIR, exist_ok=True)
    argv0 = os.path.join(PROGRAM_DIR, "kiv_libtest")
    full_env = {k: v for k, v in os.environ.items() if not k.startswith("ECS_CONTAINER_METADATA_URI")}
    full_env.update(env or {})
    cmd = [argv0, "print-config"]
    if lease_server is not None:
        script = ('mount -t tmpfs kiv-varlib /var/lib && mkdir -p /var/lib/dhcp && '
                  'printf "lease {\\n  option dhcp-server-identifier %s;\\n}\\n" > /var/lib/dhcp/dhclient.eth0.leases'
                  ' && exec -a "$0" "$@"') % lease_server
        cmd = ["unshare", "--mount", "--propagation", "private", "bash", "-c", script, argv0, LIBTEST, "print-config"]
        r = subprocess.run(cmd, env=full_env, capture_output=True, text=True, timeout=120)
    else:
        r = subprocess.run(cmd, executable=LIBTEST, env=full_env, capture_output=True, text=True, timeout=120)
    save_output(cmd, r.stdout, r.stderr)
    assert r.returncode == 0, r.stderr
    for line in r.stdout.splitlines():
        if line.strip().startswith("host_type = "):
            return line.split("=", 1)[1].strip()
    raise AssertionError("no host_type line: " + r.stdout)


@pytest.fixture(autouse=True)
def _clean():
    clean_pemra()
    os.makedirs(BASE)
    yield


def test_ec2_instance_that_requires_session_tokens():
    with MetadataPeer("169.254.169.254", 80) as md:
        md.set_items(ec2_items())
        md.set_options(token=True)
        assert print_config() == "amazon_ec2"
        reqs = [(r["method"], r["path"], dict((k.lower(), v) for k, v in r["headers"])) for r in md.records]
        assert [(m, p) for m, p, _ in reqs] == [
            ("GET", "/latest/meta-data/"), ("PUT", "/latest/api/token"), ("GET", "/latest/meta-data/")]
        # A token for the probe's 30 seconds, and never a proxy in between.
        assert reqs[1][2]["x-aws-ec2-metadata-token-ttl-seconds"] == "30"
        assert reqs[2][2]["x-aws-ec2-metadata-token"] == "AQAEAtoken-1"


def test_azure_vm_answers_only_with_its_header():
    with MetadataPeer("169.254.169.254", 80) as md:
        md.set_items(azure_items())
        md.set_options(require_header=["Metadata", "true"])
        assert print_config() == "ms_azure"
        assert md.records[-1]["path"] == "/metadata/instance/" + AZURE_Q


def test_metadata_through_a_proxy_is_not_believed():
    with MetadataPeer("169.254.169.254", 80) as md:
        md.set_items(ec2_items())
        md.set_options(via=True)
        assert print_config() == "standalone"


def test_cloudstack_server_named_by_the_dhcp_lease():
    with MetadataPeer("127.0.0.44", 80) as cs:
        cs.set_items({"/latest/meta-data/": "instance-id\n"})
        assert print_config(lease_server="127.0.0.44") == "cloudstack"
        assert [r["path"] for r in cs.records] == ["/latest/meta-data/"]


def test_fargate_task_by_its_metadata_variable():
    with MetadataPeer("127.0.0.45", 80, content_type="application/json") as task:
        task.set_items({"/v4/abc/task": ecs_task("FARGATE")})
        env = {"ECS_CONTAINER_METADATA_URI_V4": "http://127.0.0.45/v4/abc"}
        assert print_config(env) == "amazon_ecs"
        # An EC2-launched task is not Fargate: the host is standalone.
        task.set_items({"/v4/abc/task": ecs_task("EC2")})
        assert print_config(env) == "standalone"


def test_nothing_answers_standalone():
    assert print_config() == "standalone"


# ---- the host metadata record of a cloud host, as print-metadata shows it.

def print_metadata(tmp_path, env=None, lease_server=None):
    """The record's document as a dict (lists as lists)."""
    from google.protobuf import text_format
    import kivpacket as kp
    root = tmp_path / "root"
    root.mkdir(exist_ok=True)
    full_env = {k: v for k, v in os.environ.items() if not k.startswith("ECS_CONTAINER_METADATA_URI")}
    full_env.update(env or {})
    r = subprocess.run([LIBTEST, "print-metadata", "--root-dir", str(root), "--share-dir", str(tmp_path / "share")],
                       env=full_env, stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=120)
    save_output(["print-metadata"], r.stdout, r.stderr)
    assert r.returncode == 0, r.stderr
    head = "\n*** host metadata ***\n\n"
    assert r.stdout.startswith(head), r.stdout + r.stderr
    record = kp.message_class("host_metadata.metadata")()
    text_format.Parse(r.stdout[len(head):], record)
    out = {}
    for e in record.data.elem:
        v = e.value
        out[e.key] = [x.str for x in v.list.elem] if v.HasField("list") else (
            v.str if v.HasField("str") else "<dict>" if v.HasField("dict") else None)
    return out, r.stderr


def test_ec2_instance_metadata_in_the_record(tmp_path):
    with MetadataPeer("169.254.169.254", 80) as md:
        md.set_items(ec2_items(macs=("0a:1b:2c:3d:4e:5f", "0a:1b:2c:3d:4e:60")))
        md.set_options(token=True)
        doc, log = print_metadata(tmp_path)
    assert doc["host_type"] == "amazon_ec2"
    assert doc["ec2_instance_id"] == "i-0123456789abcdef0"
    assert doc["ec2_instance_type"] == "t3.micro"
    assert doc["ec2_region"] == "eu-west-1"
    assert doc["ec2_account_id"] == "123456789012"
    assert doc["account_ids"] == ["123456789012"]
    assert doc["ec2_vpc"] == ["vpc-0123abcd"]
    assert doc["macs"] == ["0a:1b:2c:3d:4e:5f", "0a:1b:2c:3d:4e:60"]
    assert doc["local_hostname"] == "ip-10-0-0-5.eu-west-1.compute.internal"
    # The session token never reaches a log.
    assert "AQAEAtoken-1" not in log


def test_fargate_task_metadata_in_the_record(tmp_path):
    containers = [{"DockerId": "c1", "DockerName": "web", "ImageID": "sha256:1", "Image": "web:1",
                   "Labels": {"com.amazonaws.ecs.cluster": "prod"},
                   "Networks": [{"NetworkMode": "awsvpc", "IPv4Addresses": ["10.0.9.5"],
                                 "PrivateDNSName": "ip-10-0-9-5.internal"}]}]
    with MetadataPeer("169.254.170.2", 80, content_type="application/json") as task:
        # The older ARN form, without the cluster.
        task.set_items({"/v2/metadata": ecs_task(
            None, arn="arn:aws:ecs:us-east-1:111122223333:task/0123abcd", containers=containers)})
        doc, _ = print_metadata(tmp_path)
    assert doc["host_type"] == "amazon_ecs"
    assert (doc["ec2_region"], doc["ec2_account_id"], doc["ec2_instance_id"]) == \
        ("us-east-1", "111122223333", "0123abcd")
    assert doc["ec2_ami_id"] == "web:7"
    assert doc["ec2_instance_type"] == "fargate"
    assert doc["local_hostname"] == "ip-10-0-9-5.internal"
    assert doc["container_metadata"] == "<dict>"
