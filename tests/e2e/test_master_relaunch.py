"""The master replacing its own image (the controller's master_update): what
the next image is handed, a stop asked for while it happens, and relaunch
notes that no relaunch left.

Stories: the image the master is replaced with starts with SIGTERM, SIGINT and
SIGHUP blocked, not ignored, whatever it knows of the master (a stand-in that only
reports how it started, tests/stand-ins/start_report.c), and is handed the
base directory's locks (master.lock and the directory itself) and a note
naming master.lock's, its own pid and the lock's file offset; an earlier
image of any version, with or without a note, hands its lock over, and the
master holds each lock through one descriptor; a stop pending at an image's start is carried out before it starts
anything; SIGTERM sent over and over while a master_update relaunch runs, and
one stop signal sent at any moment of it, end the master with exit 0; and notes
in the environment of a fresh start or of a one-shot command are not
believed: no second master runs beside the first, nothing stops, nothing is
blocked."""

import fcntl
import os
import re
import shutil
import signal
import struct
import subprocess
import sys
import termios
import time

import pytest

from controller import Controller, Request
from kiv_config_e2e import read_entry
from master_e2e import (ctl, inst, start_master,  # noqa: F401 (fixtures)
                        BUILD, ZO_MASTER_NEXT, Install, Master, cmdline, master_config, wait_until)

START_REPORT = os.path.join(BUILD, "tests", "stand-ins", "start_report")
STOPS = {signal.SIGTERM, signal.SIGINT, signal.SIGHUP}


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


def status_of(pid):
    with open("/proc/%d/status" % pid) as f:
        return f.read()


def test_the_next_image_starts_with_the_stop_signals_blocked_and_the_lock_handed_over(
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
    # Blocked: a stop that comes meanwhile waits for the image's handlers.
    # Not ignored: one already pending is not thrown away.
    assert STOPS <= mask(text, "SigBlk"), text
    assert not STOPS & mask(text, "SigIgn"), text
    notes = [line.split(" ", 1)[1] for line in text.splitlines() if line.startswith("env ")]
    opened = {int(line.split()[1]): line.split(" ", 3)[2:]
              for line in text.splitlines() if line.startswith("open ")}
    pid = int(next(line.split()[1] for line in text.splitlines() if line.startswith("pid ")))
    # One note, for this process, naming the lock's descriptor and the
    # offset its open file was given.
    assert len(notes) == 1 and notes[0].startswith("ZO_MASTER_LOCK_FD="), text
    named_pid, fd, token = (int(x) for x in notes[0].split("=", 1)[1].split(":"))
    assert named_pid == pid == master.pid, text
    assert opened.get(fd) == [str(token), os.path.join(inst.root, "master.lock")], text
    assert token > 0
    # The lock on the base directory itself goes along, unnamed.
    assert [target for _, target in opened.values()].count(inst.root) == 1, text


def pending_sigterm():
    """Starts the program with a SIGTERM pending, as an image replaced under
    a stop is."""
    signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGTERM})
    os.kill(os.getpid(), signal.SIGTERM)


def test_a_stop_pending_at_the_start_is_carried_out_before_anything_starts(inst, ctl, start_master):
    inst.program("alpha")
    inst.store_config(master_config(("alpha", 1), version="h1"))
    drop_in_update(inst)
    master = start_master(preexec=pending_sigterm)
    assert master.wait(60) == 0, master.stderr()[-3000:]
    assert inst.starts("alpha") == []
    # The update keeps waiting for the next start, which runs as usual.
    assert os.path.exists(inst.path("zo-master.updated"))
    assert not os.path.exists(inst.path("zo-master.current"))


def start_update_round(ctl, inst, name):
    """Starts a master whose first check-in the controller answers with
    master_update (the update dropped in just then). Gives the master, a list
    that gets the wall-clock time of the request, and the controller's last
    record before the start."""
    asked = []

    def update_at_hello(ex):
        if ex.packet is not None and ex.packet.name == "kiv_hello" and not asked:
            drop_in_update(inst)
            asked.append(time.time())
            return Request("master_update")
        return None
    ctl.on_packet = update_at_hello
    after = ctl.records()[-1].seq if ctl.records() else 0
    return Master(inst, ctl.port, name=name, level="t"), asked, after


def flood_until_end(master, since, delay):
    """Sends SIGTERM every millisecond from `delay` seconds after `since`
    (wall-clock seconds) until the master has ended; its exit status, the
    argument vectors it was seen with from the first signal on, and the time
    of that signal."""
    while time.time() < since + delay:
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
            master, asked, after = start_update_round(ctl, inst, "round%d" % rounds)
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


def one_stop_round(ctl, inst, name, offset, sig=signal.SIGTERM):
    """Starts a master whose first check-in is answered with master_update and
    sends it one stop signal `offset` seconds after the request went out (None:
    once the relaunched image has answered). Gives the master's exit status,
    its standard error and, in wall-clock seconds, when the request went out,
    when the signal was sent and when the answer came (None: never)."""
    master, asked, after = start_update_round(ctl, inst, name)
    try:
        wait_until(lambda: asked, 60, "the master's first check-in", interval=0.0005)
        if offset is None:
            ctl.wait_for_packet("response", "master_update", after=after)
        else:
            while time.time() < asked[0] + offset:
                time.sleep(0.0005)
        sent = time.time()
        os.kill(master.pid, sig)
        status = master.wait(60)        # only catches a stop that was lost
        err = master.stderr()
    finally:
        master.stop()
    answered = [e.time for e in ctl.packets("response", "master_update") if e.seq > after]
    return status, err, asked[0], sent, answered[0] if answered else None


def test_one_stop_at_any_moment_of_a_master_update_relaunch_ends_the_master_with_0(tmp_path):
    """A first round measures how long the relaunch takes here (from the
    request to the answer of the image it ends with); the rounds after it
    send their one stop signal (SIGTERM, SIGINT and SIGHUP in turn) at
    offsets spread evenly from the request to past that answer, through both
    execs of the relaunch (the installed name, then zo-master.current). Every
    round must end with 0 and leave master.conf as it was."""
    rounds = 40
    with Controller(idle_timeout=1) as ctl:
        def install(n):
            inst = Install(tmp_path / ("round%d" % n))
            inst.program("alpha")
            inst.store_config(master_config(("alpha", 1), version="s1"))
            return inst, read_entry("master.conf", inst.root)

        inst, _ = install(0)
        status, err, asked, _, answered = one_stop_round(ctl, inst, "round0", None)
        assert status == 0 and answered is not None, err[-3000:]
        span = answered - asked
        early = 0
        for n in range(1, rounds + 1):
            inst, stored = install(n)
            offset = 1.2 * span * (n - 1) / (rounds - 1)
            sig = (signal.SIGTERM, signal.SIGINT, signal.SIGHUP)[n % 3]
            status, err, asked, sent, answered = one_stop_round(ctl, inst, "round%d" % n, offset, sig)
            assert status == 0, "round %d, %s %.3f s after the request: %s\n%s" % (
                n, sig.name, offset, status, err[-3000:])
            assert read_entry("master.conf", inst.root) == stored, "round %d" % n
            early += answered is None or sent < answered
    print("relaunch %.3f s; %d of %d signals before the answer" % (span, early, rounds))


def launcher_with(notes):
    """A shell that puts the notes in the environment and then becomes the
    master; "$$" in a note is the pid the master keeps."""
    assignments = " ".join("%s=%s" % item for item in notes.items())
    return ("/bin/sh", "-c", 'export %s; exec "$@"' % assignments, "sh")


def environment_of(pid):
    with open("/proc/%d/environ" % pid, "rb") as f:
        return [v.decode(errors="replace") for v in f.read().split(b"\0") if v]


def second_is_refused(ctl, start_master, first):
    """Once the first master has checked in, a second one on its base
    directory exits 1 and the first runs on."""
    ctl.wait_for_packet("message", "kiv_hello")
    second = start_master(name="second")
    assert second.wait(60) == 1, second.stderr()[-3000:]
    assert "WEF00261" in second.stderr()
    assert first.running(), first.stderr()[-3000:]


# Notes that no relaunch left: the lock note naming each low descriptor (one
# of them is the one the master's own open of master.lock gets), bare and
# naming the master's own pid, and the stop note, alone and beside a lock note.
STRAY_NOTES = (
    [pytest.param({"ZO_MASTER_LOCK_FD": "%d" % fd}, id="lock-fd%d" % fd) for fd in range(3, 13)]
    + [pytest.param({"ZO_MASTER_LOCK_FD": "$$:%d:1" % fd}, id="own-pid-lock-fd%d" % fd) for fd in range(3, 13)]
    + [pytest.param({"ZO_MASTER_STOP": "1"}, id="stop"),
       pytest.param({"ZO_MASTER_STOP": "1", "ZO_MASTER_LOCK_FD": "$$:10:1"}, id="stop-and-lock")])


@pytest.mark.parametrize("notes", STRAY_NOTES)
def test_stray_relaunch_notes_neither_stop_a_fresh_master_nor_let_a_second_one_run(inst, ctl, start_master, notes):
    inst.program("alpha")
    inst.store_config(master_config(("alpha", 1), version="n1"))
    first = start_master(launcher=launcher_with(notes), name="first")
    wait_until(lambda: not first.running() or inst.running("alpha"), 60, "the master's start or end")
    assert first.running(), first.stderr()[-3000:]
    second_is_refused(ctl, start_master, first)
    # The notes went out of the master's environment, which its instances
    # inherit.
    for pid in inst.running("alpha").values():
        assert not [v for v in environment_of(pid) if v.startswith("ZO_MASTER_")]
    os.kill(first.pid, signal.SIGTERM)
    assert first.wait(60) == 0, first.stderr()[-3000:]


@pytest.mark.parametrize("note", ["{fd}", "$$:{fd}:1"], ids=["bare", "own-pid"])
def test_a_lock_held_by_the_starter_and_named_in_a_note_is_not_taken(inst, ctl, start_master, note):
    lock = os.open(os.path.join(inst.root, "master.lock"), os.O_RDWR | os.O_CREAT, 0o600)
    try:
        fcntl.flock(lock, fcntl.LOCK_EX)
        first = start_master(launcher=launcher_with({"ZO_MASTER_LOCK_FD": note.format(fd=lock)}),
                             pass_fds=(lock,), name="first")
        wait_until(lambda: not first.running() or ctl.packets("message", "kiv_hello"), 60,
                   "the master's start or end")
        # Its starter holds the lock: the master does not run.
        assert not first.running(), "a master runs on a lock that its starter holds"
        assert first.wait(60) == 1 and "WEF00261" in first.stderr(), first.stderr()[-3000:]
    finally:
        fcntl.flock(lock, fcntl.LOCK_UN)
        os.close(lock)
    # Released: the next master takes it.
    nxt = start_master(name="next")
    ctl.wait_for_packet("message", "kiv_hello")
    assert nxt.running()


# A stand-in for the image before the master's, of any version: it opens the
# base directory's master.lock, the directory itself or both, takes the locks
# on them or not, leaves the descriptors open across its exec with the note it
# names (master.lock's), perhaps removes master.lock then, says which
# descriptors it leaves on its standard error and becomes the master, which
# keeps its pid.
EARLIER_IMAGE = r"""
import fcntl, os, sys
leaves, locked, note, removed = sys.argv[1].split("+"), sys.argv[2] == "locked", sys.argv[3], sys.argv[4] == "removed"
argv = sys.argv[5:]
root = argv[argv.index("--root-dir") + 1]
fds = {}
if "lock" in leaves:
    fds["lock"] = os.open(os.path.join(root, "master.lock"), os.O_RDWR | os.O_CREAT, 0o600)
if "dir" in leaves:
    fds["dir"] = os.open(root, os.O_RDONLY | os.O_DIRECTORY)
env = dict(os.environ)
for what, fd in fds.items():
    if locked:
        fcntl.flock(fd, fcntl.LOCK_EX)
    os.set_inheritable(fd, True)
    sys.stderr.write("earlier image: %s %d\n" % (what, fd))
if note == "bare":
    env["ZO_MASTER_LOCK_FD"] = str(fds["lock"])
elif note == "relaunch":
    os.lseek(fds["lock"], 40961, os.SEEK_SET)
    env["ZO_MASTER_LOCK_FD"] = "%d:%d:40961" % (os.getpid(), fds["lock"])
if removed:
    os.unlink(os.path.join(root, "master.lock"))
sys.stderr.flush()
os.execve(argv[0], argv, env)
"""

EARLIER_IMAGES = [
    # what the earlier image leaves open, whether it holds the locks on them,
    # its note, whether it removes master.lock then, which of its descriptors
    # the master keeps
    pytest.param("lock", "locked", "bare", "kept", set(), id="bare-note"),
    pytest.param("lock", "locked", "none", "kept", set(), id="lock-without-note"),
    pytest.param("lock", "open", "none", "kept", set(), id="open-without-note"),
    pytest.param("dir", "locked", "none", "kept", set(), id="base-directory-lock-without-note"),
    pytest.param("lock+dir", "locked", "bare", "kept", set(), id="both-locks-bare-note"),
    # The version before this one hands master.lock alone, with this note:
    # the master keeps that lock and takes the directory's afresh.
    pytest.param("lock", "locked", "relaunch", "kept", {"lock"}, id="relaunch-note-lock-only"),
    pytest.param("lock+dir", "locked", "relaunch", "kept", {"lock", "dir"}, id="relaunch-note"),
    # The lock on a file that lost the name guards nothing: the master
    # takes one on the file that has it, and keeps the directory's.
    pytest.param("lock+dir", "locked", "relaunch", "removed", {"dir"}, id="relaunch-note-lock-file-removed"),
]


def descriptors_on(pid, path):
    """The descriptors of a process open on ``path``."""
    out = []
    for fd in os.listdir("/proc/%d/fd" % pid):
        try:
            if os.readlink("/proc/%d/fd/%s" % (pid, fd)) == path:
                out.append(int(fd))
        except FileNotFoundError:
            pass
    return out


@pytest.mark.parametrize("leaves, locked, note, removed, kept", EARLIER_IMAGES)
def test_the_master_takes_over_from_an_earlier_image_of_any_version_and_holds_each_lock_once(
        inst, ctl, start_master, leaves, locked, note, removed, kept):
    inst.program("alpha")
    inst.store_config(master_config(("alpha", 1), version="h2"))
    files = {"lock": os.path.join(inst.root, "master.lock"), "dir": inst.root}
    first = start_master(launcher=(sys.executable, "-c", EARLIER_IMAGE, leaves, locked, note, removed),
                         name="first")
    wait_until(lambda: not first.running() or inst.running("alpha"), 60, "the master's start or end")
    assert first.running(), first.stderr()[-3000:]
    handed = {what: int(fd) for what, fd in re.findall(r"earlier image: (\w+) (\d+)", first.stderr())}
    # One descriptor on each of the two: every other one the image before
    # left open on them is closed (the instance aside, which has none).
    def held():
        return {what: descriptors_on(first.pid, path) for what, path in files.items()}
    wait_until(lambda: all(len(fds) == 1 for fds in held().values()), 60,
               "the master holding master.lock and the base directory once each")
    assert {what for what, fds in held().items() if fds == [handed.get(what)]} == kept, (handed, held())
    assert not descriptors_on(first.pid, files["lock"] + " (deleted)")
    second_is_refused(ctl, start_master, first)
    for pid in inst.running("alpha").values():
        assert not any(descriptors_on(pid, path) for path in files.values())
    os.kill(first.pid, signal.SIGTERM)
    assert first.wait(60) == 0, first.stderr()[-3000:]


@pytest.mark.parametrize("notes", [{"ZO_MASTER_LOCK_FD": "3"}, {"ZO_MASTER_STOP": "1"}], ids=["lock", "stop"])
def test_a_one_shot_command_with_relaunch_notes_keeps_its_stop_signals(inst, notes):
    """The command (print-config) waits while it reads its secret options
    from a pipe that this test writes: its signal mask is read then."""
    r, w = os.pipe()
    argv = [inst.path("zo-master"), "print-config", "--root-dir", inst.root, "--share-dir", inst.share,
            "--secret-fd", str(r)]
    proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            env={**os.environ, **notes}, pass_fds=(r,))
    os.close(r)
    try:
        os.write(w, b"--key\0")

        def drained():
            return struct.unpack("i", fcntl.ioctl(w, termios.FIONREAD, b"\0" * 4))[0] == 0
        wait_until(drained, 60, "the command reading its secret options", interval=0.001)
        text = status_of(proc.pid)
        assert not STOPS & (mask(text, "SigBlk") | mask(text, "SigIgn")), text
        os.write(w, b"K-one-shot\0")
    finally:
        os.close(w)
        proc.wait(60)
