"""The master under faults that repeat, end to end: zo-master with its waits
taken out (a preloaded library, tests/stand-ins/clock_warp.c, turns every
sleep and waiting poll into a step of its monotonic clock), so that minutes of
back-off and supervision steps pass in seconds.

Stories: a thousand failed exchanges with the controller down (nothing
listening, or a controller that drops every connection) leave the master's
memory and descriptors where they were after the first two thousand; an instance
that crashes at once, over and over for a hundred restarts, never stops the
master, leaves no zombie, and leaves the descriptors where they were. And the
teardown of these tests signals only processes they started, not a later one
that took the pid of an ended instance."""

import collections
import os
import subprocess
import socket
import threading
import time

import pytest

from kiv_config_e2e import sandbox_only
from master_e2e import (inst, alive, children, master_config,  # noqa: F401 (fixture)
                        settled_children, start_time, state, wait_for_count, wait_until, BUILD, Master)

pytestmark = sandbox_only

CLOCK_WARP = os.path.join(BUILD, "tests", "stand-ins", "libclock_warp.so")
EXCHANGES = 1000
# Memory grows over the first exchanges (the log ring fills, the allocator
# settles) and is flat after about 1,800: the measure starts at 2,000.
WARM_UP = 2000
# Tolerances, from the end of the warm-up to the end of the thousand exchanges
# that follow it: no descriptor that stays (other than sockets) more; at most 3 sockets (the controller connection, one closing, the
# master's own); at most 6 descriptors open for a moment on top of those that
# stay (a command of the host metadata build in flight: its three pipes, both
# ends until it has started); resident memory at most this much more (a leak of 128 bytes an
# exchange would pass it; the allocator alone may take a step of some dozens
# of KiB).
RSS_SLACK_KIB = 128
# Restarts of the crash loop measured (the work is bounded, not the time: a
# loaded machine takes longer).
RESTARTS = 100
MAX_SOCKETS = 3
MAX_PASSING = 6


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS for %d" % pid)


def descriptors(pid):
    """The master's open descriptors, as what each one is."""
    out = []
    for fd in os.listdir("/proc/%d/fd" % pid):
        try:
            out.append(os.readlink("/proc/%d/fd/%s" % (pid, fd)))
        except FileNotFoundError:
            pass
    return sorted(out)


def without_sockets(fds):
    return [f for f in fds if not f.startswith("socket:")]


def staying_descriptors(pid, looks=5):
    """The descriptors (other than sockets) seen at each of a few looks, with
    how many of each: the master busy in its loop opens some files for a
    moment."""
    seen = None
    for _ in range(looks):
        now = collections.Counter(without_sockets(descriptors(pid)))
        seen = now if seen is None else seen & now
        time.sleep(0.02)
    return sorted(seen.elements())


def descriptors_come_back(pid, before, what):
    """Waits until no descriptor stays that was not there ``before``: some
    looks may catch one on its way, a leaked one stays. One may have closed
    (the local log file is closed for good when it reaches its size cap)."""
    end = time.monotonic() + 60
    while True:
        now = staying_descriptors(pid)
        if not collections.Counter(now) - collections.Counter(before):
            return now
        if time.monotonic() > end:
            pytest.fail("the descriptors of %s:\n%s\nnow:\n%s" % (what, before, now))


class DownController:
    """A controller port that fails every exchange: with ``listen`` false the
    port is bound but refuses connections; with it, every connection is
    accepted and closed at once, and counted."""

    def __init__(self, listen):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.port = self.sock.getsockname()[1]
        self.accepted = 0
        self.listen = listen
        if listen:
            self.sock.listen(64)
            threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            self.accepted += 1
            conn.close()

    def close(self):
        self.sock.close()


class LogCount:
    """How many lines of a growing log hold ``text``, read on from where the
    last look stopped (the log grows to megabytes; reading it whole at every
    look would take the machine from the master)."""

    def __init__(self, path, text):
        self.path, self.text = path, text.encode()
        self.pos = self.count = 0

    def __call__(self):
        with open(self.path, "rb") as f:
            f.seek(self.pos)
            data = f.read()
        whole = data.rfind(b"\n") + 1
        self.count += data[:whole].count(self.text)
        self.pos += whole
        return self.count


def failed_exchanges(master, down):
    """A count of the exchanges the master has failed so far: connections the
    dropping controller took, or packets it could not send, from its log."""
    if down.listen:
        return lambda: down.accepted
    return LogCount(master.err_path, "KIV01205E [send_data] Could not send protocol packet data")


def warped_master(inst, port, **kw):
    return Master(inst, port, env={"LD_PRELOAD": CLOCK_WARP}, level="i", **kw)


@pytest.mark.parametrize("listen", [False, True], ids=["refused", "dropped"])
def test_a_thousand_failed_exchanges_leave_memory_and_descriptors_flat(inst, listen):
    down = DownController(listen)
    master = warped_master(inst, down.port)
    failed = failed_exchanges(master, down)
    try:
        wait_for_count(failed, WARM_UP, "failed exchanges of the warm-up", interval=0.01)
        rss0 = rss_kib(master.pid)
        fds0 = staying_descriptors(master.pid)
        end_at = failed() + EXCHANGES
        samples = []

        def sample():
            n = failed()
            fds = descriptors(master.pid)
            samples.append((n, rss_kib(master.pid), without_sockets(fds), len(fds) - len(without_sockets(fds))))
            return n
        wait_for_count(sample, end_at, "the failed exchanges measured", interval=0.02)
        assert master.running()
        rss1 = rss_kib(master.pid)
        print("\n%s: %d failed exchanges; RSS %d KiB after %d, %d KiB after %d; %d descriptors besides"
              " sockets, at most %d sockets; (exchanges, RSS KiB) along the way: %s"
              % ("dropped" if listen else "refused", samples[-1][0], rss0, WARM_UP, rss1, samples[-1][0],
                 len(fds0), max(s[3] for s in samples),
                 [s[:2] for s in samples[::max(1, len(samples) // 10)]]))
        for n, _, fds, sockets in samples:
            assert sockets <= MAX_SOCKETS, "after %d exchanges" % n
            assert len(fds) <= len(fds0) + MAX_PASSING, "after %d exchanges: %s" % (n, fds)
        descriptors_come_back(master.pid, fds0, "the end of the warm-up")
        assert rss1 - rss0 <= RSS_SLACK_KIB, (rss0, rss1)
    finally:
        master.stop()
        down.close()


def zombies(pid):
    """The zombie children of ``pid`` (a child reaped while the list is read
    is none)."""
    return [c for c in children(pid) if state(c) == "Z"]


def instance_zombies(master, inst):
    """The zombies among the master's children that are instances (stand-ins),
    not short commands of the master's own, which it reaps a moment later."""
    started = {(e.pid, e.since) for e in inst.all_starts()}
    return [c for c in zombies(master.pid) if (c, start_time(c)) in started]


def test_a_crash_looping_instance_for_a_hundred_restarts_leaves_the_master_up_and_clean(inst):
    inst.program("alpha")
    inst.program("beta")
    inst.mode("beta", "crash 3")
    inst.store_config(master_config(("alpha", 1), ("beta", 2)))
    down = DownController(False)
    master = warped_master(inst, down.port)
    try:
        alpha = inst.wait_running("alpha", [0])
        wait_for_count(lambda: len(inst.starts("beta")), 30, "starts of beta")
        fds0 = staying_descriptors(master.pid)
        rss0 = rss_kib(master.pid)
        starts0 = len(inst.starts("beta"))
        most_zombies = 0
        looks = []

        def look():
            assert master.running()
            # An ended instance is a zombie only until the master's next look.
            nonlocal most_zombies
            most_zombies = max(most_zombies, len(instance_zombies(master, inst)))
            looks.append((len(inst.starts("beta")) - starts0, rss_kib(master.pid)))
            return looks[-1][0]
        begin = time.monotonic()
        wait_for_count(look, RESTARTS, "restarts of the crash-looping beta")
        took = time.monotonic() - begin
        starts1 = len(inst.starts("beta"))
        rss1 = rss_kib(master.pid)
        # The first restarts after the warm-up may take one step of memory
        # (some hundred KiB, once); a leak grows on: the second half of the
        # loop must be flat.
        rss_half = next(r for n, r in looks if n >= (starts1 - starts0) // 2)

        # The crashes stop: beta runs again and nothing is left over.
        inst.mode("beta", None)
        inst.wait_running("beta", [0, 1], timeout=60)
        wait_until(lambda: zombies(master.pid) == [], 60, "no zombie left")
        assert inst.running("alpha") == alpha
        expected = list(alpha.values()) + list(inst.running("beta").values())
        assert settled_children(master, expected) == sorted(expected)
        fds1 = descriptors_come_back(master.pid, fds0, "before the crash loop")
        print("\ncrash loop: %d restarts in %.1f s, at most %d zombies at a look, RSS %d -> %d (half way)"
              " -> %d KiB, %d descriptors before, %d after"
              % (starts1 - starts0, took, most_zombies, rss0, rss_half, rss1, len(fds0), len(fds1)))
        assert most_zombies <= 2
        assert rss1 - rss_half <= RSS_SLACK_KIB, (rss0, rss_half, rss1)
    finally:
        master.stop()
        down.close()


def pending_signals(pid):
    """The signals sent to a process that it has not handled yet, as a mask."""
    with open("/proc/%d/status" % pid) as f:
        fields = dict(line.split(":", 1) for line in f if ":" in line)
    return int(fields["SigPnd"], 16) | int(fields["ShdPnd"], 16)


def take_pid(pid):
    """A process of our own with this pid, once no process has it any more
    (nor as its group's or session's id: the ended instance's group may live
    on a moment): the pid namespace's next pid is set to it, which works only
    in the sandbox, whose pids are its own."""
    got = []
    end = time.monotonic() + 60
    while time.monotonic() < end:
        with open("/proc/sys/kernel/ns_last_pid", "w") as f:
            f.write(str(pid - 1))
        p = subprocess.Popen(["sleep", "600"])
        if p.pid == pid:
            return p
        got.append(p.pid)
        p.kill()
        p.wait()
        time.sleep(0.1)
    pytest.fail("could not start a process with pid %d (got %s)" % (pid, sorted(set(got))))


def test_teardown_leaves_alone_a_process_that_took_an_ended_instances_pid(inst):
    inst.program("alpha")
    inst.store_config(master_config(("alpha", 1)))
    down = DownController(False)
    master = Master(inst, down.port, level="i")
    taker = None
    try:
        pid = inst.wait_running("alpha", [0])["0"]
        master.proc.kill()
        master.proc.wait()
        # The instance ends with its master and is reaped (by the sandbox's
        # process 1): its pid is free.
        wait_until(lambda: state(pid) is None, 60, "alpha gone with its master")
        taker = take_pid(pid)
        master.stop()
        # A signal sent is pending or has ended the process by now.
        assert alive(taker.pid) and pending_signals(taker.pid) == 0, \
            "the teardown signalled a process it had not started"
    finally:
        master.stop()
        down.close()
        if taker is not None:
            taker.kill()
            taker.wait()
