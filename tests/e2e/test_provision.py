"""The provision and print-prov-meta commands as real processes against test
provisioning services: a home and a backup service over HTTPS that accept only
the package's provisioning certificate, record what the agent sends and play
the service's replies. Certificates and keys come from the openssl command."""

import hashlib
import json
import os
import shutil
import subprocess
import time

import pytest

import sinks
from http_peer import HttpPeer
from kiv_config_e2e import BASE, SHARED_ETC, builtin_controller_host, fresh_pemra, run, sandbox_only
from pki import make_pki
from test_main_tls import builtin_host_on_loopback  # noqa: F401 (a fixture)

pytestmark = sandbox_only

HOST_CRT = os.path.join(SHARED_ETC, "host_crt.pem")
HOST_KEY = os.path.join(SHARED_ETC, "host_key.pem")
API_KEY_ENTRY = os.path.join(SHARED_ETC, "agent_api_key")


@pytest.fixture(autouse=True)
def pemra():
    yield from fresh_pemra()


@pytest.fixture
def pki(tmp_path):
    p = make_pki(str(tmp_path / "pki"), server_names=["localhost", "127.0.0.1", builtin_controller_host()],
                 client_cn="provisioning")
    # What the package installs: the provisioning identity and the CA.
    etc = os.path.join(BASE, "etc")
    os.makedirs(etc, exist_ok=True)
    shutil.copy(p.client_crt, os.path.join(etc, "prov_crt.pem"))
    shutil.copy(p.client_key, os.path.join(etc, "prov_key.pem"))
    shutil.copy(p.ca_crt, os.path.join(etc, "ca_crt.pem"))
    return p


@pytest.fixture
def services(pki):
    tls = pki.server_context(require_client_cert=True)
    with HttpPeer(tls=tls) as home, HttpPeer(tls=tls) as backup:
        yield home, backup


@pytest.fixture
def host_pair(tmp_path):
    """A new host certificate and its RSA key in PKCS#1 form, as the service makes them."""
    key, crt = tmp_path / "host.key", tmp_path / "host.crt"
    subprocess.run(["openssl", "genrsa", "-traditional", "-out", str(key), "1024"], check=True,
                   capture_output=True)
    subprocess.run(["openssl", "req", "-new", "-x509", "-key", str(key), "-subj", "/CN=new-host", "-days", "2",
                    "-out", str(crt)], check=True, capture_output=True)
    sinks.register_key(str(key), "provisioned host key")
    return crt.read_text(), key.read_text()


def error_reply(status, **members):
    return {"status": status, "headers": [["Content-Type", "application/json"]], "body": json.dumps(members),
            "repeat": True}


def provision(home, *extra, backup=None, key="api-key-1"):
    args = ["provision", "-H", "127.0.0.1", "-P", str(home.port), "--proxy", "0", "-t", "standalone"]
    if backup is not None:
        args += ["-BH", "127.0.0.1", "-BP", str(backup.port)]
    if key:
        args += ["--key", key]
    return run(args + list(extra), timeout=120)


def test_a_provisioned_host_gets_its_pair_and_forgets_the_stored_key(services, host_pair):
    home, _ = services
    assert run(["configure", "--key", "stored-key-7"]).returncode == 0
    assert os.path.exists(API_KEY_ENTRY)
    # The package's provisioning key, installed readable by all, is its
    # owner's alone once it is used.
    prov_key = os.path.join(BASE, "etc", "prov_key.pem")
    os.chmod(prov_key, 0o644)
    crt, key = host_pair
    home.script({"status": 200, "body": crt + key})
    r = provision(home, key=None)
    assert r.returncode == 0, r.stderr
    with open(HOST_CRT) as f:
        assert f.read() == crt
    with open(HOST_KEY) as f:
        assert f.read() == key
    assert os.stat(HOST_KEY).st_mode & 0o777 == 0o600
    assert os.stat(prov_key).st_mode & 0o777 == 0o600
    assert not os.path.exists(API_KEY_ENTRY), "the key is deleted once the host has its pair"
    (rec,) = home.records
    assert rec["method"] == "POST"
    assert rec["path"].startswith("/tovan/") and rec["path"].endswith("/agent/testapp/new"), rec["path"]
    assert rec["client_cn"] == "provisioning"
    headers = dict((k.lower(), v) for k, v in rec["headers"])
    assert headers["x-pemra-api-key"] == "stored-key-7"
    assert headers["x-pemra-inst-type"] == "host"
    body = json.loads(HttpPeer.body(rec))
    assert body["environment_type"] == "datacenter"
    assert body["time_remaining"] >= 0
    # the body is logged by its digest only
    assert "stored-key-7" not in r.stderr
    assert '"environment_type"' not in r.stderr


def test_a_missing_deployment_is_retried_on_the_home_service_and_exits_11(services):
    home, backup = services
    home.script(error_reply(404, code="not_found", originator="deploy", retry_wait_hint=1))
    r = provision(home, "--prov-timeout", "3", backup=backup)
    assert r.returncode == 11, r.stderr
    assert "Could not provision the host, try again" in r.stderr
    assert len(home.records) >= 2, "retried until the time is up"
    assert backup.records == [], "a missing deployment does not switch controllers"
    assert not os.path.exists(HOST_CRT) and not os.path.exists(HOST_KEY)


def request_errors(services, hint, seconds):
    """Both services answer every request with a request error and `hint`:
    the provision command's run, and its requests as (time, service) in
    time order."""
    home, backup = services
    for peer in services:
        peer.script(error_reply(503, code="request_error", retry_wait_hint=hint))
    r = provision(home, "--prov-timeout", str(seconds), backup=backup)
    assert r.returncode == 1, r.stderr
    return r, sorted([(rec["time"], "home") for rec in home.records] +
                     [(rec["time"], "backup") for rec in backup.records])


def test_request_errors_alternate_between_backup_and_home(services):
    # Time for three attempts however slow each one is here.
    r, times = request_errors(services, 1, 10)
    order = [who for _, who in times]
    assert len(order) >= 3, order
    assert order[:3] == ["home", "backup", "home"], order
    assert "Will make another attempt in 1 seconds" in r.stderr


def spaced(times):
    """The gaps between attempts (seconds), in order."""
    times = sorted(times)
    return [round(b - a, 2) for a, b in zip(times, times[1:])]


def test_a_hint_of_0_still_waits_a_second_between_attempts(services):
    r, requests = request_errors(services, 0, 6)
    times = [t for t, _ in requests]
    # At least a retry, and never more than one attempt a second.
    assert 2 <= len(times) <= 7, "%d requests in 6 s" % len(times)
    assert all(gap >= 0.9 for gap in spaced(times)), spaced(times)
    assert "Will make another attempt in 1 seconds" in r.stderr


def test_errors_the_service_does_not_ask_to_retry_end_at_once(services):
    home, _ = services
    home.script(error_reply(403, code="forbidden", description="bad key", retry_wait_hint=1))
    r = provision(home, "--prov-timeout", "30")
    assert r.returncode == 1, r.stderr
    assert len(home.records) == 1
    assert "(tovan/forbidden) bad key" in r.stderr
    assert r.stderr.rstrip().endswith("Could not provision the host")


def test_a_reply_without_a_matching_pair_keeps_the_key(services, host_pair, tmp_path):
    home, _ = services
    crt, _ = host_pair
    other = tmp_path / "other.key"
    subprocess.run(["openssl", "genrsa", "-traditional", "-out", str(other), "1024"], check=True,
                   capture_output=True)
    sinks.register_key(str(other), "provisioned key of another pair")
    assert run(["configure", "--key", "stored-key-7"]).returncode == 0
    home.script({"status": 200, "body": crt + other.read_text()})
    r = provision(home, "--no-block", key=None)
    assert r.returncode == 1, r.stderr
    assert len(home.records) == 1, "--no-block makes one attempt"
    assert json.loads(HttpPeer.body(home.records[0]))["time_remaining"] == 0
    assert not os.path.exists(HOST_CRT) and not os.path.exists(HOST_KEY)
    assert os.path.exists(API_KEY_ENTRY)


def test_an_already_provisioned_host_is_left_alone(services, host_pair):
    home, _ = services
    crt, key = host_pair
    os.makedirs(SHARED_ETC, exist_ok=True)
    with open(HOST_CRT, "w") as f:
        f.write(crt)
    with open(HOST_KEY, "w") as f:
        f.write(key)
    r = provision(home)
    assert r.returncode == 1
    assert "Cannot automatically provision an already provisioned host" in r.stderr
    assert home.records == []


def test_without_a_key_a_datacenter_host_cannot_provision(services):
    home, _ = services
    r = provision(home, key=None)
    assert r.returncode == 1
    assert "KIV00070" in r.stderr
    assert home.records == []


def test_print_prov_meta_prints_the_claim_of_this_host():
    r = run(["print-prov-meta", "-t", "standalone"])
    assert r.returncode == 0, r.stderr
    lines = r.stdout.split("\n")
    assert lines[0] == "X-Pemra-Inst-Type: host"
    assert lines[1] == "X-Pemra-Identity-Token: "
    body = json.loads(lines[2])
    assert body["environment_type"] == "datacenter"
    assert body["local_hostname"] == "kiv-sandbox"
    assert "time_remaining" not in body
    assert "127.0.0.1" not in body.get("ip_addresses", [])


def test_a_master_without_credentials_provisions_in_its_passes(tmp_path, pki):
    # The master's first pass fails with a request error and idles for the
    # service's hint; the next pass gets the pair and checks in with it.
    from controller import Controller, Reply, Shutdown
    from test_main_cycle import Agent
    crt_path, key_path = pki.issue("new-host", client=True)
    with open(crt_path) as f:
        crt = f.read()
    with open(key_path) as f:
        key = f.read()
    attempts = []

    def provisioning(ex):
        if not ex.path.endswith("/new"):
            return None
        attempts.append(ex)
        if len(attempts) == 1:
            return Reply.http(503, json.dumps({"code": "request_error", "retry_wait_hint": 1}).encode(),
                              headers=[("Content-Type", "application/json")])
        return Reply.http(200, (crt + key).encode())

    root = tmp_path / "agent" / "root" / "etc"
    root.mkdir(parents=True)
    shutil.copy(pki.client_crt, root / "prov_crt.pem")
    shutil.copy(pki.client_key, root / "prov_key.pem")
    shutil.copy(pki.ca_crt, root / "ca_crt.pem")
    with Controller(idle_timeout=60, tls=pki.server_context(require_client_cert=True)) as ctl:
        ctl.on_packet = provisioning
        ctl.script(Shutdown())
        agent = Agent(tmp_path, ctl.port, args=("--key", "master-key", "-t", "standalone"),
                      test_args=("--t-master",), https=True)
        try:
            assert agent.wait(60) == 0, agent.stderr()
            err = agent.stderr()
            assert len(attempts) == 2, err
            assert "Will make another attempt in 1 seconds" in err
            assert "No SSL credentials to connect yet" in err
            assert attempts[1].time - attempts[0].time >= 0.9, "the pass waited the hint"
            assert [a.tls_subject for a in attempts] == [attempts[0].tls_subject] * 2
            assert "provisioning" in str(attempts[0].tls_subject)
            assert (agent.share / "etc" / "host_crt.pem").read_text() == crt
            assert (agent.share / "etc" / "host_key.pem").read_text() == key
            checkins = [e for e in ctl.records() if e.packet is not None]
            assert [e.packet.name for e in checkins][:1] == ["kiv_unregistered"]
            assert "new-host" in str(checkins[0].tls_subject), "the check-in shows the new certificate"
        finally:
            agent.stop()


def test_a_master_waits_a_second_between_passes_whatever_the_hint(tmp_path, pki):
    from controller import Controller, Reply
    from test_main_cycle import Agent
    attempts = []

    def provisioning(ex):
        if not ex.path.endswith("/new"):
            return None
        attempts.append(ex.time)
        return Reply.http(503, json.dumps({"code": "request_error", "retry_wait_hint": 0}).encode(),
                          headers=[("Content-Type", "application/json")])

    root = tmp_path / "agent" / "root" / "etc"
    root.mkdir(parents=True)
    shutil.copy(pki.client_crt, root / "prov_crt.pem")
    shutil.copy(pki.client_key, root / "prov_key.pem")
    shutil.copy(pki.ca_crt, root / "ca_crt.pem")
    with Controller(tls=pki.server_context(require_client_cert=True)) as ctl:
        ctl.on_packet = provisioning
        agent = Agent(tmp_path, ctl.port, args=("--key", "master-key", "-t", "standalone"),
                      test_args=("--t-master",), https=True)
        try:
            ctl.wait_for(lambda exs: len(attempts) >= 3, timeout=60)
            time.sleep(max(0.0, attempts[0] + 3.5 - time.time()))
        finally:
            agent.stop()
    err = agent.stderr()
    window = [t for t in attempts if t <= attempts[0] + 3]
    assert len(window) <= 4, "%d attempts in 3 s\n%s" % (len(window), err[-3000:])
    assert all(gap >= 0.9 for gap in spaced(attempts)), spaced(attempts)
    assert "Will make another attempt in 1 seconds" in err


def prov_meta(host_type, env=None):
    r = run(["print-prov-meta", "-t", host_type], env=env)
    assert r.returncode == 0, r.stderr
    lines = r.stdout.split("\n")
    assert lines[0] == "X-Pemra-Inst-Type: host"
    return r, lines


def uuid_of_md5(text):
    d = hashlib.md5(text.encode()).hexdigest().upper()
    return "%s-%s-%s-%s-%s" % (d[:8], d[8:12], d[12:16], d[16:20], d[20:])


def test_an_ec2_instance_claims_itself_without_a_key(services, host_pair):
    from metadata_peer import EC2_ACCOUNT, EC2_INSTANCE_ID, EC2_REGION, MetadataPeer, ec2_items
    home, _ = services
    crt, key = host_pair
    home.script({"status": 200, "body": crt + key})
    items = ec2_items(macs=("0a:00:00:00:00:01", "0a:00:00:00:00:02"))
    # a signature with characters that would break a pasted-in document
    items["/latest/dynamic/instance-identity/pkcs7"] = 'MIAG"\\\nCSqG'
    items["/latest/meta-data/network/interfaces/macs/0a:00:00:00:00:01/interface-id"] = "eni-1"
    document = items["/latest/dynamic/instance-identity/document"]
    with MetadataPeer("169.254.169.254", 80) as md:
        md.set_items(items)
        md.set_options(token=True)
        r = run(["provision", "-H", "127.0.0.1", "-P", str(home.port), "--proxy", "0", "-t", "amazon_ec2",
                 "--no-block"])
    assert r.returncode == 0, r.stderr
    (rec,) = home.records
    headers = dict((k.lower(), v) for k, v in rec["headers"])
    assert "x-pemra-api-key" not in headers
    assert headers["x-pemra-identity-token"] == uuid_of_md5(EC2_INSTANCE_ID + EC2_ACCOUNT + EC2_REGION)
    body = json.loads(HttpPeer.body(rec))
    assert body["environment_type"] == "aws"
    assert body["metadata"]["instance_document"] == document
    assert body["metadata"]["pkcs7_signature"] == 'MIAG"\\\nCSqG'
    assert body["metadata"]["network_interfaces"] == [
        {"mac": "0a:00:00:00:00:01", "id": "eni-1", "vpc": "vpc-0123abcd", "owner_id": EC2_ACCOUNT},
        # an item the service does not know (404) is an empty value
        {"mac": "0a:00:00:00:00:02", "id": "", "vpc": "vpc-0123abcd", "owner_id": EC2_ACCOUNT}]
    assert body["time_remaining"] == 0
    assert document not in r.stderr, "the signed document is not logged"


def test_an_azure_vm_prints_its_claim():
    from metadata_peer import MetadataPeer, azure_items
    with MetadataPeer("169.254.169.254", 80) as md:
        md.set_items(azure_items(vm_id="5c08b38e-4d57-4c23-ac45-aca61037f084\n", subscription="sub-1"))
        md.set_options(require_header=["Metadata", "true"])
        _, lines = prov_meta("ms_azure")
    assert lines[1] == "X-Pemra-Identity-Token: 5C08B38E-4D57-4C23-AC45-ACA61037F084"
    assert json.loads(lines[2]) == {"environment_type": "azure", "subscription_id": "sub-1"}


def test_a_fargate_task_prints_its_claim():
    from metadata_peer import MetadataPeer, ecs_task
    arn = "arn:aws:ecs:us-east-1:111122223333:task/c/0123"
    with MetadataPeer("127.0.0.9", 80, content_type="application/json") as md:
        md.set_items({"/v4/c1/task": ecs_task(arn=arn), "/v4/c1": json.dumps({"DockerId": "d0cker"})})
        _, lines = prov_meta("amazon_ecs", env={"ECS_CONTAINER_METADATA_URI_V4": "http://127.0.0.9/v4/c1"})
    assert lines[1] == "X-Pemra-Identity-Token: " + uuid_of_md5(arn)
    assert json.loads(lines[2]) == {"environment_type": "aws",
                                    "metadata": {"launch_type": "fargate", "task_arn": arn, "docker_id": "d0cker"}}


def test_a_permanent_redirect_of_the_provisioning_service_becomes_home(pki, host_pair, builtin_host_on_loopback):
    # The built-in controller (on loopback, port 443) moves the service for
    # good; the verified target answers, and becomes the home controller.
    crt, key = host_pair
    tls = pki.server_context(require_client_cert=True)
    with HttpPeer(tls=tls) as target, HttpPeer(tls=tls, port=443) as builtin:
        builtin.script({"status": 308, "headers": [["Location", target.url("/moved/new")]], "repeat": True})
        target.script({"status": 200, "body": crt + key})
        r = run(["provision", "--key", "k-1", "--proxy", "0", "-t", "standalone", "--no-block"])
        assert r.returncode == 0, r.stderr
        assert len(builtin.records) == 1 and len(target.records) == 1
        assert target.records[0]["client_cn"] == "provisioning"
    with open(HOST_CRT) as f:
        assert f.read() == crt
    etc = os.path.join(BASE, "etc")
    with open(os.path.join(etc, "home_controller_host"), "rb") as f:
        assert f.read().rstrip(b"\0\n") == b"127.0.0.1"
    with open(os.path.join(etc, "home_controller_port"), "rb") as f:
        assert f.read().rstrip(b"\0\n") == str(target.port).encode()


def ec2_claim():
    from metadata_peer import EC2_ACCOUNT, EC2_INSTANCE_ID, EC2_REGION, ec2_items
    items = ec2_items()
    items["/latest/dynamic/instance-identity/pkcs7"] = "MIAGCSqGSIb3DQEHAqCAMIACAQExCzAJBgUrDgMCGgUAMIAG"
    token = uuid_of_md5(EC2_INSTANCE_ID + EC2_ACCOUNT + EC2_REGION)
    sources = [items["/latest/dynamic/instance-identity/document"], items["/latest/dynamic/instance-identity/pkcs7"],
               "AQAEAtoken-1"]      # the metadata service's session token
    return ("169.254.169.254", "text/plain", items, {"token": True}, {}, token, sources)


def azure_claim():
    from metadata_peer import azure_items
    vm_id = "7d2f1c3e-9a8b-4c6d-8e0f-112233445566"
    items = azure_items(vm_id=vm_id, subscription="sub-1")
    return ("169.254.169.254", "text/plain", items, {"require_header": ["Metadata", "true"]}, {}, vm_id.upper(),
            [vm_id])


def fargate_claim():
    from metadata_peer import ecs_task
    arn = "arn:aws:ecs:us-east-1:111122223333:task/c/4567"
    items = {"/v4/c1/task": ecs_task(arn=arn), "/v4/c1": json.dumps({"DockerId": "d0cker"})}
    return ("127.0.0.9", "application/json", items, {}, {"ECS_CONTAINER_METADATA_URI_V4": "http://127.0.0.9/v4/c1"},
            uuid_of_md5(arn), [arn])


@pytest.mark.parametrize("host_type, claim", [
    ("amazon_ec2", ec2_claim),
    ("ms_azure", azure_claim),
    ("amazon_ecs", fargate_claim),
])
def test_print_prov_meta_at_debug_level_logs_no_claim_token(host_type, claim):
    # The claim's token, and what it is computed from, in no sink: the
    # command's own output shows the token, which is what it is for.
    from metadata_peer import MetadataPeer
    address, content_type, items, options, env, token, sources = claim()
    sinks.register(token, "claim token")
    for s in sources:
        sinks.register(s, "source of the claim token")
    with MetadataPeer(address, 80, content_type=content_type) as md:
        md.set_items(items)
        md.set_options(**options)
        r = run(["print-prov-meta", "-t", host_type, "-l", "d", "--debug-http"], env=env)
    assert r.returncode == 0, r.stderr
    assert "X-Pemra-Identity-Token: %s\n" % token in r.stdout
    assert "Extracted API metadata item" in r.stderr, "the fetches are logged"
    for s in [token] + sources:
        assert s not in r.stderr
