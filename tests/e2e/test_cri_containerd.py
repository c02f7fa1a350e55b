"""Our own CRI schema against a real CRI server: Debian's containerd answers
the calls of the container metadata, on both API versions, and the replies
parse with the classes generated from proto/cri_api.proto."""

import grpc
import pytest

import kivpb
from containerd_peer import ContainerdPeer

cri = kivpb.cri

API_VERSIONS = ["runtime.v1", "runtime.v1alpha2"]


@pytest.fixture(scope="module")
def containerd(tmp_path_factory):
    with ContainerdPeer(tmp_path_factory.mktemp("ctd")) as ctd:
        yield ctd


@pytest.fixture(scope="module")
def channel(containerd):
    with grpc.insecure_channel(containerd.grpc_target) as ch:
        yield ch


def call(channel, api, service, method, request, reply_class):
    """One unary call, `request` written and the reply read by our classes."""
    rpc = channel.unary_unary("/%s.%s/%s" % (api, service, method),
                              request_serializer=type(request).SerializeToString,
                              response_deserializer=reply_class.FromString)
    return rpc(request, timeout=10)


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
