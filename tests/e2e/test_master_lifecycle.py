"""The process master keeping what works through stops, failed starts and a
second copy, end to end: zo-master in a scratch base directory, against the
test controller or with nobody listening on the controller's port (an outage).

Stories: a new image of a self-update that is stopped in order during an
outage stays (a killed one is rolled back), and so does one that ran a
minute; a program that cannot start keeps its place and master.conf through
restarts; a stop signal while master_update stops the instances ends the
master and leaves the update waiting; a second master on one base directory
exits 1 at once, says so on its standard error and starts nothing, also when
master.lock was removed or replaced under the running one; a second
start and the one-shot commands leave the running master's log file as it
writes it; a master started with its standard input closed gives its instances
/dev/null there; and the table of exit statuses."""

import ctypes
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import time

import pytest

import sinks
from controller import Message, Request, Shutdown
from kiv_config_e2e import (CORE_PATTERN, CORE_USES_PID, kernel_setting, read_entry, sandbox_only, save_output,
                            set_kernel_setting)
from master_e2e import (ctl, inst, start_master,  # noqa: F401 (fixtures)
                        VERSION, ZO_MASTER_NEXT, Master, alive, cls, cmdline, health_details,
                        master_config, next_version, wait_until)


def free_port():
    """A loopback port nobody listens on (the controller is down)."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.fixture
def start_offline(inst):
    masters = []
    port = free_port()

    def start(*args, **kw):
        m = Master(inst, port, args, **kw)
        masters.append(m)
        return m
    yield start
    for m in masters:
        m.stop()


def read(path):
    with open(path, "rb") as f:
        return f.read()


def drop_in_update(inst):
    """The next master build waiting as zo-master.updated."""
    shutil.copy(ZO_MASTER_NEXT, inst.path("zo-master.updated"))
    os.chmod(inst.path("zo-master.updated"), 0o755)
    return read(ZO_MASTER_NEXT)


def lock_path(inst):
    return os.path.join(inst.root, "master.lock")


def holds(pid, path):
    """True when the process has the file open."""
    try:
        fds = os.listdir("/proc/%d/fd" % pid)
    except FileNotFoundError:
        return False
    for fd in fds:
        try:
            if os.readlink("/proc/%d/fd/%s" % (pid, fd)) == path:
                return True
        except FileNotFoundError:
            pass
    return False


# ---------------------------------------------------------------------------
# Self-update

STOPS = [
    # how the new image ends, its exit status, whether it stays installed
    pytest.param(signal.SIGTERM, 0, True, id="sigterm-stays"),
    pytest.param(signal.SIGINT, 0, True, id="sigint-stays"),
    pytest.param(signal.SIGKILL, -signal.SIGKILL, False, id="killed-rolled-back"),
]


@pytest.mark.parametrize("how, status, stays", STOPS)
def test_a_new_image_stopped_in_order_during_an_outage_stays_and_a_killed_one_goes(
        inst, ctl, start_master, start_offline, how, status, stays):
    inst.program("alpha")
    inst.store_config(master_config(("alpha", 1), version="s1"))
    next_build = drop_in_update(inst)
    installed = read(inst.path("zo-master"))

    # The controller is down: no master_update answer can go out.
    master = start_offline()
    wait_until(lambda: cmdline(master.pid)[:2] == [inst.path("zo-master.current"), "--self-update"],
               60, "the new image running")
    inst.wait_running("alpha", [0])        # its start-up is done
    assert os.path.exists(inst.path("zo-master.unconfirmed"))
    os.kill(master.pid, how)
    assert master.wait(60) == status

    # Started again, as at the next boot, with the controller back.
    after = ctl.records()[-1].seq if ctl.records() else 0
    again = start_master(name="again")
    hello = ctl.wait_for_packet("message", "kiv_hello", after=after)
    inst.wait_running("alpha", [0])
    assert not os.path.exists(inst.path("zo-master.unconfirmed"))
    assert read(inst.path("zo-master")) == installed
    if stays:
        assert cmdline(again.pid)[0] == inst.path("zo-master.current")
        assert hello.body_message().app_version == next_version()
        assert read(inst.path("zo-master.current")) == next_build
        assert not os.path.exists(inst.path("zo-master.failed"))
        assert "WEF00246" not in again.stderr()
        assert not any("did not start" in d for d in health_details(ctl))
    else:
        # There was no older .current: the installed file runs again.
        assert cmdline(again.pid)[0] == inst.path("zo-master")
        assert hello.body_message().app_version == VERSION
        assert read(inst.path("zo-master.failed")) == next_build
        assert "WEF00246" in again.stderr()


def test_a_new_image_that_ran_a_minute_stays_even_when_it_is_killed(inst, ctl, start_master, start_offline):
    inst.program("alpha")
    inst.store_config(master_config(("alpha", 1), version="s2"))
    next_build = drop_in_update(inst)
    # The minute is the rule itself: confirmed at the first supervision step
    # after it, never before. It is counted here from before the master
    # starts, so that a slow start can only lengthen what is measured.
    started = time.monotonic()
    master = start_offline()
    wait_until(lambda: cmdline(master.pid)[:2] == [inst.path("zo-master.current"), "--self-update"],
               60, "the new image running")
    inst.wait_running("alpha", [0])
    marker = inst.path("zo-master.unconfirmed")
    wait_until(lambda: not os.path.exists(marker), 180, "the update confirmed after a minute", interval=0.2)
    assert time.monotonic() - started >= 60
    os.kill(master.pid, signal.SIGKILL)
    master.wait()

    after = ctl.records()[-1].seq if ctl.records() else 0
    again = start_master(name="again")
    hello = ctl.wait_for_packet("message", "kiv_hello", after=after)
    assert hello.body_message().app_version == next_version()
    assert read(inst.path("zo-master.current")) == next_build
    assert "WEF00246" not in again.stderr()


# ---------------------------------------------------------------------------
# A program that cannot start

def failing_version_check():
    """A package component whose installed version cannot be determined (its
    version command fails), as when the package tool hangs at boot."""
    info = cls("component_proto.component_info")(name="pkg-alpha", type=2, version="1.0")
    info.file.name = "pkg-alpha"
    info.file.sha1 = "0" * 40
    info.version_command.add(command_line="/bin/sh -c 'exit 1'", success_codes=[0])
    return info


def test_a_program_that_cannot_start_keeps_its_place_and_master_conf_through_restarts(inst, start_offline):
    inst.program("alpha")
    inst.program("beta")
    inst.store_config(master_config(("alpha", 1, failing_version_check()), ("beta", 1), version="k1"))
    saved = inst.path("zo-beta.saved")
    os.rename(inst.path("zo-beta"), saved)

    master = start_offline()
    alpha = inst.wait_running("alpha", [0])
    wait_until(lambda: "zo-beta is unavailable" in master.stderr(), 60, "beta's failed start")
    assert inst.stored_config().config_version == "k1"

    # Its file comes back: supervision starts it; alpha runs on untouched.
    os.rename(saved, inst.path("zo-beta"))
    inst.wait_running("beta", [0])
    assert inst.running("alpha") == alpha
    assert [e.index for e in inst.starts("beta")] == ["0"]

    os.kill(master.pid, signal.SIGTERM)
    assert master.wait(60) == 0
    # The next start, still offline, runs both again from master.conf.
    again = start_offline(name="again")
    inst.wait_running("alpha", [0])
    inst.wait_running("beta", [0])
    assert again.running()
    assert inst.stored_config().config_version == "k1"


# ---------------------------------------------------------------------------
# A stop during master_update

def test_sigterm_while_master_update_stops_the_instances_ends_the_master_and_the_update_waits(
        inst, ctl, start_master):
    inst.program("alpha")
    inst.mode("alpha", "slow-int 4")       # takes a while to stop
    inst.store_config(master_config(("alpha", 1), version="m1"))
    master = start_master()
    run = inst.wait_running("alpha", [0])
    ctl.wait_for_packet("message", "kiv_hello")
    next_build = drop_in_update(inst)

    ctl.script(Request("master_update"))
    wait_until(lambda: inst.events("alpha", "signal"), 60, "alpha0 being stopped for the update")
    os.kill(master.pid, signal.SIGTERM)
    assert master.wait(60) == 0

    assert not alive(run["0"])
    assert len(inst.starts("alpha")) == 1          # not started again
    assert read(inst.path("zo-master.updated")) == next_build
    for never in ("zo-master.current", "zo-master.unconfirmed"):
        assert not os.path.exists(inst.path(never)), never


# ---------------------------------------------------------------------------
# One master per base directory

def only_appended(log, before):
    """The running program's log file holds what it held before, with only
    what the program itself appended since: never emptied or overwritten, and
    no hole of NUL bytes from a writer whose file was cut under it."""
    now = read(log)
    assert now[:len(before)] == before, "%s was rewritten:\n%r" % (log, now[:2000])
    assert b"\0" not in now, "%s holds NUL bytes" % log


def test_a_second_master_on_one_base_directory_exits_1_at_once_and_starts_nothing(inst, ctl, start_master):
    inst.program("alpha")
    inst.store_config(master_config(("alpha", 2), version="o1"))
    # The first master goes on writing its log file after its start-up.
    first = start_master("--local-log-mb", "10")
    run = inst.wait_running("alpha", [0, 1])
    ctl.wait_for_packet("message", "kiv_hello")
    lock = lock_path(inst)
    pid_file = os.path.join(inst.root, "run", "zo-master.pid")
    log = inst.path("master.log")

    stored_key = os.path.join(inst.share, "etc", "agent_api_key")

    def second_is_refused(name, waiting=None):
        started = len(inst.starts("alpha"))
        # A key stored beside the running master (for a later provisioning)
        # is the running master's to remove at its next start, not a refused
        # one's.
        r = one_shot(inst, ctl.port, "configure", "--key", "K-stored-beside-3f9a")
        assert r.returncode == 0 and os.path.exists(stored_key), r.stderr[-2000:]
        says = "Another zo-master already runs on base directory %s" % inst.root
        # Also in daemon mode, before it forks: the refusal goes where its
        # starter reads, with the status its starter sees, and no pid file is
        # written over. The log file is the running master's, not its.
        for daemon in ((), ("-d",)):
            before = read(log)
            second = start_master(*daemon, name=name + "".join(daemon))
            assert second.wait() == 1
            assert says in second.stderr()
            only_appended(log, before)
        assert not os.path.exists(pid_file)
        # Nothing was started, moved or removed.
        assert os.path.exists(stored_key)
        assert inst.running("alpha") == run
        assert len(inst.starts("alpha")) == started
        if waiting is not None:
            assert read(inst.path("zo-master.updated")) == waiting
        # The first holds the locks (master.lock and the base directory
        # itself); no instance holds either.
        assert holds(first.pid, lock) and holds(first.pid, inst.root)
        assert not any(holds(p, lock) or holds(p, inst.root) for p in inst.running("alpha").values())

    # An update waits meanwhile: the second one must not move it either.
    second_is_refused("second", waiting=drop_in_update(inst))

    # The first replaces itself with the waiting update: the lock goes with it.
    after = ctl.records()[-1].seq
    ctl.script(Request("master_update"))
    ex = ctl.wait_for_packet("response", "master_update", after=after)
    assert ex.packet.header.response.status == 200
    assert cmdline(first.pid)[:2] == [inst.path("zo-master.current"), "--self-update"]
    run = inst.wait_running("alpha", [0, 1])
    second_is_refused("third")

    # The first one went on writing its log where it was.
    before = read(log)
    wait_until(lambda: len(read(log)) > len(before), 60, "the running master writing its log")
    only_appended(log, before)

    # Once it has gone, the next master starts.
    ctl.script(Shutdown())
    assert first.wait(60) == 0
    nxt = start_master(name="next")
    inst.wait_running("alpha", [0, 1])
    assert holds(nxt.pid, lock)


def remove_lock_file(inst):
    os.unlink(lock_path(inst))


def replace_lock_file(inst):
    staged = os.path.join(inst.root, "master.lock.new")
    with open(staged, "w"):
        pass
    os.replace(staged, lock_path(inst))


LOCK_FILE_CHANGES = [
    # what happens to master.lock while the first master runs, whether the
    # first then replaces itself with a waiting update
    pytest.param(remove_lock_file, False, id="removed"),
    pytest.param(replace_lock_file, False, id="replaced"),
    pytest.param(remove_lock_file, True, id="removed-then-relaunched"),
    pytest.param(replace_lock_file, True, id="replaced-then-relaunched"),
]


@pytest.mark.parametrize("change, relaunch", LOCK_FILE_CHANGES)
def test_a_second_master_is_refused_whatever_became_of_master_lock(inst, ctl, start_master, change, relaunch):
    inst.program("alpha")
    inst.store_config(master_config(("alpha", 1), version="o2"))
    first = start_master(name="first")
    run = inst.wait_running("alpha", [0])
    ctl.wait_for_packet("message", "kiv_hello")
    change(inst)
    if relaunch:
        drop_in_update(inst)
        after = ctl.records()[-1].seq
        ctl.script(Request("master_update"))
        ex = ctl.wait_for_packet("response", "master_update", after=after)
        assert ex.packet.header.response.status == 200
        assert cmdline(first.pid)[:2] == [inst.path("zo-master.current"), "--self-update"]
        run = inst.wait_running("alpha", [0])
        # The new image holds the file that has the name now, which an older
        # version takes, and has let go of the one that had it.
        assert holds(first.pid, lock_path(inst))
        assert not holds(first.pid, lock_path(inst) + " (deleted)")
    started = len(inst.starts("alpha"))
    for name in ("second", "third"):
        second = start_master(name=name)
        assert second.wait(60) == 1, second.stderr()[-3000:]
        assert "Another zo-master already runs on base directory %s" % inst.root in second.stderr()
    assert first.running(), first.stderr()[-3000:]
    assert inst.running("alpha") == run
    assert len(inst.starts("alpha")) == started
    assert holds(first.pid, inst.root)
    # Once it has gone, the next master starts there as usual.
    os.kill(first.pid, signal.SIGTERM)
    assert first.wait(60) == 0, first.stderr()[-3000:]
    nxt = start_master(name="next")
    inst.wait_running("alpha", [0])
    assert holds(nxt.pid, lock_path(inst)) and holds(nxt.pid, inst.root)


@pytest.fixture
def kernel_crash_dump_settings():
    """The sandbox's stand-in crash-dump settings, set to a system's own for
    the test and put back after it."""
    saved = (kernel_setting(CORE_PATTERN), kernel_setting(CORE_USES_PID))
    set_kernel_setting(CORE_PATTERN, "core-orig-%p")
    set_kernel_setting(CORE_USES_PID, "1")
    yield
    set_kernel_setting(CORE_PATTERN, saved[0])
    set_kernel_setting(CORE_USES_PID, saved[1])


@sandbox_only
def test_a_refused_second_start_leaves_the_running_masters_crash_dump_capture(
        inst, ctl, start_master, kernel_crash_dump_settings):
    inst.program("alpha")
    inst.store_config(master_config(("alpha", 1), version="d1"))
    first = start_master()                           # at debug level: it captures
    inst.wait_running("alpha", [0])

    def crash_dump_set_up():
        return (kernel_setting(CORE_PATTERN), kernel_setting(CORE_USES_PID),
                read_entry("coredump_settings", inst.share))
    capture = ("/tmp/zo-coredump", "0", b"1core-orig-%p")
    assert crash_dump_set_up() == capture
    # A second one at debug level must not take the capture for its own (to
    # put the system's settings back at its exit), nor one at info level
    # switch it off.
    for level in ("d", "i"):
        second = start_master(level=level, name="second-" + level)
        assert second.wait() == 1
        assert "WEF00261" in second.stderr()
        assert crash_dump_set_up() == capture, level
    # The running master still finds what it saved, and puts it back.
    first.proc.send_signal(signal.SIGTERM)
    assert first.wait(60) == 0
    assert crash_dump_set_up() == ("core-orig-%p", "1", None)


def one_shot(inst, port, *args):
    """zo-master run from the installation for a one-shot command."""
    argv = [inst.path("zo-master"), *args, "-H", "127.0.0.1", "-P", str(port), "--no-https",
            "--root-dir", inst.root, "--share-dir", inst.share]
    sinks.register_arguments(argv)
    r = subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60)
    save_output(argv, r.stdout, r.stderr)
    return r


def test_one_shot_commands_beside_a_running_master_leave_its_log_alone(inst, ctl, start_master):
    inst.program("alpha")
    inst.store_config(master_config(("alpha", 1), version="c1"))
    start_master("--local-log-mb", "10")
    inst.wait_running("alpha", [0])
    ctl.wait_for_packet("message", "kiv_hello")
    log = inst.path("master.log")
    for args in (("print-config",), ("-c",), ("validate", "--key", "K-one-shot-7c1e")):
        before = read(log)
        r = one_shot(inst, ctl.port, *args, "-l", "t")
        only_appended(log, before)
        # Its records go to the one who ran it.
        assert re.search(r"zo-master\[\d+\]: KIV\d{5}T ", r.stderr), (args, r.returncode, r.stderr[-2000:])
    before = read(log)
    wait_until(lambda: len(read(log)) > len(before), 60, "the running master writing its log")
    only_appended(log, before)


def test_a_master_started_with_its_standard_input_closed_gives_its_instances_dev_null(inst, ctl, start_master):
    inst.program("alpha")
    inst.store_config(master_config(("alpha", 1), version="n1"))
    master = start_master(preexec=lambda: os.close(0))
    pid = inst.wait_running("alpha", [0])["0"]

    def stdin_of(p):
        try:
            return os.readlink("/proc/%d/fd/0" % p)
        except FileNotFoundError:
            return None
    # Not the master's log file, lock or any other file of its own.
    assert stdin_of(pid) == "/dev/null"
    assert stdin_of(master.pid) == "/dev/null"


# ---------------------------------------------------------------------------
# Exit statuses

def refuse_sigaction(signum):
    """A function for the child between fork and exec: from then on the
    kernel refuses to install a handler for ``signum`` (rt_sigaction with a new
    action fails with EPERM), on x86-64 and i386 alike."""
    ld, jeq, ret = 0x20, 0x15, 0x06
    allow, deny = 0x7FFF0000, 0x00050000 | 1

    def op(code, k, jt=0, jf=0):
        return struct.pack("HBBI", code, jt, jf, k)
    prog = [
        op(ld, 4),                             # 0 architecture
        op(jeq, 0xC000003E, 1, 0),             # 1 x86-64 -> 3
        op(jeq, 0x40000003, 2, 11),            # 2 i386 -> 5, else allow
        op(ld, 0),                             # 3 system call number
        op(jeq, 13, 2, 9),                     # 4 rt_sigaction (x86-64) -> 7
        op(ld, 0),                             # 5
        op(jeq, 174, 0, 7),                    # 6 rt_sigaction (i386) -> 7
        op(ld, 16),                            # 7 the signal
        op(jeq, signum, 0, 5),                 # 8
        op(ld, 24),                            # 9 new action: low half
        op(jeq, 0, 0, 2),                      # 10 set -> deny
        op(ld, 28),                            # 11 high half
        op(jeq, 0, 1, 0),                      # 12 none: only a query -> allow
        op(ret, deny),                         # 13
        op(ret, allow),                        # 14
    ]
    code = b"".join(prog)

    class Program(ctypes.Structure):
        _fields_ = [("len", ctypes.c_ushort), ("filter", ctypes.c_char_p)]

    def install():
        libc = ctypes.CDLL(None, use_errno=True)
        fprog = Program(len(prog), code)
        if libc.prctl(38, 1, 0, 0, 0) != 0 or libc.prctl(22, 2, ctypes.byref(fprog), 0, 0) != 0:
            os._exit(120)
    return install


def run_refused_sigchld(inst, port, tmp_path):
    """The master run with the kernel refusing its SIGCHLD handler."""
    err = tmp_path / "refused.err"
    argv = [inst.path("zo-master"), "-H", "127.0.0.1", "-P", str(port), "--no-https", "--root-dir", inst.root,
            "--share-dir", inst.share, "-l", "d"]
    with open(err, "wb") as f:
        proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=f,
                                preexec_fn=refuse_sigaction(signal.SIGCHLD))
        try:
            status = proc.wait(60)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
            pytest.fail("the master ran on without its SIGCHLD handler")
    return status, err.read_text(errors="replace")


def stop_with(sig):
    def act(inst, ctl, master):
        ctl.wait_for_packet("message", "kiv_hello")
        os.kill(master.pid, sig)
    return act


def controller_sends(item):
    def act(inst, ctl, master):
        ctl.wait_for_packet("message", "kiv_hello")
        ctl.script(item)
    return act


def lock_file_is_a_link(inst):
    os.symlink(os.path.join(inst.root, "elsewhere"), lock_path(inst))


EXITS = [
    # what happens, the exit status, what the master's standard error says
    pytest.param(dict(act=stop_with(signal.SIGTERM)), 0, None, id="sigterm"),
    pytest.param(dict(act=stop_with(signal.SIGINT)), 0, None, id="sigint"),
    pytest.param(dict(act=controller_sends(Shutdown())), 0, None, id="controller-shutdown"),
    pytest.param(dict(act=controller_sends(Message("deprovision"))), 0, None, id="deprovision"),
    pytest.param(dict(args=("-P", "0")), 1, None, id="command-line-error"),
    pytest.param(dict(before=lock_file_is_a_link), 1, "WEF00260", id="lock-file-is-a-link"),
    pytest.param(dict(second=True), 1, "WEF00261", id="second-master"),
    pytest.param(dict(refuse_sigchld=True), 1, "WEF00227", id="sigchld-handler-refused"),
]


@pytest.mark.parametrize("row, status, says", EXITS)
def test_exit_statuses(inst, ctl, start_master, tmp_path, row, status, says):
    inst.program("alpha")
    inst.store_config(master_config(("alpha", 1), version="e1"))
    if row.get("before"):
        row["before"](inst)
    if row.get("refuse_sigchld"):
        got, text = run_refused_sigchld(inst, ctl.port, tmp_path)
    else:
        if row.get("second"):
            start_master(name="first")
            inst.wait_running("alpha", [0])
        master = start_master(*row.get("args", ()))
        if row.get("act"):
            inst.wait_running("alpha", [0])
            row["act"](inst, ctl, master)
        got = master.wait(60)
        text = master.stderr()
    assert got == status, text[-3000:]
    if says is not None:
        assert says in text
    if status == 1:
        # A failed start starts nothing (the first master's instance aside).
        assert len(inst.starts("alpha")) == (1 if row.get("second") else 0)
