"""A host metadata build holds the process-wide mutex through every wait of its
sources, and the master neither checks in nor restarts an ended instance
meanwhile: the slow sources each have one budget per build (build settings,
read from this build's kiv_build_config.h).

- A resolver that takes queries and never answers: the reverse lookups of six
  public addresses take the lookup budget together, and a lookup that would
  pass it is not started (tests/peers/dns_peer.py on the sandbox's loopback,
  named by a resolv.conf bind-mounted in the sandbox's own mount namespace).
- A docker engine that lists three containers and hangs on inspect (a
  `docker` stand-in first on PATH): ps and every inspect take the docker
  budget together; what was read before stays, and a master instance that
  ends meanwhile is back once the build is over."""

import os
import re
import signal
import subprocess
import time

import pytest

from controller import Controller
from dns_peer import SilentResolver
from kiv_config_e2e import sandbox_only
from master_e2e import Install, Master, master_config, wait_until
from metadata_e2e import BUILD, NO_DOCKER_PATH, print_metadata

pytestmark = sandbox_only


def build_setting(name):
    with open(os.path.join(BUILD, "gen", "include", "kiv_build_config.h")) as f:
        return int(re.search(r"#define %s (\d+)u" % name, f.read()).group(1))


LOOKUP_BUDGET = build_setting("KIV_BUILD_METADATA_LOOKUP_BUDGET")
DOCKER_BUDGET = build_setting("KIV_BUILD_METADATA_DOCKER_BUDGET")
# What a build that meets a hung engine may take: the budget, a hung call cut
# a whole second late at most, and the kill, the rest of the build and the
# step after it, which a busy machine stretches. Left to itself a hung call
# would take ten minutes.
DOCKER_DEADLINE = DOCKER_BUDGET + 5

# Six public addresses; each reverse lookup of one would take the resolver's
# 2 tries of 4 s against a server that never answers.
PUBLIC = ["11.22.44.%d" % i for i in range(1, 7)]
LOOKUP = 8
RESOLV_CONF = "nameserver 127.0.0.1\noptions timeout:4 attempts:2\n"


def sh(*cmd):
    subprocess.run(cmd, check=True, stdin=subprocess.DEVNULL, capture_output=True, timeout=120)


def ptr_name(address):
    return ".".join(reversed(address.split("."))) + ".in-addr.arpa"


@pytest.fixture
def dead_resolver(tmp_path):
    etc = tmp_path / "etc"
    etc.mkdir()
    (etc / "resolv.conf").write_text(RESOLV_CONF)
    (etc / "nsswitch.conf").write_text("hosts: dns\n")
    mounted = []
    try:
        for name in ("resolv.conf", "nsswitch.conf"):
            sh("mount", "--bind", str(etc / name), "/etc/" + name)
            mounted.append("/etc/" + name)
        for a in PUBLIC:
            sh("ip", "addr", "add", a + "/32", "dev", "lo")
        with SilentResolver("127.0.0.1", 53) as dns:
            yield dns
    finally:
        for a in PUBLIC:
            subprocess.run(["ip", "addr", "del", a + "/32", "dev", "lo"], capture_output=True)
        for m in reversed(mounted):
            subprocess.run(["umount", m], capture_output=True)


def test_a_resolver_that_never_answers_costs_one_lookup_budget(tmp_path, dead_resolver):
    doc, log = print_metadata(tmp_path)
    end = time.monotonic()
    first = dead_resolver.wait_asked(".in-addr.arpa")
    assert first is not None, dead_resolver.queries
    took = end - first

    # The bound is the behaviour under test: the lookup in flight when the
    # budget runs out is cut there, not left to its own end (16 s after the
    # first lookup with the default budget). It is counted from the first
    # lookup the resolver saw, so that the program's start, which a busy
    # machine may stretch to seconds, does not count; what follows the
    # lookups (the rest of the build, printing, the exit) has the margin.
    uncut = (LOOKUP_BUDGET // LOOKUP + 1) * LOOKUP
    assert took < uncut - 0.5, "the program ended %.1f s after the first lookup" % took
    assert sorted(a for a in doc["public_ipv4"] if a in PUBLIC) == PUBLIC
    assert "public_hostname" not in doc
    assert doc["local_hostname"] == "kiv-sandbox"   # the rest of the record is there
    assert log.count("KIV00750") == 1, log[-3000:]
    # One 8 s lookup fits in the budget, a second one is cut at its end, and
    # none is started after that; no address is asked twice.
    asked = [n for n in dead_resolver.names() if n.endswith(".in-addr.arpa")]
    distinct = sorted(set(asked))
    assert 1 <= len(distinct) <= 2, asked
    assert set(distinct) <= {ptr_name(a) for a in PUBLIC}, asked
    print("lookups to the end: %.1f s, addresses asked: %s" % (took, distinct))


# ---------------------------------------------------------------------------
# docker

IDS = ["%02x" % (0xa1 + i) * 32 for i in range(3)]
IMAGE = "sha256:" + "fe" * 32

DOCKER = r"""#!/bin/sh
# Records "<time> <command> <last argument>"; lists the containers named in
# %(dir)s/ps, answers inspect for those named in %(dir)s/answer and hangs on
# the others.
for last; do :; done
echo "$(date +%%s.%%N) $2 $last" >> %(dir)s/calls
case $2 in
ps) [ -r %(dir)s/ps ] && cat %(dir)s/ps; exit 0 ;;
inspect)
    if grep -qx -- "$last" %(dir)s/answer 2>/dev/null; then
        printf '%%s\037%%s\037/web\037web\0372024-01-02T03:04:05Z\037%(image)s\037bridge\037\037\037\037\037\035\n' \
            %(pid)d "$last"
        exit 0
    fi
    exec sleep 600 ;;
esac
exit 1
"""


class DockerStandIn:
    def __init__(self, tmp_path):
        self.dir = tmp_path / "docker"
        self.dir.mkdir()
        bindir = tmp_path / "docker-bin"
        bindir.mkdir()
        script = bindir / "docker"
        script.write_text(DOCKER % {"dir": self.dir, "image": IMAGE, "pid": os.getpid()})
        script.chmod(0o755)
        self.path = "%s:%s" % (bindir, NO_DOCKER_PATH)

    def hang(self, answered=()):
        """ps lists the three containers; inspect answers only `answered`."""
        (self.dir / "answer").write_text("".join(i + "\n" for i in answered))
        (self.dir / "ps").write_text("".join(i + "\n" for i in IDS))

    def calls(self):
        """(time, command, last argument) of every call so far."""
        path = self.dir / "calls"
        if not path.exists():
            return []
        out = []
        for line in path.read_text().splitlines():
            t, cmd, last = line.split(" ", 2)
            out.append((float(t), cmd, last))
        return out


@pytest.fixture
def docker(tmp_path):
    return DockerStandIn(tmp_path)


# (what inspect does, the containers kept)
HUNG = [
    pytest.param((), [], id="every-inspect-hangs"),
    pytest.param((IDS[0],), [IDS[0]], id="the-second-hangs"),
]


@pytest.mark.parametrize("answered, kept", HUNG)
def test_a_hung_docker_engine_costs_one_docker_budget(tmp_path, docker, answered, kept):
    docker.hang(answered)
    doc, log = print_metadata(tmp_path, docker.path)
    end = time.time()
    assert docker.calls(), log[-3000:]
    # Counted from the first call the stand-in saw (the budget starts just
    # before it), so that the program's start, which a busy machine may
    # stretch to seconds, does not count.
    took = end - docker.calls()[0][0]
    assert took <= DOCKER_DEADLINE, "the program ended %.1f s after the first docker call" % took
    calls = [(cmd, last) for _, cmd, last in docker.calls()]
    # The inspect that hangs takes what is left of the budget; nothing is
    # asked after it, not even the image of the container that was read.
    assert calls == [("ps", "--no-trunc")] + [("inspect", i) for i in IDS[:len(answered) + 1]], calls
    meta = doc["container_metadata"]
    assert [c["id"] for c in meta.get("containers", [])] == kept
    assert "images" not in meta
    assert meta["runtime_name"] == "docker"
    assert log.count("KIV02292") == 1, log[-3000:]
    assert "local_hostname" in doc and "num_logical_processors" in doc
    print("docker calls to the end: %.1f s" % took)


def test_an_instance_that_ends_while_docker_hangs_is_back_once_the_build_is_over(tmp_path, docker):
    inst = Install(tmp_path)
    inst.program("alpha")
    inst.store_config(master_config(("alpha", 2)))

    def hang_after_hello(ex):
        # The hello asks for a new record at its next use: the build of the
        # next check-in is the one that meets the hung engine.
        if ex.packet is not None and ex.packet.name == "kiv_hello":
            docker.hang()
        return None

    with Controller(idle_timeout=1) as ctl:
        ctl.on_packet = hang_after_hello
        master = Master(inst, ctl.port, env={"PATH": docker.path})
        try:
            before = inst.wait_running("alpha", [0, 1], timeout=60)
            inspect = wait_until(lambda: [c for c in docker.calls() if c[1] == "inspect"], 60,
                                 "the build's first inspect")[0]
            killed_at = time.time()
            os.kill(before["1"], signal.SIGKILL)
            # A deadline that only catches a hang: without the budget the
            # build would take a full time-out per container.
            after = wait_until(lambda: (lambda r: r if r.get("1") not in (None, before["1"]) else None)(
                inst.running("alpha")), 4 * DOCKER_BUDGET, "alpha1 restarted")
            restarted = time.time()
            build_end = ctl.wait_for_packet("message", "kiv_ready",
                                            after=ctl.packets("message", "kiv_hello")[0].seq)
            assert after["0"] == before["0"]
            assert build_end.time - inspect[0] <= DOCKER_DEADLINE
            latency = restarted - killed_at
            assert latency <= DOCKER_DEADLINE, "restarted %.1f s after the kill" % latency
            print("instance restarted %.1f s after its end; the build ended %.1f s after it"
                  % (latency, build_end.time - killed_at))
        finally:
            master.stop()
