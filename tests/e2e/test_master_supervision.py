"""The process master supervising its instances, end to end: zo-master in a
scratch base directory against the test controller, with stand-in component
programs (one shell script installed as zo-alpha, zo-beta, ...) that report
their arguments and signals.

The instance list comes from the stored configuration (master.conf), which a
primary master applies when it starts. Stories: the configured instances run
with their index and the master's arguments; an instance that ends comes back
with its index; a crash-looping one is retried once per supervision step; a
SIGTERM or SIGHUP stops every instance with SIGINT (killing one that ignores
it) and the master exits 0; a master started with SIGHUP ignored (nohup) keeps
ignoring it, also after a master_update relaunch, while its instances get the
default action; a SIGKILL of the master takes every instance with it; a
waiting update of the master is moved into place and the new version answers
"master_update" from the same process."""

import os
import signal
import time

import pytest

from controller import Idle, Request, Shutdown
from master_e2e import (ctl, inst, start_master,  # noqa: F401 (fixtures)
                        MASTER_PATH, VERSION, alive, checkins, cmdline, comm,
                        cpu_seconds, health_details, master_config, next_version, no_problems, settled_children,
                        stat_fields, wait_until, ZO_MASTER_NEXT)


def test_the_stored_configuration_runs_each_instance_with_its_index_and_the_masters_arguments(
        inst, ctl, start_master):
    inst.program("alpha")
    inst.program("beta")
    inst.store_config(master_config(("alpha", 2), ("beta", 1), version="cfg-1"))
    master = start_master()
    alpha = inst.wait_running("alpha", [0, 1])
    beta = inst.wait_running("beta", [0])

    for e in inst.starts("alpha") + inst.starts("beta"):
        # "-s", "-i", the bare index, then the master's own arguments.
        assert e.args == ["-s", "-i", e.index] + master.argv[1:], e
        assert e.file in ("zo-alpha", "zo-beta")
    for pid in list(alpha.values()) + list(beta.values()):
        f = stat_fields(pid)
        assert int(f[1]) == master.pid            # the master's child
        assert int(f[2]) == pid                   # leader of its own process group
        assert int(f[16]) == 10                   # nice 10 in agent mode
    expected = list(alpha.values()) + list(beta.values())
    assert settled_children(master, expected) == sorted(expected)
    assert comm(master.pid) == "zo-master"
    # Nothing of the master's (its controller connection, lock file, pipes)
    # reaches an instance: only the standard descriptors and what the stand-in
    # opens itself (its script, its report).
    for pid in list(alpha.values()) + list(beta.values()):
        own = [l for l in open_files(pid).values()
               if not (l.startswith(inst.bin) or l.startswith(inst.reports))]
        assert own == [], own

    hello = ctl.wait_for_packet("message", "kiv_hello", timeout=60)
    assert hello.path == MASTER_PATH
    body = hello.body_message()
    assert body.app_version == VERSION
    assert body.app_config_version == b"cfg-1"
    # Steady state: nobody is restarted while the master idles.
    ctl.wait_for(lambda exs: len(checkins(ctl)) >= 3, timeout=60)
    assert inst.running("alpha") == alpha and inst.running("beta") == beta
    assert len(inst.starts("alpha")) == 2 and len(inst.starts("beta")) == 1
    no_problems(ctl)


ENDINGS = [
    # how the instance ends, whether the master reports a crash
    pytest.param(signal.SIGKILL, True, id="killed"),
    pytest.param(signal.SIGTERM, False, id="exits-0"),   # the stand-in ends with status 0
]


@pytest.mark.parametrize("how, crash_reported", ENDINGS)
def test_an_instance_that_ends_comes_back_with_its_index(inst, ctl, start_master, how,
                                                         crash_reported):
    inst.program("alpha")
    inst.store_config(master_config(("alpha", 3)))
    master = start_master()
    before = inst.wait_running("alpha", [0, 1, 2])

    inst.signal(before["1"], how)
    after = wait_until(lambda: (lambda r: r if r.get("1") not in (None, before["1"]) else None)(
        inst.running("alpha")), 60, "alpha1 restarted")
    assert after["0"] == before["0"] and after["2"] == before["2"]
    restarted = inst.starts("alpha")[-1]
    assert restarted.index == "1"
    assert restarted.args[:3] == ["-s", "-i", "1"]
    assert settled_children(master, after.values()) == sorted(after.values())

    crash = "Program alpha alpha1 with pid %d crashed, try to restart it" % before["1"]
    if crash_reported:
        wait_until(lambda: any(crash in d for d in health_details(ctl)), 60,
                   "the crash reported to the controller")
    else:
        time.sleep(2)     # a check-in or two later: still nothing reported
        assert not any("crashed" in d for d in health_details(ctl))
    no_problems(ctl)


def test_a_crash_looping_instance_is_retried_once_a_step_and_the_others_run_on(
        inst, ctl, start_master):
    # Long waits in whole supervision steps of 3 seconds (a wait that is no
    # multiple of 3 ends with a shorter step, and a restart falls due there).
    ctl.idle_timeout = 9
    inst.program("alpha")
    inst.program("beta")
    inst.mode("beta", "crash 3")
    inst.store_config(master_config(("alpha", 1), ("beta", 1)))
    master = start_master()
    alpha = inst.wait_running("alpha", [0])
    inst.wait_starts("beta", 1)
    cpu_before = cpu_seconds(master.pid)
    seen = {}

    def new_starts():
        now = time.monotonic()
        for e in inst.starts("beta"):
            seen.setdefault(e.pid, now)
        return len(seen) >= 5
    wait_until(new_starts, 60, "five starts of the crash-looping beta", interval=0.02)
    cpu = cpu_seconds(master.pid) - cpu_before

    starts = inst.starts("beta")
    assert all(s.index == "0" for s in starts)
    assert all(e.code == 3 for e in inst.events("beta", "exit"))
    # Once per supervision step (3 s), not a busy loop: on average, as a busy
    # machine may start one restart late and the next on time.
    times = sorted(seen.values())
    gaps = [b - a for a, b in zip(times[1:], times[2:])]
    assert 1.5 < (times[-1] - times[1]) / len(gaps) < 5, gaps
    assert cpu < 1.0, "master used %.2f s of CPU while beta crash-looped" % cpu
    assert inst.running("alpha") == alpha
    wait_until(lambda: any(d.startswith("WEF00138") or "Program beta beta0 with pid" in d
                           for d in health_details(ctl)), 60, "the crash reported")
    no_problems(ctl)


# A hang-up (a closed terminal, or sent by hand) is a stop like SIGTERM, not
# an end by the default action that leaves the instances to the parent-death
# signal.
@pytest.mark.parametrize("stop", [signal.SIGTERM, signal.SIGHUP], ids=["sigterm", "sighup"])
def test_a_stop_signal_stops_every_instance_with_sigint_and_the_master_exits_0(inst, ctl, start_master, stop):
    # beta0 ignores SIGINT: the master waits 30 seconds, then kills it.
    inst.program("alpha")
    inst.program("beta")
    inst.mode("beta", "ignore-int")
    inst.store_config(master_config(("alpha", 2), ("beta", 1)))
    master = start_master()
    alpha = inst.wait_running("alpha", [0, 1])
    beta = inst.wait_running("beta", [0])

    t0 = time.monotonic()
    master.proc.send_signal(stop)
    assert master.wait(timeout=60) == 0
    took = time.monotonic() - t0
    for pid in list(alpha.values()) + list(beta.values()):
        assert not alive(pid)
    for e in inst.starts("alpha"):
        assert [x.kind for x in inst.events("alpha") if x.pid == e.pid] == ["start", "signal", "exit"]
        assert [x.signal for x in inst.events("alpha") if x.kind == "signal"][0] == "INT"
    assert [(x.kind, x.signal) for x in inst.events("beta")] == [("start", None), ("signal", "INT")]
    assert 29 <= took < 50, "beta0 killed after %.1f s" % took
    assert len(inst.starts("alpha")) == 2          # nothing was restarted on the way out
    no_problems(ctl)


def ignore_hangups():
    """As nohup starts a program: SIGHUP ignored."""
    signal.signal(signal.SIGHUP, signal.SIG_IGN)


def ignored(pid):
    """The signals a process ignores (its SigIgn line)."""
    with open("/proc/%d/status" % pid) as f:
        bits = int(next(line.split()[1] for line in f if line.startswith("SigIgn:")), 16)
    return {n for n in range(1, 65) if bits & (1 << (n - 1))}


# Started under nohup, the master keeps ignoring hang-ups, also in the image
# that a master_update puts in its place; what it starts gets the default
# action all the same; SIGTERM stops it as ever.
def test_a_master_started_with_hangups_ignored_survives_one_across_a_relaunch_and_stops_on_sigterm(
        inst, ctl, start_master):
    inst.program("alpha")
    inst.store_config(master_config(("alpha", 1)))
    master = start_master(preexec=ignore_hangups)
    ctl.wait_for_packet("message", "kiv_hello", timeout=60)

    def survives_a_hangup():
        alpha = inst.wait_running("alpha", [0])["0"]
        assert signal.SIGHUP not in ignored(alpha)
        after = ctl.records()[-1].seq
        master.proc.send_signal(signal.SIGHUP)
        # It goes on checking in (once a second) after the hang-up.
        wait_until(lambda: len(checkins(ctl, after)) >= 2 or not master.running(), 60,
                   "two check-ins after the hang-up")
        assert master.running(), master.stderr()[-3000:]
        assert inst.running("alpha") == {"0": alpha}

    survives_a_hangup()
    with open(ZO_MASTER_NEXT, "rb") as f:
        next_build = f.read()
    with open(inst.path("zo-master.updated"), "wb") as f:
        f.write(next_build)
    os.chmod(inst.path("zo-master.updated"), 0o755)
    after = ctl.records()[-1].seq
    ctl.script(Request("master_update"))
    ex = ctl.wait_for_packet("response", "master_update", timeout=60, after=after)
    assert ex.packet.header.response.status == 200
    assert cmdline(master.pid)[:2] == [inst.path("zo-master.current"), "--self-update"]
    hello = ctl.wait_for_packet("message", "kiv_hello", timeout=60, after=after)
    assert hello.body_message().app_version == next_version()
    survives_a_hangup()

    master.proc.send_signal(signal.SIGTERM)
    assert master.wait(timeout=60) == 0
    assert inst.live_pids() == []


def test_kill_9_of_the_master_leaves_no_instance_behind(inst, ctl, start_master):
    inst.program("alpha")
    inst.program("beta")
    inst.store_config(master_config(("alpha", 2), ("beta", 1)))
    master = start_master()
    pids = list(inst.wait_running("alpha", [0, 1]).values()) + \
        list(inst.wait_running("beta", [0]).values())

    master.proc.kill()
    master.wait()
    wait_until(lambda: not any(alive(p) for p in pids), 60, "every instance gone with the master")
    # What each instance had started in its own process group goes too.
    wait_until(lambda: not any(group_members(p) for p in pids), 60, "the instances' groups empty")


def open_files(pid):
    """Descriptor -> target of a process's descriptors above 2."""
    out = {}
    for fd in os.listdir("/proc/%d/fd" % pid):
        if int(fd) > 2:
            try:
                out[int(fd)] = os.readlink("/proc/%d/fd/%s" % (pid, fd))
            except FileNotFoundError:
                pass
    return out


def group_members(pgid):
    out = []
    for d in os.listdir("/proc"):
        if d.isdigit():
            try:
                if int(stat_fields(int(d))[2]) == pgid and alive(int(d)):
                    out.append(int(d))
            except (FileNotFoundError, ProcessLookupError, IndexError):
                pass
    return out


def test_a_waiting_update_is_moved_into_place_and_the_new_version_answers_master_update(
        inst, ctl, start_master):
    inst.program("alpha")
    inst.store_config(master_config(("alpha", 1), version="cfg-2"))
    with open(ZO_MASTER_NEXT, "rb") as f:
        next_build = f.read()
    with open(inst.path("zo-master"), "rb") as f:
        installed = f.read()
    with open(inst.path("zo-master.updated"), "wb") as f:
        f.write(next_build)
    os.chmod(inst.path("zo-master.updated"), 0o755)
    master = start_master()

    first = ctl.wait_for(lambda exs: exs[0] if exs else None, timeout=60)
    assert (first.packet.kind, first.packet.name) == ("response", "master_update")
    assert first.packet.header.response.status == 200
    hello = ctl.wait_for_packet("message", "kiv_hello", timeout=60)
    assert hello.body_message().app_version == next_version() != VERSION

    # One process throughout: the installed file executed the .current one.
    assert master.running()
    assert cmdline(master.pid)[:2] == [inst.path("zo-master.current"), "--self-update"]
    assert cmdline(master.pid)[2:] == master.argv[1:]
    assert comm(master.pid) == "zo-master"
    with open(inst.path("zo-master.current"), "rb") as f:
        assert f.read() == next_build
    assert not os.path.exists(inst.path("zo-master.updated"))
    assert not os.path.exists(inst.path("zo-master.previous"))    # there was no .current
    with open(inst.path("zo-master"), "rb") as f:
        assert f.read() == installed
    # The new image restored the stored configuration; its instances get the
    # master's arguments without "--self-update".
    inst.wait_running("alpha", [0])
    assert inst.starts("alpha")[-1].args == ["-s", "-i", "0"] + master.argv[1:]
    ctl.script(Shutdown())
    assert master.wait() == 0
    # The update was dropped in place by hand, so no controller asked for it.
    assert [p for e in ctl.records() for p in e.problems] == \
        ["response to master_update, which was not asked"]


def test_a_master_started_from_its_current_file_is_not_relaunched(inst, ctl, start_master):
    os.rename(inst.path("zo-master"), inst.path("zo-master.current"))
    ctl.script(Idle(1), Shutdown())
    master = start_master(program="zo-master.current")
    ctl.wait_for_packet("message", "kiv_hello", timeout=60)
    assert cmdline(master.pid)[0] == inst.path("zo-master.current")
    assert comm(master.pid) == "zo-master"
    assert master.wait() == 0
    assert [e.packet.name for e in checkins(ctl)] == ["kiv_hello", "kiv_ready"]
    no_problems(ctl)
