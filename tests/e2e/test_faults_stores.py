"""Stores killed at random points, end to end: a process that stores over and
over through the library's and the master's own code (forked for each trial
by tests/programs/master_store_loop) is started, killed with SIGKILL after a
random number of microseconds, and what it left is checked, on disk and as
the library loads it, trial after trial in the same directory.

Stories: a configuration entry and the master's stored configuration
("master.conf") never show a torn generation as valid and are never lost once
stored (a store killed while it put its files into place is finished by the
next load); a component's program files, rotated as the master does before a
start, never lose the newest generation; with the disk full, a store fails and
the old entry stays valid, and a configuration the controller sends is
answered with a failure while the stored one stays for the next start; a
master killed at random while it starts its instances comes back and runs
them.

KIV_FAULT_TRIALS sets the trials of each kind (the CI default keeps the file
short; the README gives the command of a full run)."""

import hashlib
import os
import random
import re
import stat
import subprocess
import signal
import time

import pytest

import kivpacket as kp
from kiv_config_e2e import read_entry, sandbox_only, write_entry
from controller import Request
from master_e2e import (ctl, inst, start_master,  # noqa: F401 (fixtures)
                        checkins, children, health_details, master_config, settled_children, wait_until,
                        BUILD, HOST_UUID)

pytestmark = sandbox_only

TRIALS = int(os.environ.get("KIV_FAULT_TRIALS", "200"))
DRIVER = os.path.join(BUILD, "tests", "master_store_loop")
# Kills fall anywhere in the first dozen or so stores of a trial.
MAX_DELAY_US = 20000


def generation(content):
    """The generation a whole content holds ("gen <n> len <L> sha1 <hex>\\n"
    and L bytes with that SHA-1), or None when it is torn."""
    head, sep, body = content.partition(b"\n")
    m = re.fullmatch(rb"gen (\d+) len (\d+) sha1 ([0-9a-f]{40})", head)
    if not sep or m is None:
        return None
    if len(body) != int(m[2]) or hashlib.sha1(body).hexdigest().encode() != m[3]:
        return None
    return int(m[1])


class StoreServer:
    """master_store_loop serving one target: each trial forks a storing child
    from it, so that a trial costs a fork, not a program start."""

    def __init__(self, *args):
        self.proc = subprocess.Popen([DRIVER, "serve", *args], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE)

    def ask(self, line):
        self.proc.stdin.write(line.encode() + b"\n")
        self.proc.stdin.flush()
        return self.proc.stdout.readline().decode().rstrip("\n")

    def kill_at_random(self, first, rng):
        """Starts a child storing generation ``first`` on, and SIGKILLs it a
        random number of microseconds later."""
        delay = rng.uniform(0, MAX_DELAY_US) / 1e6
        pid = int(self.ask("run %d" % first))
        time.sleep(delay)
        os.kill(pid, signal.SIGKILL)
        assert self.ask("reap %d" % pid) == "killed", "the store loop ended by itself"

    def load(self):
        """The entry as the library loads it (deleting an invalid one), or None."""
        n = int(self.ask("load"))
        return self.proc.stdout.read(n) if n >= 0 else None

    def close(self):
        self.proc.stdin.close()
        assert self.proc.wait(60) == 0


def on_disk(directory, name):
    """The entry's content when its digest file is there; a digest beside
    content it does not describe fails the test (no reader may ever meet
    one). None when there is no digest."""
    etc = os.path.join(directory, "etc")
    digest = os.path.join(etc, name + ".sha1")
    if not os.path.exists(digest):
        return None
    assert os.path.exists(os.path.join(etc, name)), "a digest without its entry"
    return read_entry(name, directory)


def leftovers(directory, name):
    """Temporary files of killed stores of this entry."""
    etc = os.path.join(directory, "etc")
    pattern = re.compile(re.escape(name) + r"(\.sha1)?\.[A-Za-z0-9]{6}")
    return [f for f in os.listdir(etc) if pattern.fullmatch(f)] if os.path.isdir(etc) else []


def whole_string(content):
    # A string entry gets a newline when the text does not end in one.
    return generation(content[:-1]) if content.endswith(b"\n") else None


def whole_config(content):
    """The generation of a whole stored configuration: n % 40 + 1 clients
    "c<n>-<i>" with instance counts i % 3 + 1 and the version "v<n>"."""
    cfg = kp.parse_message("master_proto.config_input", content)
    n = int(cfg.config_version[1:])
    want = [("c%d-%d" % (n, i), i % 3 + 1) for i in range(n % 40 + 1)]
    assert [(c.name, c.instance_count) for c in cfg.client] == want, "torn configuration v%d" % n
    return n


KINDS = [
    # entry name, what the server stores, check of a whole content
    pytest.param("controller_host", ["entry", "{dir}", "controller_host", "string"], whole_string,
                 id="string-entry"),
    pytest.param("reg_id_hash", ["entry", "{dir}", "reg_id_hash", "binary"], generation,
                 id="binary-entry"),
    pytest.param("master.conf", ["conf", "{dir}"], whole_config, id="master.conf"),
]


@pytest.mark.parametrize("name, args, whole", KINDS)
def test_a_store_killed_anywhere_never_leaves_a_torn_entry_that_loads(tmp_path, name, args, whole):
    directory = str(tmp_path / "base")
    rng = random.Random(os.environ.get("KIV_FAULT_SEED", "22"))
    last = -1
    valid = lost = finished = 0
    most_leftovers = 0
    server = StoreServer(*[a.format(dir=directory) for a in args])
    for trial in range(TRIALS):
        first = (trial + 1) * 100000
        server.kill_at_random(first, rng)

        content = on_disk(directory, name)
        if content is not None:
            assert whole(content) is not None, "trial %d: a torn %s with a matching digest" % (trial, name)
        loaded = server.load()
        if content is not None:
            assert loaded == content, "trial %d" % trial
        else:
            # Killed in the middle of putting the files into place: the load
            # finishes that store.
            finished += loaded is not None
        if loaded is None:
            lost += last >= 0
        else:
            n = whole(loaded)
            assert n is not None, "trial %d: a torn %s loaded" % (trial, name)
            # The generation before the trial's kill, or one of this trial's.
            assert n == last or n >= first, "trial %d: generation %d after %d" % (trial, n, last)
            last = n
            valid += 1
        most_leftovers = max(most_leftovers, len(leftovers(directory, name)))
    server.close()
    print("\n%s: %d trials, %d with a valid entry after the kill (%d of them by finishing the killed store),"
          " %d lost after an earlier store, at most %d leftover temporary files"
          % (name, TRIALS, valid, finished, lost, most_leftovers))
    assert valid > 0 and last >= 100000, "no kill landed after a store"
    assert lost == 0
    # A store that completes sweeps what killed stores left behind.
    assert most_leftovers <= 2


def rotation_files(bin_dir):
    """name -> (generation or None for the installed original, mode) of the
    program's files in bin."""
    out = {}
    for f in os.listdir(bin_dir):
        if not f.startswith("zo-alpha"):
            continue
        if re.fullmatch(r"zo-alpha\.updated\.[A-Za-z0-9]{6}", f):
            # What a killed write of the next .updated left; the updater's
            # downloads have temporary files of their own.
            os.unlink(os.path.join(bin_dir, f))
            continue
        path = os.path.join(bin_dir, f)
        with open(path, "rb") as fh:
            data = fh.read()
        assert data.startswith(b"#!/bin/sh\n"), f
        head = data[len(b"#!/bin/sh\n"):]
        n = None
        if head.startswith(b"# gen "):
            n = generation(head[2:])
            assert n is not None, "torn program file %s" % f
        out[f] = (n, stat.S_IMODE(os.stat(path).st_mode))
    return out


def test_a_rotation_killed_anywhere_loses_no_program_file(tmp_path):
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    installed = str(bin_dir / "zo-alpha")
    with open(installed, "w") as f:
        f.write("#!/bin/sh\n# the installed version\n")
    os.chmod(installed, 0o755)
    rng = random.Random(os.environ.get("KIV_FAULT_SEED", "22"))
    newest = -1
    server = StoreServer("rotate", installed)
    for trial in range(TRIALS):
        server.kill_at_random((trial + 1) * 100000, rng)
        files = rotation_files(str(bin_dir))
        assert "zo-alpha" in files and files["zo-alpha"][0] is None, "the installed file is gone"
        gens = [n for n, _ in files.values() if n is not None]
        if gens:
            assert max(gens) >= newest, "trial %d: generation %d lost" % (trial, newest)
            newest = max(gens)

        # The master's next start: the newest generation is what runs.
        chosen = os.path.basename(server.ask("choose"))
        after = rotation_files(str(bin_dir))
        assert "zo-alpha.updated" not in after
        assert after[chosen][1] & 0o111 == 0o111
        if newest >= 0:
            assert after[chosen][0] == newest, "trial %d: %s runs, generation %d waits in %s" % (
                trial, chosen, newest, {f: v for f, v in after.items()})
    server.close()


# The disk full in the middle of a store: a small file system mounted over
# the directory that holds the entry, filled up to leave room for nothing, or
# for the new entry but not for its digest.
FULL = [
    pytest.param(False, id="nothing"),
    pytest.param(True, id="the-entry-but-not-its-digest"),
]


def mount_tmpfs(path, size_kib):
    os.makedirs(path, exist_ok=True)
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%dk,mode=0755" % size_kib, "kiv-full", path],
                   check=True)


def fill(path, leave_pages):
    """Fills the file system of ``path`` so that ``leave_pages`` pages stay free."""
    page = os.sysconf("SC_PAGE_SIZE")
    filler = os.path.join(path, "filler")
    fd = os.open(filler, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644)
    try:
        while True:
            os.write(fd, b"\0" * page)
    except OSError:
        pass
    finally:
        os.close(fd)
    st = os.statvfs(path)
    free = st.f_bavail * st.f_frsize // page
    assert free == 0
    # Give back pages one at a time until exactly leave_pages are free.
    size = os.path.getsize(filler)
    os.truncate(filler, max(0, size - leave_pages * page))
    st = os.statvfs(path)
    assert st.f_bavail * st.f_frsize // page == leave_pages


@pytest.mark.parametrize("room_for_entry", FULL)
def test_a_store_on_a_full_disk_fails_and_the_old_entry_stays_valid(tmp_path, room_for_entry):
    directory = str(tmp_path / "base")
    etc = os.path.join(directory, "etc")
    mount_tmpfs(etc, 1024)
    try:
        r = subprocess.run([DRIVER, "store", directory, "controller_host", "7"],
                           stderr=subprocess.PIPE, text=True, timeout=120)
        assert r.returncode == 0, r.stderr
        server = StoreServer("entry", directory, "controller_host", "string")
        old = server.load()
        assert whole_string(old) == 7
        # Generation 8 is far larger than a page.
        length = len(b"gen 8 len 127416 sha1 ") + 40 + 1 + 127416 + 1
        page = os.sysconf("SC_PAGE_SIZE")
        fill(etc, (length + page - 1) // page if room_for_entry else 0)

        r = subprocess.run([DRIVER, "store", directory, "controller_host", "8"],
                           stderr=subprocess.PIPE, text=True, timeout=120)
        assert r.returncode == 1
        assert "JOV00129" in r.stderr and "No space left on device" in r.stderr, r.stderr
        assert on_disk(directory, "controller_host") == old
        assert server.load() == old
        assert leftovers(directory, "controller_host") == []
        server.close()
    finally:
        subprocess.run(["umount", etc], check=True)


def test_a_configuration_that_cannot_be_stored_is_refused_and_the_stored_one_stays(
        inst, ctl, start_master):
    """The base directory's etc on a full file system: the controller's
    "master_config" is answered with a failure and a health item, what it
    asks for runs, master.conf keeps the last stored configuration and the
    next start runs that one."""
    etc = os.path.join(inst.root, "etc")
    mount_tmpfs(etc, 1024)
    masters = []
    try:
        # The mount hides what the installation wrote there.
        write_entry("host_uuid", HOST_UUID + "\n", inst.root)
        for name in ("alpha", "beta"):
            inst.program(name)
        stored = master_config(("alpha", 1), version="s1")
        inst.store_config(stored)
        masters.append(start_master())
        inst.wait_running("alpha", [0])
        fill(etc, 0)

        after = ctl.records()[-1].seq if ctl.records() else 0
        ctl.script(Request("master_config", master_config(("alpha", 1), ("beta", 1), version="s2")))
        ex = ctl.wait_for_packet("response", "master_config", timeout=60, after=after)
        assert ex.packet.header.response.status == 500
        assert ex.body_message().reason == "Unable to store config master.conf"
        assert "WEF00118 Unable to store config master.conf" in health_details(ctl)
        inst.wait_running("beta", [0])
        assert inst.stored_config() == stored
        assert leftovers(inst.root, "master.conf") == []

        # Room again, and a new start: the stored configuration runs.
        os.unlink(os.path.join(etc, "filler"))
        masters[0].proc.send_signal(signal.SIGTERM)
        assert masters[0].wait() == 0
        assert inst.live_pids() == []
        seen = ctl.records()[-1].seq
        masters.append(start_master())
        alpha = inst.wait_running("alpha", [0])["0"]
        # What was stored runs before the first check-in reports its version.
        first = wait_until(lambda: checkins(ctl, seen), 60, "a check-in of the new master")[0]
        assert first.body_message().app_config_version == b"s1"
        assert settled_children(masters[1], [alpha]) == [alpha]
        assert inst.stored_config() == stored
    finally:
        for m in masters:
            m.stop()
        subprocess.run(["umount", etc], check=True)


def test_a_master_killed_while_it_starts_its_instances_comes_back(inst, ctl, start_master):
    """The master rotates a waiting update into place before it starts an
    instance; killed anywhere in its start, the next master runs the newest
    version."""
    trials = max(5, TRIALS // 20)
    rng = random.Random(os.environ.get("KIV_FAULT_SEED", "22"))
    inst.program("alpha")
    inst.store_config(master_config(("alpha", 1)))
    for trial in range(trials):
        stamp = "t%d" % trial
        inst.program("alpha", stamp=stamp, suffix=".updated")
        master = start_master()
        time.sleep(rng.uniform(0, 0.5))
        master.proc.kill()
        master.proc.wait()
        # The instances end with their master.
        wait_until(lambda: not inst.running("alpha"), 60, "alpha gone with its master")

        again = start_master()
        running = inst.wait_running("alpha", [0])
        [start] = [e for e in inst.starts("alpha") if e.pid == running["0"]]
        assert start.stamp == stamp and start.file == "zo-alpha.current", (trial, start)
        assert not os.path.exists(inst.path("zo-alpha.updated"))
        assert os.access(inst.path("zo-alpha"), os.X_OK)
        assert inst.stored_config() == master_config(("alpha", 1))
        assert again.running()
        again.proc.kill()
        again.proc.wait()
        wait_until(lambda: not inst.running("alpha"), 60, "alpha gone with its master")
    # No zombie or stray process of any trial is left.
    assert inst.live_pids() == []
