"""The host document as print-metadata of the library's test program builds
it, for the end-to-end tests of the container sources.

    doc, log = print_metadata(tmp_path)               # PATH without docker
    doc["container_metadata"]["containers"][0]["id"]  # kiv_dict values as Python data
"""

import os
import subprocess

from google.protobuf import text_format

import kivpacket as kp

BUILD = os.environ.get("KIV_BUILD_DIR", "")
LIBTEST = os.path.join(BUILD, "tests", "kiv_libtest")

# The sockets the agent probes for a container runtime.
CONTAINERD_SOCKET = "/run/containerd/containerd.sock"
CRIO_SOCKET = "/run/crio/crio.sock"

# Debian packages no docker client without its engine: "no docker" is a PATH
# without any docker program.
NO_DOCKER_PATH = ":".join(d for d in os.environ.get("PATH", "/usr/bin:/bin").split(":")
                          if d and not os.path.exists(os.path.join(d, "docker")))


def py(value):
    """A kiv_dict value as Python data (dicts keep their order)."""
    if value.HasField("b"):
        return value.b
    if value.HasField("i"):
        return value.i
    if value.HasField("str"):
        return value.str
    if value.HasField("list"):
        return [py(v) for v in value.list.elem]
    if value.HasField("dict"):
        return {e.key: py(e.value) for e in value.dict.elem}
    return None


def print_metadata(tmp_path, path=NO_DOCKER_PATH):
    """The host document as Python data, and the trace log; `path` is the
    program's PATH."""
    root = tmp_path / "root"
    root.mkdir(exist_ok=True)
    env = dict(os.environ, PATH=path)
    r = subprocess.run([LIBTEST, "print-metadata", "-l", "trace", "--root-dir", str(root),
                        "--share-dir", str(tmp_path / "share")],
                       env=env, stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stderr[-3000:]
    head = "\n*** host metadata ***\n\n"
    assert r.stdout.startswith(head), r.stdout + r.stderr[-3000:]
    record = kp.message_class("host_metadata.metadata")()
    text_format.Parse(r.stdout[len(head):], record)
    return {e.key: py(e.value) for e in record.data.elem}, r.stderr
