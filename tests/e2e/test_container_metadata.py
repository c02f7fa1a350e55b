"""Containers in the host metadata: the node's container runtime is asked over
CRI at its fixed socket paths (the sandbox's own /run), and the record that
print-metadata builds describes the running containers, their pods and images.
When no runtime answers, or it lists no container, the docker command line is
asked instead.

The runtime is the CRI test peer (tests/peers/cri_peer.py) with canned
containers; the container's pid is a real process in a network namespace of
its own, whose addresses the library reads from inside. The real containerd at
the same path is in test_cri_containerd.py."""

import os
import shutil
import subprocess

import pytest

from cri_peer import Container, CriPeer
from metadata_e2e import CONTAINERD_SOCKET, CRIO_SOCKET, NO_DOCKER_PATH, print_metadata

pytestmark = pytest.mark.skipif(
    os.uname().nodename != "kiv-sandbox",
    reason="puts runtime sockets at fixed paths under /run: runs only inside tests/sandbox/kiv-sandbox")


IMAGE_ID = "0123456789abcdef" * 4
IMAGE_REF = "sha256:" + "fe" * 32
C1 = "a1" * 32
C2 = "b2" * 32
C3 = "c3" * 32
C4 = "d4" * 32
C5 = "e5" * 32


def sh(*cmd):
    subprocess.run(cmd, check=True, stdin=subprocess.DEVNULL, capture_output=True, timeout=120)


@pytest.fixture
def netns_process():
    """A process in a network namespace of its own with 10.88.0.7/16 and
    fd88::7/64 on a veth end (its other end, on the host side, has none)."""
    proc = subprocess.Popen(["unshare", "--net", "sleep", "300"], stdin=subprocess.DEVNULL)
    try:
        sh("ip", "link", "add", "kivctr0", "type", "veth", "peer", "name", "kivctr0p")
        sh("ip", "link", "set", "kivctr0p", "netns", str(proc.pid))
        inside = ["nsenter", "-t", str(proc.pid), "-n"]
        sh(*inside, "ip", "addr", "add", "10.88.0.7/16", "dev", "kivctr0p")
        sh(*inside, "ip", "-6", "addr", "add", "fd88::7/64", "dev", "kivctr0p", "nodad")
        sh(*inside, "ip", "link", "set", "kivctr0p", "up")
        yield proc.pid
    finally:
        subprocess.run(["ip", "link", "del", "kivctr0"], capture_output=True)
        proc.kill()
        proc.wait()


@pytest.fixture
def docker_stand_in(tmp_path):
    """A `docker` first on PATH that records its arguments and lists nothing.
    Yields (PATH, the list of argument lines)."""
    bindir = tmp_path / "bin"
    bindir.mkdir()
    log = tmp_path / "docker-args"
    script = bindir / "docker"
    script.write_text('#!/bin/sh\necho "$*" >> %s\n' % log)
    script.chmod(0o755)

    def calls():
        return log.read_text().splitlines() if log.exists() else []

    yield "%s:%s" % (bindir, NO_DOCKER_PATH), calls


def kubernetes_node(peer, pid):
    """Containers of two pods on one image, and three the source must skip."""
    peer.containers = [
        Container(C2, pid=str(os.getpid()), pod="pod-host", image_ref=IMAGE_REF, name="agent",
                  labels={"io.kubernetes.container.name": "agent"}),
        Container(C1, pid=pid, pod="pod-web", image_ref=IMAGE_REF, name="web", created_at=1700000000123456789,
                  labels={"io.kubernetes.container.name": "web", "io.kubernetes.pod.name": "web-0",
                          "io.kubernetes.pod.namespace": "shop", "tier": "front"},
                  annotations={"io.kubernetes.container.ports": '[{"containerPort":8080,"protocol":"TCP"}]'},
                  args=["nginx", "-g", ""],
                  security_context={"privileged": False, "run_as_user": {"value": 101}}),
        Container(C3, pid="12x", pod="pod-web", image_ref=IMAGE_REF, name="bad-pid"),
        Container(C4, pid=pid, pod="pod-web", image_ref=IMAGE_REF, name="exited", state="CONTAINER_EXITED"),
        Container(C5, pid=pid, pod="pod-web", image_ref="", name="no-image"),
    ]
    peer.pods = {
        "pod-web": {"ip": "10.244.1.7", "additional_ips": ["fd00:244::7"], "network": "POD",
                    "labels": {"io.kubernetes.pod.uid": "uid-1"},
                    "info": {"config": {"hostname": "web-0",
                                        "linux": {"security_context": {"seccomp_profile_path": "runtime-default"}},
                                        "port_mappings": [{"container_port": 80, "host_port": 30080}]}}},
        "pod-host": {"network": "NODE"},
    }
    peer.images = {
        IMAGE_REF: {"id": IMAGE_ID, "size": 5000000000,
                    "repo_tags": ["docker.io/library/nginx:1.25", "quay.io/x/y:1", "quay.io/x/y:1"],
                    "repo_digests": ["docker.io/library/nginx@sha256:" + "ab" * 32],
                    "annotations": {"org.example.note": "true"},
                    "info": {"imageSpec": {
                        "created": "2024-01-02T03:04:05Z", "author": "kiv",
                        "rootfs": {"type": "layers", "diff_ids": ["sha256:l1", "", "sha256:l2"]},
                        "config": {"Cmd": ["nginx", ""], "Entrypoint": ["/docker-entrypoint.sh"],
                                   "Labels": {"maintainer": "ops", "replicas": "3", "tier": "image-tier"}}}}},
    }


def test_a_nodes_running_containers_pods_and_images_are_described(tmp_path, netns_process):
    with CriPeer(CONTAINERD_SOCKET) as peer:
        kubernetes_node(peer, netns_process)
        doc, log = print_metadata(tmp_path)
        listed = peer.methods("ListContainers")
        inspected = [c[2].container_id for c in peer.methods("ContainerStatus")]
        images = [c[2].image.image for c in peer.methods("ImageStatus")]

    assert len(listed) == 1 and listed[0][0] == "v1"
    assert listed[0][2].filter.state.state == 1   # running only: the exited one is never asked about
    assert inspected == [C1, C2, C3]   # in id order; C4 exited, C5 has no image: not asked
    assert images == [IMAGE_REF]   # two containers of one image: one image entry

    meta = doc["container_metadata"]
    assert list(meta) == ["containers", "images", "runtime_name", "runtime_version"]
    assert meta["runtime_name"] == "cripeer" and meta["runtime_version"] == "9.8.7"
    web, agent = meta["containers"]
    assert [web["id"], agent["id"]] == [C1, C2]

    assert web["image"] == "sha256:" + IMAGE_ID and agent["image"] == "sha256:" + IMAGE_ID
    assert web["pid"] == netns_process and agent["pid"] == os.getpid()
    assert web["name"] == "web"
    assert web["created"] == "2023-11-14T22:13:20.123456789Z"
    assert web["kubernetes_container_name"] == "web"
    assert web["kubernetes_pod_name"] == "web-0" and web["kubernetes_pod_namespace"] == "shop"
    assert web["kubernetes_pod_uid"] == "uid-1"   # from the pod's labels
    assert web["orchestrator_type"] == "kubernetes"
    assert web["pod"] == "pod-web" and web["network_mode"] == "pod:pod-web"
    assert web["local_hostname"] == "web-0"
    assert web["command"] == ["nginx", "-g", ""]
    assert web["security_opt"] == ['privileged=false', 'run_as_user={"value":101}',
                                   'seccomp_profile_path="runtime-default"']
    # The ports annotation came first; the pod's own mappings are not added to it.
    assert web["port_mapping"] == [{"container_port": 8080, "protocol": "tcp"}]
    # The container's own labels win over the image's; the image's others join.
    assert web["labels"] == {
        "annotation.io.kubernetes.container.ports": '[{"containerPort":8080,"protocol":"TCP"}]',
        "annotation.org.example.note": True, "maintainer": "ops", "replicas": 3, "tier": "front"}
    # The pod's addresses and those inside the container's namespace.
    assert web["local_ipv4"] == ["10.244.1.7", "10.88.0.7"]
    assert {"fd00:244::7", "fd88::7"} <= set(web["local_ipv6"])
    assert "public_ipv4" not in web

    assert agent["network_mode"] == "host" and agent["pod"] == "pod-host"
    assert agent["local_hostname"] == "kiv-sandbox"   # the host's name: no pod host name
    assert "labels" in agent and agent["labels"]["maintainer"] == "ops"

    (image,) = meta["images"]
    assert image["id"] == "sha256:" + IMAGE_ID and image["ref"] == IMAGE_REF
    assert image["repo_tags"] == ["nginx:1.25", "quay.io/x/y:1"]
    assert image["repo_digests"] == ["nginx@sha256:" + "ab" * 32]
    assert image["size"] == "5000000000"   # past 32 bits: text
    assert image["created"] == "2024-01-02T03:04:05Z" and image["author"] == "kiv"
    assert image["layers"] == ["sha256:l1", "sha256:l2"]
    assert image["command"] == ["nginx", ""] and image["entry_point"] == ["/docker-entrypoint.sh"]
    assert image["labels"] == {"annotation.org.example.note": True, "maintainer": "ops", "replicas": 3,
                               "tier": "image-tier"}

    # The skipped ones, each with its reason.
    assert "Skipping container '%s' (no pid)" % C3 in log
    assert "Skipping container '%s' (no image)" % C5 in log
    # Container addresses join the host's, networks with their prefix.
    assert {"10.244.1.7", "10.88.0.7"} <= set(doc["local_ipv4"])
    assert "10.88.0.0/16" in doc["local_ipv4_net"]
    assert "fd88::/64" in doc["local_ipv6_net"]


def test_an_older_runtime_on_the_second_socket(tmp_path, netns_process):
    with CriPeer(CRIO_SOCKET, versions=["v1alpha2"]) as peer:
        peer.version_reply = {"version": "0.1.0"}
        peer.containers = [Container(C1, pid=netns_process, image_ref="img:1")]
        doc, log = print_metadata(tmp_path)
        paths = ["/runtime.%s/%s" % (c[0], c[1]) for c in peer.calls]
    assert "CRI socket '%s' not available" % CONTAINERD_SOCKET in log
    assert "Found CRI socket '%s', API version 'v1alpha2', engine 'cri-v1alpha2'" % CRIO_SOCKET in log
    assert paths == ["/runtime.v1/Version", "/runtime.v1alpha2/Version", "/runtime.v1alpha2/ListContainers",
                     "/runtime.v1alpha2/ContainerStatus", "/runtime.v1alpha2/ImageStatus"]
    meta = doc["container_metadata"]
    assert meta["runtime_name"] == "cri" and meta["runtime_version"] == "v1alpha2"
    (c,) = meta["containers"]
    # The runtime does not know the image: its entry only names it.
    assert meta["images"] == [{"id": "img:1", "ref": "img:1"}] and c["image"] == "img:1"
    assert "orchestrator_type" not in c and "pod" not in c
    assert c["local_ipv4"] == ["10.88.0.7"]


# (what the runtime does, ListContainers calls, Version calls, docker asked)
FALLBACKS = [
    ("lists a container", {}, 1, 1, False),
    ("fails to list once", {"ListContainers": 1}, 2, 2, False),
    ("fails to list twice", {"ListContainers": 2}, 2, 2, True),
    ("lists nothing", {"empty": True}, 1, 1, True),
    ("is not there", None, 0, 0, True),
]


@pytest.mark.parametrize("what,runtime,lists,versions,docker", FALLBACKS, ids=[f[0] for f in FALLBACKS])
def test_docker_is_asked_when_cri_gives_no_containers(tmp_path, docker_stand_in, what, runtime, lists, versions,
                                                      docker):
    path, docker_calls = docker_stand_in
    if runtime is None:
        doc, log = print_metadata(tmp_path, path)
        calls = []
    else:
        with CriPeer(CONTAINERD_SOCKET) as peer:
            if not runtime.get("empty"):
                peer.containers = [Container(C1, pid=os.getpid(), image_ref="img:1")]
            peer.fail = {k: v for k, v in runtime.items() if k != "empty"}
            doc, log = print_metadata(tmp_path, path)
            calls = peer.calls
    assert len([c for c in calls if c[1] == "ListContainers"]) == lists
    assert len([c for c in calls if c[1] == "Version"]) == versions   # probed again after a failed round
    if lists == 2:
        assert log.count("CRI API detected but gRPC failed") == runtime["ListContainers"]
    assert docker_calls() == (["--log-level=fatal ps -q --no-trunc"] if docker else [])
    # The stand-in lists nothing, so only CRI can have given containers.
    assert ("container_metadata" in doc) == (not docker)


def test_no_runtime_and_no_docker_give_no_containers(tmp_path):
    assert shutil.which("docker", path=NO_DOCKER_PATH) is None
    doc, log = print_metadata(tmp_path)
    assert "container_metadata" not in doc
    assert "CRI API socket not found" in log
    assert "docker not found, exit status" in log
    # The rest of the document is there as always.
    assert doc["host_type"] == "standalone" and "local_ipv4" in doc


# (pid in the verbose info, accepted)
PIDS = [
    (os.getpid(), True),
    (str(os.getpid()), True),          # a string of decimal digits
    ("%dx" % os.getpid(), False),      # a trailing letter
    (" %d" % os.getpid(), False),
    ("-%d" % os.getpid(), False),
    (0, False),
    ("0", False),
    (-1, False),
    (2 ** 40, False),                  # no process has it
    (None, False),                     # no "pid" member at all
]

# (pod network mode, target id, "network_mode" of the container with that id in that pod)
MODES = [
    ("POD", "", lambda container, pod: "pod:" + pod),
    ("NODE", "", lambda container, pod: "host"),
    ("CONTAINER", "", lambda container, pod: "container:" + container),
    ("TARGET", "t1", lambda container, pod: "container:t1"),
]

# (image id the runtime gives, id reported)
IMAGE_IDS = [
    ("ab" * 32, "sha256:" + "ab" * 32),
    ("sha256:" + "cd" * 32, "sha256:" + "cd" * 32),
    ("AB" * 32, "AB" * 32),            # not lower-case hex: kept as it is
    ("ab" * 31, "ab" * 31),            # 62 digits
    ("", "ref-4"),                     # no id: the reference stands for it
]


def test_a_container_counts_only_with_a_pid_of_digits(tmp_path):
    ids = ["%02x" % i * 32 for i in range(len(PIDS))]
    with CriPeer(CONTAINERD_SOCKET) as peer:
        for i, (pid, _) in enumerate(PIDS):
            peer.containers.append(Container(ids[i], pid=pid, info=None if pid is not None else {"x": 1},
                                             image_ref="img:1"))
        doc, log = print_metadata(tmp_path)
    found = [c["id"] for c in doc["container_metadata"]["containers"]]
    assert found == [ids[i] for i, (_, ok) in enumerate(PIDS) if ok]
    assert all(c["pid"] == os.getpid() for c in doc["container_metadata"]["containers"])
    for i, (pid, ok) in enumerate(PIDS):
        assert ("Skipping container '%s' (no pid)" % ids[i] in log) != ok, pid


def test_network_modes_and_image_ids(tmp_path):
    ids = ["%02x" % i * 32 for i in range(len(IMAGE_IDS))]
    with CriPeer(CONTAINERD_SOCKET) as peer:
        for i in range(len(IMAGE_IDS)):
            # The last one has no pod to ask about.
            pod = "pod-%d" % i if i < len(MODES) else ""
            peer.containers.append(Container(ids[i], pid=os.getpid(), image_ref="ref-%d" % i, pod=pod))
        for i, (mode, target, _) in enumerate(MODES):
            peer.pods["pod-%d" % i] = {"network": mode, "target_id": target}
        # Without a ports label, the pod's own port mappings serve.
        peer.pods["pod-0"]["info"] = {"config": {"port_mappings": [
            {"container_port": 80, "protocol": 0, "host_ip": "0.0.0.0", "host_port": 30080},
            {"container_port": 53, "protocol": 1}, {"protocol": 2}]}}
        for i, (image_id, _) in enumerate(IMAGE_IDS):
            peer.images["ref-%d" % i] = {"id": image_id}
        doc, log = print_metadata(tmp_path)
    meta = doc["container_metadata"]
    found = {c["id"]: c for c in meta["containers"]}
    for i, (_, _, want) in enumerate(MODES):
        assert found[ids[i]]["network_mode"] == want(ids[i], "pod-%d" % i)
        assert found[ids[i]]["pod"] == "pod-%d" % i
    assert found[ids[0]]["port_mapping"] == [
        {"container_port": 53, "protocol": "udp"},
        {"container_port": 80, "external_ip": "0.0.0.0", "external_port": 30080, "protocol": "tcp"}]
    assert all("port_mapping" not in found[k] for k in ids[1:])
    last = found[ids[len(MODES)]]
    assert "network_mode" not in last and "pod" not in last
    assert [i["id"] for i in meta["images"]] == sorted(want for _, want in IMAGE_IDS)
    for i, (_, want) in enumerate(IMAGE_IDS):
        assert found[ids[i]]["image"] == want
