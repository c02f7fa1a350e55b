"""A real containerd (Debian's /usr/bin/containerd) serving the container
runtime interface on a unix socket, for the end-to-end tests.

    with ContainerdPeer() as ctd:          # or: ctd = ContainerdPeer(); ctd.start()
        ctd.socket                          # unix socket path of its gRPC API
        ctd.grpc_target                     # "unix:<socket>" for grpc.insecure_channel
    # stopped by its pid; its directory is removed

As a pytest fixture:

    @pytest.fixture(scope="module")
    def containerd(tmp_path_factory):
        with ContainerdPeer(tmp_path_factory.mktemp("containerd")) as ctd:
            yield ctd

Everything containerd writes (root, state, temp, socket, CNI directories)
lies under one temporary directory. The plugins that would touch fixed host
paths (/opt/containerd) or that a metadata test does not need are disabled,
so it starts in about a second inside the sandbox (as root, loopback only:
the CRI streaming server listens on 127.0.0.1 with a free port). start()
returns once the CRI runtime service answers a Version call.
"""

import os
import shutil
import socket
import subprocess
import tempfile
import time

CONTAINERD = "/usr/bin/containerd"

# Not needed to answer CRI queries; "opt" would create /opt/containerd.
DISABLED_PLUGINS = [
    "io.containerd.internal.v1.opt",
    "io.containerd.internal.v1.tracing",
    "io.containerd.tracing.processor.v1.otlp",
    "io.containerd.snapshotter.v1.aufs",
    "io.containerd.snapshotter.v1.btrfs",
    "io.containerd.snapshotter.v1.devmapper",
    "io.containerd.snapshotter.v1.zfs",
]

CONFIG = """\
version = 2
root = "{dir}/root"
state = "{dir}/state"
temp = "{dir}/tmp"
disabled_plugins = [{disabled}]

[grpc]
  address = "{socket}"

[ttrpc]
  address = "{socket}.ttrpc"

[debug]
  address = ""
  level = "{log_level}"

[metrics]
  address = ""

[plugins."io.containerd.grpc.v1.cri"]
  disable_tcp_service = true
  stream_server_address = "127.0.0.1"
  stream_server_port = "0"
  enable_selinux = false
  disable_apparmor = true
  [plugins."io.containerd.grpc.v1.cri".containerd]
    snapshotter = "native"
  [plugins."io.containerd.grpc.v1.cri".cni]
    bin_dir = "{dir}/cni/bin"
    conf_dir = "{dir}/cni/net.d"
"""

# Path of the readiness probe; an empty request is a valid VersionRequest.
VERSION_PATH = "/runtime.v1.RuntimeService/Version"


class ContainerdError(RuntimeError):
    pass


class ContainerdPeer:
    def __init__(self, directory=None, start_timeout=60.0, log_level="info"):
        self._own_dir = directory is None
        # A unix socket path must stay under 108 bytes: keep the directory short.
        self.dir = str(directory) if directory is not None else tempfile.mkdtemp(prefix="ctd-", dir="/tmp")
        self.socket = os.path.join(self.dir, "containerd.sock")
        if len(self.socket) + len(".ttrpc") >= 108:
            raise ContainerdError("socket path too long for a unix socket: %s" % self.socket)
        self.config = os.path.join(self.dir, "config.toml")
        self.log_path = os.path.join(self.dir, "containerd.log")
        self.start_timeout = start_timeout
        self.log_level = log_level
        self.proc = None
        self._log = None

    @property
    def grpc_target(self):
        return "unix:" + self.socket

    @property
    def pid(self):
        return self.proc.pid if self.proc else None

    def log(self):
        """containerd's own output so far (for failure messages)."""
        try:
            with open(self.log_path, errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def start(self):
        if not os.access(CONTAINERD, os.X_OK):
            raise ContainerdError("%s is not installed" % CONTAINERD)
        for sub in ("root", "state", "tmp", "cni/bin", "cni/net.d"):
            os.makedirs(os.path.join(self.dir, sub), exist_ok=True)
        with open(self.config, "w") as f:
            f.write(CONFIG.format(dir=self.dir, socket=self.socket, log_level=self.log_level,
                                  disabled=", ".join('"%s"' % p for p in DISABLED_PLUGINS)))
        self._log = open(self.log_path, "wb")
        self.proc = subprocess.Popen([CONTAINERD, "--config", self.config],
                                     stdin=subprocess.DEVNULL, stdout=self._log, stderr=subprocess.STDOUT,
                                     start_new_session=True)
        try:
            self._wait_ready()
        except BaseException:
            self.stop()
            raise
        return self

    def _wait_ready(self):
        deadline = time.monotonic() + self.start_timeout
        last = "socket not there yet"
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise ContainerdError("containerd exited with %s:\n%s" % (self.proc.returncode, self.log()))
            if os.path.exists(self.socket):
                ok, last = self._probe()
                if ok:
                    return
                if "UNIMPLEMENTED" in last:
                    # Served without the CRI plugin: it failed to load and will not come.
                    raise ContainerdError("containerd serves no CRI (%s):\n%s" % (last, self.log()))
            time.sleep(0.1)
        raise ContainerdError("containerd did not answer within %.0f s (%s):\n%s"
                              % (self.start_timeout, last, self.log()))

    def _probe(self):
        """True once the socket accepts and the CRI service answers Version
        (the CRI plugin refuses calls until it has initialised)."""
        try:
            with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
                s.settimeout(1.0)
                s.connect(self.socket)
        except OSError as e:
            return False, "connect: %s" % e
        import grpc
        with grpc.insecure_channel(self.grpc_target) as channel:
            call = channel.unary_unary(VERSION_PATH, request_serializer=None, response_deserializer=None)
            try:
                call(b"", timeout=2.0)
                return True, ""
            except grpc.RpcError as e:
                return False, "Version: %s %s" % (e.code(), e.details())

    def stop(self, timeout=10.0):
        """Stops containerd by its pid (SIGTERM, then SIGKILL) and removes its
        directory when this peer made it."""
        if self.proc is not None and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        if self._log is not None:
            self._log.close()
            self._log = None
        if self._own_dir:
            shutil.rmtree(self.dir, ignore_errors=True)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()
        return False
