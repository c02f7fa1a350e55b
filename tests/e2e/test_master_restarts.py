"""Many instances ending together, end to end: zo-master supervising a
hundred stand-in instances against the test controller, all of them killed at
once, ten times over.

Story: every instance that ends is back before the master's next supervision
step begins, also those that end while the master is restarting the others;
none is left to wait a step as if its restart had failed. The verdict is read
from the order of the master's own debug log (the restart of each killed
instance, then the line that opens the next step), not from the clock."""

import os
import re

from master_e2e import (ctl, inst, start_master,  # noqa: F401 (fixtures)
                        master_config, no_problems, signal_if_same, wait_until)

HERD = 100
ROUNDS = 10
STEP_LINE = "[wait_for_signal] Sleeping for"
HANDLED = re.compile(r"\[master_handle_child_exit\] Pid (\d+) changed state")


class Log:
    """The master's standard error as whole lines, read on from a position."""

    def __init__(self, path):
        self.path = path

    def size(self):
        return os.path.getsize(self.path)

    def lines(self, since):
        with open(self.path, "rb") as f:
            f.seek(since)
            data = f.read()
        return data[:data.rfind(b"\n") + 1].decode(errors="replace").splitlines()

    def wait_steps(self, since, count):
        """The position just after the ``count``-th step line written after
        ``since``."""
        def find():
            pos = since
            seen = 0
            for line in self.lines(since):
                pos += len(line.encode()) + 1
                if STEP_LINE in line:
                    seen += 1
                    if seen == count:
                        return pos
            return None
        return wait_until(find, 60, "%d supervision steps" % count, interval=0.01)


def test_a_hundred_instances_killed_at_once_are_all_back_before_the_next_step(inst, ctl, start_master):
    # Long waits between controller passes, in whole steps of 3 seconds.
    ctl.idle_timeout = 60
    inst.program("herd")
    inst.store_config(master_config(("herd", HERD)))
    master = start_master()
    log = Log(master.err_path)
    wait_until(lambda: len(inst.running("herd")) == HERD, 60, "%d herd instances running" % HERD)
    mark = log.size()

    for round_no in range(ROUNDS):
        # Kill as a step begins, so that the kills and what the master makes
        # of them fall in that step. Two step lines after the last starts:
        # every instance is older than a step by then (one that ends sooner
        # is put off on purpose, as a crash loop).
        mark = log.wait_steps(mark, 2)
        victims = {}
        for e in inst.starts("herd"):
            if e.alive():
                victims[e.pid] = e
        assert len(victims) == HERD, "round %d: %d instances alive" % (round_no, len(victims))
        killed = [pid for pid, e in victims.items() if signal_if_same(pid, e.since)]
        assert len(killed) == HERD, "round %d: only %d killed" % (round_no, len(killed))

        def all_back():
            now = inst.running("herd")
            return len(now) == HERD and not set(now.values()) & set(victims)
        wait_until(all_back, 60, "round %d: every instance back" % round_no)
        # The next step line is written once the step is over: what the
        # master handled before it.
        log.wait_steps(mark, 1)
        handled = set()
        for line in log.lines(mark):
            if STEP_LINE in line:
                break
            mark += len(line.encode()) + 1
            m = HANDLED.search(line)
            if m:
                handled.add(int(m.group(1)))
        late = sorted(set(victims) - handled)
        assert not late, "round %d: %d instances waited for the next step: %s" % (round_no, len(late), late)

    assert "Unable to start instance" not in master.stderr()
    no_problems(ctl)
