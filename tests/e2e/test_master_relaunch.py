"""The master replacing its own image (the controller's master_update): what
the next image is handed, and a stop asked for while it happens.

Stories: the image the master is replaced with starts with SIGTERM and SIGINT
unblocked, whatever it knows of the master (a stand-in that only reports how
it started, tests/stand-ins/start_report.c), and is handed the base
directory's lock and nothing else; a stop handed over to an image is carried
out before it starts anything; and SIGTERM sent over and over while a
master_update relaunch runs ends the master with exit 0 every time, over at
least 50 relaunches."""

import os
import shutil
import signal
import time

from controller import Controller, Request
from master_e2e import (ctl, inst, start_master,  # noqa: F401 (fixtures)
                        BUILD, ZO_MASTER_NEXT, Install, Master, cmdline, master_config)

START_REPORT = os.path.join(BUILD, "tests", "stand-ins", "start_report")


def drop_in_update(inst):
    """The next master build waiting as zo-master.updated."""
    shutil.copy(ZO_MASTER_NEXT, inst.path("zo-master.updated"))
    os.chmod(inst.path("zo-master.updated"), 0o755)


def mask(report, field):
    """The set of signals of a SigBlk or SigIgn line."""
    for line in report.splitlines():
        if line.startswith(field + ":"):
            bits = int(line.split()[1], 16)
            return {n for n in range(1, 65) if bits & (1 << (n - 1))}
    raise AssertionError("no %s in %r" % (field, report))


def test_the_next_image_starts_with_the_stop_signals_unblocked_and_the_lock_handed_over(
        inst, ctl, start_master, tmp_path):
    report = tmp_path / "start-report"
    master = start_master(env={"START_REPORT": str(report)})
    ctl.wait_for_packet("message", "kiv_hello")
    # The relaunch runs the file installed under the master's own name: here
    # a program that knows nothing of the master, as an older version that a
    # rollback lands on would not.
    drop_in_update(inst)
    staged = inst.path(".start_report")
    shutil.copy(START_REPORT, staged)
    os.replace(staged, inst.path("zo-master"))
    ctl.script(Request("master_update"))
    assert master.wait(60) == 0, master.stderr()[-3000:]

    text = report.read_text()
    for sig in (signal.SIGTERM, signal.SIGINT):
        assert sig not in mask(text, "SigBlk"), text
    notes = [line.split(" ", 1)[1] for line in text.splitlines() if line.startswith("env ")]
    opened = {int(line.split()[1]): line.split(" ", 2)[2]
              for line in text.splitlines() if line.startswith("open ")}
    # The lock's descriptor, named in the environment, and no stop.
    assert len(notes) == 1 and notes[0].startswith("ZO_MASTER_LOCK_FD="), text
    fd = int(notes[0].split("=", 1)[1])
    assert opened.get(fd) == os.path.join(inst.root, "master.lock"), text


def test_a_stop_handed_over_by_the_previous_image_is_carried_out_before_anything_starts(
        inst, ctl, start_master):
    # As an image is started by one that was asked to stop while it replaced
    # itself: the stop is named in its environment.
    inst.program("alpha")
    inst.store_config(master_config(("alpha", 1), version="h1"))
    drop_in_update(inst)
    master = start_master(env={"ZO_MASTER_STOP": "1"})
    assert master.wait(60) == 0, master.stderr()[-3000:]
    assert "WEF00271" in master.stderr()
    assert inst.starts("alpha") == []
    # The update keeps waiting for the next start, which runs as usual.
    assert os.path.exists(inst.path("zo-master.updated"))
    assert not os.path.exists(inst.path("zo-master.current"))


def flood_until_end(master, since, delay):
    """Sends SIGTERM every millisecond from `delay` seconds after `since`
    until the master has ended; its exit status, the argument vectors it was
    seen with from the first signal on, and the time of that signal."""
    while time.monotonic() < since + delay:
        time.sleep(0.0005)
    started = time.time()
    seen = []
    deadline = time.monotonic() + 60       # only catches a master that ignores its stops
    while master.proc.poll() is None and time.monotonic() < deadline:
        args = cmdline(master.pid)
        if args and (not seen or seen[-1] != args):
            seen.append(args)
        os.kill(master.pid, signal.SIGTERM)
        time.sleep(0.001)
    return master.wait(1), seen, started


def test_sigterm_sent_over_and_over_while_master_update_relaunches_ends_the_master_with_0(tmp_path):
    """Each round starts a master whose first check-in is answered with
    master_update, and sends SIGTERM from a moment on until it has ended. The
    moment moves until the signals meet the relaunch: a round that ended
    before its image was replaced moves it later, one whose relaunched image
    had answered already moves it earlier. Every round must end with 0;
    rounds whose image was replaced under the signals are counted to 50."""
    replaced = rounds = 0
    delay = 0.0
    with Controller(idle_timeout=1) as ctl:
        while replaced < 50:
            rounds += 1
            # Only catches a search that never meets a relaunch.
            assert rounds <= 400, "%d relaunches met in %d rounds" % (replaced, rounds)
            inst = Install(tmp_path / ("round%d" % rounds))
            asked = []

            def update_at_hello(ex, inst=inst, asked=asked):
                if ex.packet is not None and ex.packet.name == "kiv_hello" and not asked:
                    drop_in_update(inst)
                    asked.append(time.monotonic())
                    return Request("master_update")
                return None
            ctl.on_packet = update_at_hello
            after = ctl.records()[-1].seq if ctl.records() else 0
            master = Master(inst, ctl.port, name="round%d" % rounds, level="t")
            try:
                first = cmdline(master.pid)
                deadline = time.monotonic() + 60
                while not asked and time.monotonic() < deadline:
                    time.sleep(0.0005)
                assert asked, master.stderr()[-3000:]
                status, seen, started = flood_until_end(master, asked[0], delay)
                assert status == 0, "round %d: %s\n%s" % (rounds, status, master.stderr()[-3000:])
            finally:
                master.stop()
            answered = [e for e in ctl.records() if e.seq > after and e.packet is not None
                        and e.packet.kind == "response" and e.packet.name == "master_update"]
            if answered and answered[0].time < started:
                # The relaunched image had answered before the first signal.
                delay = max(0.0, delay - 0.002)
            elif any(args != first for args in seen):
                replaced += 1
            else:
                delay += 0.002
    print("%d rounds, %d relaunches under SIGTERM, last delay %.3f s" % (rounds, replaced, delay))
