"""A container runtime's CRI service (python3-grpcio) on a unix socket, with
the containers, pods and images a test gives it, for the end-to-end tests of
the container metadata.

    from cri_peer import CriPeer, Container
    with CriPeer("/run/containerd/containerd.sock") as peer:
        peer.containers = [Container(id="c1", pid=1234, pod="p1", image_ref="sha256:..", ...)]
        peer.pods = {"p1": {"ip": "10.1.2.3", "network": "POD", "info": {...}}}
        peer.images = {"sha256:..": {"id": "..", "repo_tags": [...], "info": {...}}}
        ... the library asks ...
        peer.calls                     # [(api_version, method, request message), ...]

Served API versions: ``versions`` ("v1", "v1alpha2" by default); a version
left out answers UNIMPLEMENTED, as an older runtime does. ``fail`` maps a
method name to the number of calls that still fail (with UNAVAILABLE).
``version_reply`` is the VersionResponse's fields. The verbose "info" maps
are JSON built from the dicts given. Replies are built from our own classes of
cri_api.proto, which the real containerd is checked against in
test_cri_containerd.py.
"""

import json
import os
import threading
from concurrent import futures

import grpc

import kivpb

cri = kivpb.cri

RUNTIME = ("Version", "ListContainers", "ContainerStatus", "PodSandboxStatus", "Attach")
IMAGE = ("ImageStatus",)
REQUESTS = {
    "Version": (cri.VersionRequest, cri.VersionResponse),
    "ListContainers": (cri.ListContainersRequest, cri.ListContainersResponse),
    "ContainerStatus": (cri.ContainerStatusRequest, cri.ContainerStatusResponse),
    "PodSandboxStatus": (cri.PodSandboxStatusRequest, cri.PodSandboxStatusResponse),
    "ImageStatus": (cri.ImageStatusRequest, cri.ImageStatusResponse),
    "Attach": (cri.AttachRequest, cri.AttachResponse),
}


class Container:
    """One container as ListContainers and ContainerStatus give it. ``info``
    is the verbose info (the pid is put in as "pid" unless ``info`` is given
    whole); ``state`` a ContainerState name."""

    def __init__(self, id, pid=None, pod="", image_ref="", name="", created_at=0, state="CONTAINER_RUNNING",
                 labels=None, annotations=None, info=None, args=None, security_context=None):
        self.id, self.pod, self.image_ref, self.name = id, pod, image_ref, name
        self.created_at, self.state = created_at, state
        self.labels, self.annotations = labels or {}, annotations or {}
        if info is None:
            info = {}
            if pid is not None:
                info["pid"] = pid
            if args is not None:
                info["runtimeSpec"] = {"process": {"args": args}}
            if security_context is not None:
                info["config"] = {"linux": {"security_context": security_context}}
        self.info = info


class CriPeer:
    def __init__(self, socket_path, versions=("v1", "v1alpha2")):
        self.socket = str(socket_path)
        self.versions = list(versions)
        self.version_reply = {"version": "0.1.0", "runtime_name": "cripeer", "runtime_version": "9.8.7",
                              "runtime_api_version": "v1"}
        self.containers = []
        self.pods = {}
        self.images = {}
        self.attach_url = ""
        self.fail = {}
        self.calls = []
        self._lock = threading.Lock()
        self._server = None

    # --------------------------------------------------------------- answers

    def _answer(self, api, method, request, context):
        with self._lock:
            self.calls.append((api, method, request))
            if api not in self.versions:
                context.abort(grpc.StatusCode.UNIMPLEMENTED, "unknown service runtime.%s" % api)
            if self.fail.get(method, 0) > 0:
                self.fail[method] -= 1
                context.abort(grpc.StatusCode.UNAVAILABLE, "scripted failure")
        return getattr(self, "_" + method)(request, context)

    def _Version(self, request, context):
        return cri.VersionResponse(**self.version_reply)

    def _ListContainers(self, request, context):
        reply = cri.ListContainersResponse()
        for c in self.containers:
            state = cri.ContainerState.Value(c.state)
            if request.filter.HasField("state") and request.filter.state.state != state:
                continue
            reply.containers.add(id=c.id, pod_sandbox_id=c.pod, image_ref=c.image_ref)
        return reply

    def _ContainerStatus(self, request, context):
        for c in self.containers:
            if c.id == request.container_id:
                reply = cri.ContainerStatusResponse()
                s = reply.status
                s.id, s.state, s.created_at = c.id, cri.ContainerState.Value(c.state), c.created_at
                s.metadata.name = c.name
                s.labels.update(c.labels)
                s.annotations.update(c.annotations)
                if request.verbose and c.info is not None:
                    reply.info["info"] = c.info if isinstance(c.info, str) else json.dumps(c.info)
                return reply
        context.abort(grpc.StatusCode.NOT_FOUND, "container %r not found" % request.container_id)

    def _PodSandboxStatus(self, request, context):
        pod = self.pods.get(request.pod_sandbox_id)
        if pod is None:
            context.abort(grpc.StatusCode.NOT_FOUND, "pod %r not found" % request.pod_sandbox_id)
        reply = cri.PodSandboxStatusResponse()
        s = reply.status
        s.id = request.pod_sandbox_id
        s.network.ip = pod.get("ip", "")
        for ip in pod.get("additional_ips", []):
            s.network.additional_ips.add(ip=ip)
        s.linux.namespaces.options.network = cri.NamespaceMode.Value(pod.get("network", "POD"))
        s.linux.namespaces.options.target_id = pod.get("target_id", "")
        s.labels.update(pod.get("labels", {}))
        s.annotations.update(pod.get("annotations", {}))
        if request.verbose and "info" in pod:
            reply.info["info"] = json.dumps(pod["info"])
        return reply

    def _ImageStatus(self, request, context):
        reply = cri.ImageStatusResponse()
        image = self.images.get(request.image.image)
        if image is None:
            return reply   # as a runtime answers for an image it does not have
        i = reply.image
        i.id = image.get("id", "")
        i.repo_tags.extend(image.get("repo_tags", []))
        i.repo_digests.extend(image.get("repo_digests", []))
        i.size = image.get("size", 0)
        i.spec.image = request.image.image
        i.spec.annotations.update(image.get("annotations", {}))
        if request.verbose and "info" in image:
            reply.info["info"] = json.dumps(image["info"])
        return reply

    def _Attach(self, request, context):
        return cri.AttachResponse(url=self.attach_url)

    def methods(self, name):
        with self._lock:
            return [c for c in self.calls if c[1] == name]

    # --------------------------------------------------------------- server

    def _handler(self, api, service, method):
        req, rep = REQUESTS[method]
        return grpc.unary_unary_rpc_method_handler(
            lambda request, context: self._answer(api, method, request, context),
            request_deserializer=req.FromString, response_serializer=rep.SerializeToString)

    def start(self):
        if os.path.exists(self.socket):
            os.unlink(self.socket)
        self._server = grpc.server(futures.ThreadPoolExecutor(max_workers=4))
        handlers = []
        for api in ("v1", "v1alpha2"):
            for service, methods in (("RuntimeService", RUNTIME), ("ImageService", IMAGE)):
                handlers.append(grpc.method_handlers_generic_handler(
                    "runtime.%s.%s" % (api, service), {m: self._handler(api, service, m) for m in methods}))
        self._server.add_generic_rpc_handlers(handlers)
        self._server.add_insecure_port("unix:" + self.socket)
        self._server.start()
        return self

    def stop(self):
        if self._server is not None:
            self._server.stop(None)
            self._server = None
        if os.path.exists(self.socket):
            os.unlink(self.socket)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()
        return False
