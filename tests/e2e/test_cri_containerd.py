"""Our own CRI schema against a real CRI server: Debian's containerd answers
the calls of the container metadata, on both API versions, and the replies
parse with the classes generated from proto/cri_api.proto.

Inside the sandbox containerd serves at the socket path the agent probes (the
sandbox's own /run), so the library finds it there; an image imported from an
OCI archive that the test builds shows the image details the agent reads."""

import hashlib
import io
import json
import os
import subprocess
import tarfile
import time

import grpc
import pytest

import kivpb
from containerd_peer import ContainerdPeer
from metadata_e2e import CONTAINERD_SOCKET, print_metadata

cri = kivpb.cri

API_VERSIONS = ["runtime.v1", "runtime.v1alpha2"]
IN_SANDBOX = os.uname().nodename == "kiv-sandbox"
sandbox_only = pytest.mark.skipif(not IN_SANDBOX, reason="needs the fixed socket path: only in kiv-sandbox")

IMAGE_NAME = "registry.invalid/kiv/hello:1"
IMAGE_CONFIG = {
    "architecture": "amd64", "os": "linux", "created": "2024-05-06T07:08:09Z", "author": "kiv tests",
    "config": {"Cmd": ["/hello", ""], "Entrypoint": ["/bin/sh", "-c"],
               "Labels": {"org.example.tier": "test", "replicas": "3"}},
}


@pytest.fixture(scope="module")
def containerd(tmp_path_factory):
    # Outside the sandbox only a private directory will do.
    directory = os.path.dirname(CONTAINERD_SOCKET) if IN_SANDBOX else tmp_path_factory.mktemp("ctd")
    with ContainerdPeer(directory) as ctd:
        yield ctd


def blob(layout, data):
    """Stores `data` as a blob of the OCI layout; its descriptor fields."""
    digest = hashlib.sha256(data).hexdigest()
    (layout / "blobs" / "sha256" / digest).write_bytes(data)
    return {"digest": "sha256:" + digest, "size": len(data)}


def oci_archive(tmp):
    """A one-layer image (one small file) as an OCI archive; its config and
    layer digests."""
    layout = tmp / "layout"
    (layout / "blobs" / "sha256").mkdir(parents=True)
    layer_io = io.BytesIO()
    with tarfile.open(fileobj=layer_io, mode="w") as t:
        data = b"#!/bin/sh\necho hello\n"
        info = tarfile.TarInfo("hello")
        info.size, info.mode = len(data), 0o755
        t.addfile(info, io.BytesIO(data))
    layer = blob(layout, layer_io.getvalue())
    config = dict(IMAGE_CONFIG, rootfs={"type": "layers", "diff_ids": [layer["digest"]]})
    config_desc = blob(layout, json.dumps(config).encode())
    manifest = blob(layout, json.dumps({
        "schemaVersion": 2, "mediaType": "application/vnd.oci.image.manifest.v1+json",
        "config": dict(config_desc, mediaType="application/vnd.oci.image.config.v1+json"),
        "layers": [dict(layer, mediaType="application/vnd.oci.image.layer.v1.tar")]}).encode())
    (layout / "oci-layout").write_text('{"imageLayoutVersion": "1.0.0"}')
    (layout / "index.json").write_text(json.dumps({"schemaVersion": 2, "manifests": [dict(
        manifest, mediaType="application/vnd.oci.image.manifest.v1+json",
        platform={"architecture": "amd64", "os": "linux"},
        annotations={"io.containerd.image.name": IMAGE_NAME, "org.opencontainers.image.ref.name": "1"})]}))
    archive = tmp / "hello.tar"
    with tarfile.open(archive, "w") as t:
        for name in ("oci-layout", "index.json", "blobs"):
            t.add(layout / name, arcname=name)
    return archive, config_desc["digest"], layer["digest"]


@pytest.fixture(scope="module")
def imported(containerd, channel, tmp_path_factory):
    archive, config_digest, layer_digest = oci_archive(tmp_path_factory.mktemp("oci"))
    # CRI's images live in the "k8s.io" namespace; nothing runs, so nothing is
    # unpacked. "--digests" also names the image by its manifest digest, under the base name.
    r = subprocess.run(["ctr", "--address", containerd.socket, "-n", "k8s.io", "images", "import",
                        "--no-unpack", "--all-platforms", "--digests", "--base-name",
                        IMAGE_NAME.split(":")[0], str(archive)],
                       stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stdout + r.stderr
    # The CRI service takes in each name of an import from containerd's
    # events, after the import has returned: the digest name may come later
    # than the tag. Only what it has taken in is the image's state.
    request = cri.ImageStatusRequest()
    request.image.image = IMAGE_NAME
    deadline = time.monotonic() + 60
    while not call(channel, "runtime.v1", "ImageService", "ImageStatus", request,
                   cri.ImageStatusResponse).image.repo_digests:
        assert time.monotonic() < deadline, "the CRI service never took in the image's digest name"
        time.sleep(0.05)
    return config_digest, layer_digest


@pytest.fixture(scope="module")
def channel(containerd):
    with grpc.insecure_channel(containerd.grpc_target) as ch:
        yield ch


def call(channel, api, service, method, request, reply_class):
    """One unary call, `request` written and the reply read by our classes."""
    rpc = channel.unary_unary("/%s.%s/%s" % (api, service, method),
                              request_serializer=type(request).SerializeToString,
                              response_deserializer=reply_class.FromString)
    return rpc(request, timeout=60)


@pytest.mark.parametrize("api", API_VERSIONS)
def test_version_names_the_runtime(channel, api):
    reply = call(channel, api, "RuntimeService", "Version", cri.VersionRequest(version="0.1.0"),
                 cri.VersionResponse)
    assert reply.runtime_name == "containerd"
    assert reply.version == "0.1.0"
    assert reply.runtime_version  # e.g. "1.6.20~ds1"
    assert reply.runtime_api_version == api.split(".")[1]


@pytest.mark.parametrize("api", API_VERSIONS)
def test_no_containers_are_listed(channel, api):
    reply = call(channel, api, "RuntimeService", "ListContainers", cri.ListContainersRequest(),
                 cri.ListContainersResponse)
    assert list(reply.containers) == []


@pytest.mark.parametrize("api", API_VERSIONS)
def test_a_state_filter_is_accepted(channel, api):
    request = cri.ListContainersRequest()
    request.filter.state.state = cri.CONTAINER_RUNNING
    reply = call(channel, api, "RuntimeService", "ListContainers", request, cri.ListContainersResponse)
    assert list(reply.containers) == []


# Each request names its object in its id field: the runtime answers NOT_FOUND
# for an id it does not know, and refuses an empty one otherwise ("Prefix
# can't be empty"), so the two replies show that the id arrived in the field
# the runtime reads.
ID_REQUESTS = [
    ("ContainerStatus", lambda i: cri.ContainerStatusRequest(container_id=i, verbose=True),
     cri.ContainerStatusResponse),
    ("PodSandboxStatus", lambda i: cri.PodSandboxStatusRequest(pod_sandbox_id=i, verbose=True),
     cri.PodSandboxStatusResponse),
    ("Attach", lambda i: cri.AttachRequest(container_id=i, stdout=True, stderr=True), cri.AttachResponse),
]


@pytest.mark.parametrize("api", API_VERSIONS)
@pytest.mark.parametrize("method,make,reply_class", ID_REQUESTS, ids=[r[0] for r in ID_REQUESTS])
def test_ids_reach_the_runtime(channel, api, method, make, reply_class):
    with pytest.raises(grpc.RpcError) as unknown:
        call(channel, api, "RuntimeService", method, make("nosuch0"), reply_class)
    assert unknown.value.code() == grpc.StatusCode.NOT_FOUND, unknown.value.details()
    with pytest.raises(grpc.RpcError) as empty:
        call(channel, api, "RuntimeService", method, make(""), reply_class)
    assert empty.value.code() != grpc.StatusCode.NOT_FOUND
    assert "empty" in empty.value.details()


@pytest.mark.parametrize("api", API_VERSIONS)
def test_container_status_names_the_container_looked_for(channel, api):
    with pytest.raises(grpc.RpcError) as err:
        call(channel, api, "RuntimeService", "ContainerStatus",
             cri.ContainerStatusRequest(container_id="nosuchctr1"), cri.ContainerStatusResponse)
    assert err.value.code() == grpc.StatusCode.NOT_FOUND
    assert '"nosuchctr1"' in err.value.details()


@pytest.mark.parametrize("api", API_VERSIONS)
def test_an_unknown_image_has_no_status(channel, api):
    request = cri.ImageStatusRequest()
    request.image.image = "registry.invalid/none:1"
    reply = call(channel, api, "ImageService", "ImageStatus", request, cri.ImageStatusResponse)
    assert not reply.HasField("image")


@pytest.mark.parametrize("api", API_VERSIONS)
def test_an_imported_image_has_the_details_the_agent_reads(channel, imported, api):
    config_digest, layer_digest = imported
    request = cri.ImageStatusRequest(verbose=True)
    request.image.image = IMAGE_NAME
    reply = call(channel, api, "ImageService", "ImageStatus", request, cri.ImageStatusResponse)
    image = reply.image
    assert image.id == config_digest
    assert list(image.repo_tags) == [IMAGE_NAME]
    assert len(image.repo_digests) == 1 and image.repo_digests[0].startswith("registry.invalid/kiv/hello@sha256:")
    assert image.size > 0
    # The verbose info holds the image's config under "imageSpec", as the agent reads it.
    image_doc = json.loads(reply.info["info"])["imageSpec"]
    assert image_doc["created"] == IMAGE_CONFIG["created"] and image_doc["author"] == "kiv tests"
    assert image_doc["rootfs"]["diff_ids"] == [layer_digest]
    assert image_doc["config"]["Cmd"] == ["/hello", ""] and image_doc["config"]["Entrypoint"] == ["/bin/sh", "-c"]
    assert image_doc["config"]["Labels"] == IMAGE_CONFIG["config"]["Labels"]


@sandbox_only
def test_the_library_finds_containerd_at_its_socket(containerd, tmp_path):
    doc, log = print_metadata(tmp_path)
    version = call_version()
    assert ("Found CRI socket '%s', API version 'v1', engine 'containerd-%s'"
            % (CONTAINERD_SOCKET, version.runtime_version)) in log
    # Nothing runs: no containers from CRI, and with no docker none at all.
    assert "container_metadata" not in doc
    assert "CRI API detected but gRPC failed" not in log
    assert "docker not found" in log


def call_version():
    with grpc.insecure_channel("unix:" + CONTAINERD_SOCKET) as ch:
        return call(ch, "runtime.v1", "RuntimeService", "Version", cri.VersionRequest(), cri.VersionResponse)
