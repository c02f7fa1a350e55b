"""Helpers of the process master's end-to-end tests: an installation in a
scratch base directory (zo-master and stand-in component programs in
<root>/bin, configuration entries in <root>/etc), the master run as a real
process against the test controller, and what the stand-ins report.

The stand-in component program (tests/stand-ins/zo-standin.sh) appends one
line per event to <root>/stand-in/<name>.log: "start", "signal", "exit" and
"version", each with its pid; a mode file there tells it to crash or to
ignore SIGINT.
"""

import os
import re
import shutil
import signal
import subprocess
import time

import pytest

import kivpacket as kp
import sinks
from controller import Controller, no_problems
from kiv_config_e2e import read_entry, write_entry

BUILD = os.environ.get("KIV_BUILD_DIR", "")
ZO_MASTER = os.path.join(BUILD, "master", "zo-master")
ZO_MASTER_NEXT = os.path.join(BUILD, "tests", "stand-ins", "zo-master-next")
STANDIN = os.path.join(BUILD, "tests", "stand-ins", "zo-standin")
SELINUX_DIR = os.path.join(BUILD, "tests", "stand-ins", "selinux")

VERSION = "2.24.1"
HOST_UUID = "7a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d"
MASTER_PATH = "/zocollect/tessel/agent/master"


def next_version():
    """The version stamp of the second master build (a CMake cache value)."""
    with open(os.path.join(BUILD, "CMakeCache.txt")) as f:
        return re.search(r"^ZO_MASTER_NEXT_VERSION:STRING=(.*)$", f.read(), re.M).group(1)


def cls(name):
    c = kp.message_class(name)
    assert c is not None, "generated class %s missing" % name
    return c


def master_config(*clients, version=None):
    """A master_proto.config_input: clients as (name, count) or (name, count,
    component_info)."""
    cfg = cls("master_proto.config_input")()
    for c in clients:
        entry = cfg.client.add(name=c[0], instance_count=c[1])
        if len(c) > 2:
            entry.info.CopyFrom(c[2])
    if version is not None:
        cfg.config_version = version
    return cfg


def executable_info(name, version):
    """The component description of an executable component program."""
    info = cls("component_proto.component_info")(name=name, type=1, version=version)
    info.file.name = "zo-" + name
    info.file.sha1 = "0" * 40
    return info


# ---------------------------------------------------------------------------
# Waiting and processes

def wait_until(predicate, timeout=60.0, what="condition", interval=0.05):
    """Polls ``predicate`` until it gives a true value, which is returned."""
    end = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > end:
            pytest.fail("%s not met within %.0f s" % (what, timeout))
        time.sleep(interval)


def wait_for_count(count, target, what, stall=60.0, interval=0.05):
    """Polls ``count`` until it gives at least ``target``, which it returns.
    The work is bounded, not the time it takes: a busy machine takes longer,
    and only a count that has not moved for ``stall`` seconds (a hang) fails."""
    last, moved = None, time.monotonic()
    while True:
        n = count()
        if n >= target:
            return n
        if n != last:
            last, moved = n, time.monotonic()
        elif time.monotonic() - moved > stall:
            pytest.fail("%s: stuck at %s of %s for %.0f s" % (what, n, target, stall))
        time.sleep(interval)


def state(pid):
    """The state letter of a process ("Z": a zombie), or None when there is
    none (a process may be reaped while it is read)."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0]
    except (FileNotFoundError, ProcessLookupError, IndexError):
        return None


def alive(pid):
    """True while the process exists and is not a zombie."""
    return state(pid) not in (None, "Z")


def stat_fields(pid):
    """Fields of /proc/<pid>/stat after the command name (field 3 first)."""
    with open("/proc/%d/stat" % pid) as f:
        return f.read().rsplit(")", 1)[1].split()


def children(pid):
    try:
        with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
            return [int(p) for p in f.read().split()]
    except FileNotFoundError:
        return []


def settled_children(master, expected, timeout=60.0):
    """The master's children once they are exactly ``expected`` (pids, any
    order), or as they are at the time-out. Besides its instances the master
    runs short commands of its own (the host metadata build's), which may be
    caught for a moment."""
    end = time.monotonic() + timeout
    want = sorted(expected)
    while True:
        now = sorted(master.children())
        if now == want or time.monotonic() > end:
            return now
        time.sleep(0.05)


def cmdline(pid):
    """The argument vector a process was given. Under a user-mode emulator
    (the i386 build on another architecture) the kernel shows the emulator
    first, then the file it runs, then the program's own vector."""
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            args = [a.decode() for a in f.read().split(b"\0")[:-1]]
    except FileNotFoundError:
        return []
    if args and os.path.basename(args[0]).startswith("qemu-"):
        args = args[2:]
    return args


def comm(pid):
    with open("/proc/%d/comm" % pid) as f:
        return f.read().strip()


def cpu_seconds(pid):
    """User plus system time of a process, in seconds."""
    f = stat_fields(pid)
    return (int(f[11]) + int(f[12])) / os.sysconf("SC_CLK_TCK")


def start_time(pid):
    """When the process with this pid started (clock ticks since boot, field 22
    of /proc/<pid>/stat), or None when there is none. A pid and its start time
    name one process: a pid alone may be another's by the time it is used."""
    try:
        return int(stat_fields(pid)[19])
    except (FileNotFoundError, ProcessLookupError, IndexError):
        return None


def signal_if_same(pid, since, sig=signal.SIGKILL):
    """Sends ``sig`` to ``pid`` only while it is the process that started at
    ``since``; true if it was sent. The descriptor holds whatever process has
    the pid when it is opened, so the start time read after it names the
    process the signal goes to."""
    try:
        fd = os.pidfd_open(pid)
    except ProcessLookupError:
        return False
    try:
        if since is None or start_time(pid) != since:
            return False
        signal.pidfd_send_signal(fd, sig)
        return True
    except ProcessLookupError:
        return False
    finally:
        os.close(fd)


def signal_if_child(parent, pid, sig=signal.SIGKILL):
    """Sends ``sig`` to ``pid`` only while it is a child of ``parent`` (a
    process this test started and has not reaped); true if it was sent."""
    try:
        fd = os.pidfd_open(pid)
    except ProcessLookupError:
        return False
    try:
        with open("/proc/%d/status" % pid) as f:
            ppid = next((int(line.split()[1]) for line in f if line.startswith("PPid:")), None)
        if ppid != parent:
            return False
        signal.pidfd_send_signal(fd, sig)
        return True
    except (FileNotFoundError, ProcessLookupError):
        return False
    finally:
        os.close(fd)


# ---------------------------------------------------------------------------
# An installation

class Event:
    """One line of a stand-in's report."""

    def __init__(self, line):
        head, _, args = line.partition(" args=")
        words = head.split()
        self.kind = words[0]
        self.signal = None
        fields = {}
        for w in words[1:]:
            k, sep, v = w.partition("=")
            if sep:
                fields[k] = v
            else:
                self.signal = w
        self.pid = int(fields.get("pid", 0))
        self.since = int(fields["since"]) if "since" in fields else None
        self.index = fields.get("index")
        self.file = fields.get("file")
        self.stamp = fields.get("stamp")
        self.code = int(fields["code"]) if "code" in fields else None
        self.args = args.split(" ") if args else []
        self.line = line

    def __repr__(self):
        return "<%s>" % self.line

    def alive(self):
        """A start's process is alive: its pid is not a zombie and not another's."""
        return alive(self.pid) and start_time(self.pid) == self.since


class Install:
    """A base directory (--root-dir) with zo-master and stand-ins in bin, and
    a shared directory (--share-dir)."""

    def __init__(self, top, root=None, registered=True, master=ZO_MASTER):
        self.top = top
        self.root = root or os.path.join(str(top), "root")
        self.share = os.path.join(str(top), "share")
        self.bin = os.path.join(self.root, "bin")
        self.reports = os.path.join(self.root, "stand-in")
        for d in (self.bin, self.share, self.reports, os.path.join(self.share, "etc")):
            os.makedirs(d, exist_ok=True)
        shutil.copy(master, self.path("zo-master"))
        if registered:
            write_entry("host_uuid", HOST_UUID + "\n", self.root)

    def path(self, file_name):
        return os.path.join(self.bin, file_name)

    def program(self, name, stamp="original", suffix=""):
        """Installs the stand-in as zo-<name><suffix>, its copy told apart by
        ``stamp``."""
        with open(STANDIN) as f:
            text = f.read()
        text = text.replace("\nstamp=original\n", "\nstamp=%s\n" % stamp, 1)
        path = self.path("zo-%s%s" % (name, suffix))
        with open(path + ".tmp", "w") as f:
            f.write(text)
        os.chmod(path + ".tmp", 0o755)
        os.replace(path + ".tmp", path)
        return path

    def mode(self, name, text, index=None):
        """What the stand-in does at its next start (None: runs normally)."""
        path = os.path.join(self.reports, "%s%s.mode" % (name, "" if index is None else "-%s" % index))
        if text is None:
            if os.path.exists(path):
                os.unlink(path)
        else:
            with open(path, "w") as f:
                f.write(text + "\n")

    def set_version(self, name, version):
        with open(os.path.join(self.reports, name + ".version"), "w") as f:
            f.write(version + "\n")

    def store_config(self, cfg):
        write_entry("master.conf", cfg.SerializeToString(), self.root)

    def stored_config(self):
        data = read_entry("master.conf", self.root)
        return None if data is None else kp.parse_message("master_proto.config_input", data)

    def events(self, name, kind=None):
        path = os.path.join(self.reports, name + ".log")
        if not os.path.exists(path):
            return []
        with open(path) as f:
            evs = [Event(line.rstrip("\n")) for line in f if line.strip()]
        return [e for e in evs if kind is None or e.kind == kind]

    def starts(self, name):
        return self.events(name, "start")

    def running(self, name):
        """Index -> pid of the stand-in's instances that are alive now."""
        out = {}
        for e in self.starts(name):
            if e.alive():
                assert e.index not in out, "two live %s instances with index %s" % (name, e.index)
                out[e.index] = e.pid
        return out

    def wait_running(self, name, indexes, timeout=60.0):
        """Waits until exactly these indexes of ``name`` run; gives index -> pid."""
        want = sorted(str(i) for i in indexes)
        found = []

        def check():
            r = self.running(name)
            if sorted(r) != want:
                return False
            found.append(r)
            return True
        wait_until(check, timeout, "%s instances %s running (have %s)" % (name, want, self.running(name)))
        return found[-1]

    def wait_starts(self, name, count, timeout=60.0):
        return wait_until(lambda: (lambda s: s if len(s) >= count else None)(self.starts(name)),
                          timeout, "%d starts of %s" % (count, name))

    def all_starts(self):
        """The start of every stand-in process so far."""
        return [e for f in os.listdir(self.reports) if f.endswith(".log")
                for e in self.events(f[:-4], "start")]

    def live_pids(self):
        """The pids of the stand-in processes alive now."""
        return sorted(e.pid for e in self.all_starts() if e.alive())

    def signal(self, pid, sig):
        """Sends ``sig`` to the stand-in process ``pid`` (as seen in its
        report), only while the pid is still that process's."""
        found = [e for e in self.all_starts() if e.pid == pid]
        assert found, "no stand-in started with pid %d" % pid
        assert signal_if_same(pid, max(found, key=lambda e: e.since).since, sig), \
            "stand-in %d is gone" % pid


class Master:
    """zo-master run from <root>/bin against the test controller; its
    standard error goes to a file."""

    def __init__(self, inst, port, args=(), env=None, level="d", program="zo-master", name="master",
                 root_dir=True, https=False, preexec=None, launcher=(), pass_fds=()):
        # root_dir False: the base directories are searched for under /var/pemra.
        # https: the installation holds the host's certificate and the CA.
        # preexec: run in the child just before the exec (after its standard
        # descriptors are in place).
        # launcher: a command that runs the master's argument vector by exec
        # (the master keeps its pid); pass_fds: descriptors it is given.
        self.inst = inst
        self.err_path = os.path.join(str(inst.top), name + ".err")
        root = ("--root-dir", inst.root) if root_dir else ()
        plain = () if https else ("--no-https",)
        self.argv = [inst.path(program), "-H", "127.0.0.1", "-P", str(port), *plain, *root,
                     "--share-dir", inst.share, "-l", level, *args]
        full_env = dict(os.environ)
        full_env.update(env or {})
        sinks.register_arguments(self.argv)
        self.err = open(self.err_path, "ab")
        self.proc = subprocess.Popen([*launcher, *self.argv], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=self.err, env=full_env, preexec_fn=preexec, pass_fds=pass_fds)
        self.pid = self.proc.pid

    def stderr(self):
        self.err.flush()
        with open(self.err_path, errors="replace") as f:
            return f.read()

    # What the helpers that show a program's log on failure read.
    log = stderr

    def running(self):
        return self.proc.poll() is None

    def wait(self, timeout=60):
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            pytest.fail("master still running after %s s; stderr ends:\n%s"
                        % (timeout, self.stderr()[-4000:]))

    def children(self):
        return children(self.pid)

    def stop(self):
        """Teardown: no process of the test outlives it."""
        self.proc.kill()
        self.proc.wait()
        for e in self.inst.all_starts():
            signal_if_same(e.pid, e.since)
        self.err.close()


# ---------------------------------------------------------------------------
# Fixtures of the master's test files: a test controller that idles the
# master 1 s between passes, an installation, and masters stopped at the end.

@pytest.fixture
def ctl():
    with Controller(idle_timeout=1) as c:
        yield c


@pytest.fixture
def inst(tmp_path):
    return Install(tmp_path)


@pytest.fixture
def start_master(inst, ctl):
    masters = []

    def start(*args, **kw):
        m = Master(inst, ctl.port, args, **kw)
        masters.append(m)
        return m
    yield start
    for m in masters:
        m.stop()


def checkins(ctl, after=0):
    return [e for e in ctl.records() if e.seq > after and e.packet is not None
            and e.packet.kind == "message" and e.packet.name in kp.CHECKIN_MESSAGES]


def health_details(ctl):
    """Every health item the controller received, in order."""
    return [i.details for e in ctl.records() if e.health is not None for i in e.health.item]
