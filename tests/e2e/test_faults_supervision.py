"""The master under faults that repeat, end to end: zo-master with its waits
taken out (a preloaded library, tests/stand-ins/clock_warp.c, turns every
sleep and waiting poll into a step of its monotonic clock), so that minutes of
back-off and supervision steps pass in seconds.

Stories: a thousand failed exchanges with the controller down (nothing
listening, or a controller that drops every connection) leave the master's
memory and descriptors where they were after the first two thousand; an instance
that crashes at once, over and over for a bounded time, never stops the
master, leaves no zombie, and leaves the descriptors where they were."""

import collections
import os
import socket
import threading
import time

import pytest

from kiv_config_e2e import sandbox_only
from master_e2e import (inst, alive, children, master_config, stat_fields,  # noqa: F401 (fixture)
                        settled_children, wait_until, BUILD, Master)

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
    end = time.monotonic() + 10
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


def failed_exchanges(master, down):
    """Exchanges the master has failed so far: connections the dropping
    controller took, or packets it could not send, from its log."""
    if down.listen:
        return down.accepted
    return master.stderr().count("KIV01205E [send_data] Could not send protocol packet data")


def warped_master(inst, port, **kw):
    return Master(inst, port, env={"LD_PRELOAD": CLOCK_WARP}, level="i", **kw)


@pytest.mark.parametrize("listen", [False, True], ids=["refused", "dropped"])
def test_a_thousand_failed_exchanges_leave_memory_and_descriptors_flat(inst, listen):
    down = DownController(listen)
    master = warped_master(inst, down.port)
    try:
        wait_until(lambda: failed_exchanges(master, down) >= WARM_UP, 60,
                   "%d failed exchanges" % WARM_UP, interval=0.01)
        rss0 = rss_kib(master.pid)
        fds0 = staying_descriptors(master.pid)
        end_at = failed_exchanges(master, down) + EXCHANGES
        samples = []

        def sample():
            n = failed_exchanges(master, down)
            fds = descriptors(master.pid)
            samples.append((n, rss_kib(master.pid), without_sockets(fds), len(fds) - len(without_sockets(fds))))
            return n >= end_at
        wait_until(sample, 120, "%d more failed exchanges" % EXCHANGES, interval=0.02)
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
    out = []
    for c in children(pid):
        try:
            if stat_fields(c)[0] == "Z":
                out.append(c)
        except FileNotFoundError:
            pass     # reaped since the list was read
    return out


def test_a_crash_looping_instance_for_a_bounded_time_leaves_the_master_up_and_clean(inst):
    inst.program("alpha")
    inst.program("beta")
    inst.mode("beta", "crash 3")
    inst.store_config(master_config(("alpha", 1), ("beta", 2)))
    down = DownController(False)
    master = warped_master(inst, down.port)
    try:
        alpha = inst.wait_running("alpha", [0])
        wait_until(lambda: len(inst.starts("beta")) >= 30, 90, "30 starts of beta", interval=0.05)
        fds0 = staying_descriptors(master.pid)
        rss0 = rss_kib(master.pid)
        starts0 = len(inst.starts("beta"))
        most_zombies = 0
        looks = []
        # Up to 20 s, or 100 restarts (each costs two starts of a shell
        # script, so a loaded machine gets fewer).
        begin = time.monotonic()
        while time.monotonic() - begin < 20 and len(inst.starts("beta")) - starts0 < 100:
            assert master.running()
            # An ended instance is a zombie only until the master's next look.
            most_zombies = max(most_zombies, len(zombies(master.pid)))
            looks.append((len(inst.starts("beta")) - starts0, rss_kib(master.pid)))
            time.sleep(0.05)
        took = time.monotonic() - begin
        starts1 = len(inst.starts("beta"))
        rss1 = rss_kib(master.pid)
        # The first restarts after the warm-up may take one step of memory
        # (some hundred KiB, once); a leak grows on: the second half of the
        # loop must be flat.
        rss_half = next(r for n, r in looks if n >= (starts1 - starts0) // 2)

        # The crashes stop: beta runs again and nothing is left over.
        inst.mode("beta", None)
        inst.wait_running("beta", [0, 1], timeout=30)
        wait_until(lambda: zombies(master.pid) == [], 10, "no zombie left")
        assert inst.running("alpha") == alpha
        expected = list(alpha.values()) + list(inst.running("beta").values())
        assert settled_children(master, expected) == sorted(expected)
        fds1 = descriptors_come_back(master.pid, fds0, "before the crash loop")
        print("\ncrash loop: %d restarts in %.1f s, at most %d zombies at a look, RSS %d -> %d (half way)"
              " -> %d KiB, %d descriptors before, %d after"
              % (starts1 - starts0, took, most_zombies, rss0, rss_half, rss1, len(fds0), len(fds1)))
        # Once a supervision step (3 s) without the warp: 6 or 7 in 20 s.
        assert starts1 - starts0 >= 10
        assert most_zombies <= 2
        assert rss1 - rss_half <= RSS_SLACK_KIB, (rss0, rss_half, rss1)
    finally:
        master.stop()
        down.close()
