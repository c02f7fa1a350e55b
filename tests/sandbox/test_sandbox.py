"""The sandbox that every test runs in keeps the host untouched.

This file runs outside the sandbox on purpose: it starts the sandbox itself and
then looks at the host from outside.
"""
import os
import pathlib
import socket
import subprocess
import time

import pytest

SANDBOX = pathlib.Path(__file__).with_name("kiv-sandbox")


def in_sandbox(script, **kw):
    return subprocess.run([str(SANDBOX), "/bin/sh", "-c", script], capture_output=True,
                          text=True, timeout=60, **kw)


def read(path):
    return pathlib.Path(path).read_text()


def test_kernel_settings_are_stand_ins():
    before = {f: read(f"/proc/sys/kernel/{f}") for f in ("core_pattern", "core_uses_pid")}
    r = in_sandbox("printf '/tmp/zo-coredump\\n' > /proc/sys/kernel/core_pattern && "
                   "echo 0 > /proc/sys/kernel/core_uses_pid && "
                   "cat /proc/sys/kernel/core_pattern /proc/sys/kernel/core_uses_pid")
    assert r.returncode == 0, r.stderr
    assert r.stdout == "/tmp/zo-coredump\n0\n"
    after = {f: read(f"/proc/sys/kernel/{f}") for f in ("core_pattern", "core_uses_pid")}
    assert after == before


def test_stand_ins_start_with_the_host_values():
    r = in_sandbox("cat /proc/sys/kernel/core_pattern")
    assert r.returncode == 0, r.stderr
    assert r.stdout == read("/proc/sys/kernel/core_pattern")


def test_private_state_directories():
    host_pemra = os.path.exists("/var/pemra")
    host_dump = os.path.lexists("/tmp/zo-coredump")
    r = in_sandbox("touch /var/pemra/marker /tmp/zo-coredump && ls /var/pemra && "
                   "ls /var/lib/dpkg/status")
    assert r.returncode == 0, r.stderr
    assert "marker" in r.stdout
    assert "/var/lib/dpkg/status" in r.stdout  # the rest of /var stays readable
    assert os.path.exists("/var/pemra") == host_pemra
    assert not os.path.exists("/var/pemra/marker")
    assert os.path.lexists("/tmp/zo-coredump") == host_dump


def test_source_tree_under_tmp_stays_visible(tmp_path):
    # CI may clone below /tmp; a tree there must stay reachable inside.
    tree = pathlib.Path("/tmp") / f"kiv-sandbox-test-{os.getpid()}"
    tree.mkdir()
    try:
        (tree / "f").write_text("x")
        r = in_sandbox(f"cat {tree}/f", cwd=str(tree))
        assert r.returncode == 0, r.stderr
        assert r.stdout == "x"
    finally:
        (tree / "f").unlink()
        tree.rmdir()


def test_host_name_and_loopback_only():
    r = in_sandbox("hostname; ip -o addr show | awk '{print $2, $4}'")
    assert r.returncode == 0, r.stderr
    lines = r.stdout.splitlines()
    assert lines[0] == "kiv-sandbox"
    assert socket.gethostname() != "kiv-sandbox"
    ifaces = {line.split()[0] for line in lines[1:]}
    assert ifaces == {"lo"}
    addrs = {line.split()[1] for line in lines[1:]}
    assert {"127.0.0.1/8", "169.254.169.254/32", "169.254.170.2/32"} <= addrs


def test_exit_status_passes_through():
    assert in_sandbox("exit 7").returncode == 7


def test_container_runtime_sockets_are_the_sandboxs_own():
    # The agent probes fixed socket paths under /run: inside, they start empty
    # (a runtime of the machine stays out of reach) and what a test puts there
    # stays inside.
    host_ctd = os.path.exists("/run/containerd")
    r = in_sandbox("ls -A /run/containerd /run/crio; test ! -e /run/docker.sock && "
                   "touch /run/containerd/containerd.sock /run/kiv-sandbox-marker && echo made")
    assert r.returncode == 0, r.stderr
    assert r.stdout == "/run/containerd:\n\n/run/crio:\nmade\n"
    assert not os.path.exists("/run/kiv-sandbox-marker")
    assert os.path.exists("/run/containerd") == host_ctd
    assert not os.path.exists("/run/containerd/containerd.sock") or host_ctd


def test_the_hosts_docker_command_is_not_found_but_a_stand_in_is():
    # The agent runs "docker" by PATH: inside, only a test's own stand-in
    # answers, and the host's command (if any) stays where it is outside.
    host_docker = [os.path.join(d, "docker") for d in os.environ["PATH"].split(":")
                   if os.path.isfile(os.path.join(d, "docker"))]
    r = in_sandbox("command -v docker || echo none; mkdir /tmp/bin; "
                   "printf '#!/bin/sh\\necho stand-in\\n' > /tmp/bin/docker; chmod +x /tmp/bin/docker; "
                   "PATH=/tmp/bin:$PATH docker")
    assert r.returncode == 0, r.stderr
    assert r.stdout == "none\nstand-in\n"
    assert all(os.path.isfile(p) for p in host_docker)


def host_processes_with(marker):
    """Pids of the host's processes whose command line holds ``marker``."""
    found = []
    for p in os.listdir("/proc"):
        try:
            with open("/proc/%s/cmdline" % p, "rb") as f:
                if marker.encode() in f.read():
                    found.append(int(p))
        except (FileNotFoundError, ProcessLookupError, NotADirectoryError, PermissionError):
            pass
    return found


PROCESSES = """
import os, time
def stat(p):
    with open("/proc/%s/stat" % p) as f:
        name, rest = f.read().rsplit(")", 1)
    return name.split("(", 1)[1], rest.split()
print(os.getpid(), os.getppid(), stat(1)[0])
print(" ".join(sorted(p for p in os.listdir("/proc") if p.isdigit())))
"""


def test_a_run_has_pids_and_a_proc_of_its_own():
    # Process 1 is the sandbox's shell; COMMAND is not its child (a program
    # whose parent is process 1 takes itself for a daemon); nothing of the
    # host shows in /proc.
    r = in_sandbox("exec python3 -c '%s'" % PROCESSES)
    assert r.returncode == 0, r.stderr
    first, second = r.stdout.splitlines()
    pid, ppid, init = first.split()
    assert init == "bash"
    assert ppid != "1"
    inside = set(second.split())
    assert {"1", ppid, pid} <= inside
    assert len(inside) == 3, inside


def test_orphans_are_reaped():
    # A child orphaned by its parent is reaped by process 1, as on a host: no
    # zombie lingers to be counted by a test.
    script = PROCESSES + """
import subprocess
orphan = subprocess.run(["sh", "-c", "sleep 0.2 >/dev/null & echo $!"], check=True,
                        capture_output=True, text=True).stdout.strip()
end = time.monotonic() + 30
state = None
while time.monotonic() < end:
    try:
        state = stat(orphan)[1][0]
    except (FileNotFoundError, ProcessLookupError):
        state = "reaped"
        break
    time.sleep(0.05)
print("orphan", state)
"""
    r = in_sandbox("exec python3 -c '%s'" % script)
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines()[-1] == "orphan reaped"


def test_no_process_outlives_the_run():
    marker = "%d.%d" % (60 + os.getpid() % 30, os.getpid())
    r = in_sandbox("setsid sleep %s </dev/null >/dev/null 2>&1 & exit 0" % marker)
    assert r.returncode == 0, r.stderr
    assert host_processes_with("sleep\0" + marker) == []


def live_processes_in(pid_ns):
    """Pids of the host's processes in the pid namespace with inode ``pid_ns``
    that have not ended (zombies have: they run nothing and wait only to be
    reaped)."""
    found = []
    for p in os.listdir("/proc"):
        if not p.isdigit():
            continue
        try:
            if os.stat("/proc/%s/ns/pid" % p).st_ino != pid_ns:
                continue
            with open("/proc/%s/stat" % p) as f:
                state = f.read().rsplit(")", 1)[1].split()[0]
        except (FileNotFoundError, ProcessLookupError, PermissionError):
            continue
        if state not in ("Z", "X"):
            found.append(int(p))
    return found


def test_killing_the_sandbox_ends_every_process_inside():
    marker = "%d.%d" % (90 + os.getpid() % 30, os.getpid())
    box = subprocess.Popen([str(SANDBOX), "/bin/sh", "-c",
                            "setsid sleep %s </dev/null >/dev/null 2>&1 & echo up; wait" % marker],
                           stdout=subprocess.PIPE, text=True)
    # An open descriptor on the namespace keeps its inode number from going to
    # another sandbox started meanwhile.
    ns_fd = None
    try:
        try:
            assert box.stdout.readline() == "up\n"
            # setsid may fork before it becomes sleep, and a process's command
            # line reads empty while it execs: what was seen once is the answer.
            end = time.monotonic() + 30
            while ns_fd is None and time.monotonic() < end:
                for pid in host_processes_with("sleep\0" + marker):
                    try:
                        ns_fd = os.open("/proc/%d/ns/pid" % pid, os.O_RDONLY)
                        break
                    except (FileNotFoundError, ProcessLookupError):
                        pass
                else:
                    time.sleep(0.05)
            assert ns_fd is not None
            pid_ns = os.fstat(ns_fd).st_ino
            assert pid_ns != os.stat("/proc/self/ns/pid").st_ino
        finally:
            box.kill()
            box.wait()
        # The sandbox's process 1 gets SIGKILL as the sandbox ends, and the
        # kernel kills the rest as process 1 exits; until then a process inside
        # may still be between its fork and its exec, with a command line that
        # reads empty. So the wait is for the namespace, whatever its processes'
        # command lines: process 1 ends last, so once no live process is left
        # in it, none can come back.
        end = time.monotonic() + 30
        while live_processes_in(pid_ns) and time.monotonic() < end:
            time.sleep(0.05)
        assert live_processes_in(pid_ns) == []
        assert host_processes_with("sleep\0" + marker) == []
    finally:
        if ns_fd is not None:
            os.close(ns_fd)
