"""Benchmark of the agent's daemons (not a test): restart latency of an
instance the master supervises, and the idle footprint of the master and of
the updater, against the test controller on loopback.

Run through the wrapper the build writes (it starts this inside the test
sandbox, so nothing on the host is touched):

    cmake --build build/amd64 --target bench_master && build/amd64/bench/bench_master

Restart latency: two stand-in instances run; one at a time is killed with
SIGKILL, each at least 3.2 s after its own start (an instance that ends sooner
is, by design, left for the next supervision step). Measured from its exit
(its pidfd becoming readable) to the master's new child, over --kills kills.
Once the first of the two is back, the other is due too and is killed at once,
often while the master is still restarting the first. Goals: the median and
the largest restart of the run under 50 ms (the largest on an idle machine).

Idle footprint: each program idling for --idle seconds (the master with two
stand-in instances; the updater started as the master starts it, checking in
with nothing to do): its RSS, anonymous memory and PSS
(/proc/<pid>/smaps_rollup), its CPU time over the period, its open
descriptors at the start and the end, beside the floor of a program that
loads the same libraries: "curl --version" under /usr/bin/time -v (maximum
RSS) and a waiting curl (its smaps_rollup), in the same run. Goals: RSS
within 1.2x of the floor, CPU under 0.1 s per idle minute, descriptors flat.
Restart latency is the master's alone (the updater supervises nothing).

    build/amd64/bench/bench_master [--program master|updater|both] [--idle S] [--kills N]
"""
import argparse
import os
import select
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

for _d in ("peers", "e2e"):
    sys.path.insert(0, os.path.join(os.environ["KIV_SOURCE_DIR"], "tests", _d))
import kivpacket as kp  # noqa: E402
from controller import Controller  # noqa: E402
from kiv_config_e2e import write_entry  # noqa: E402
from master_e2e import signal_if_child  # noqa: E402

BUILD = os.environ["KIV_BUILD_DIR"]
MASTER = os.path.join(BUILD, "master", "zo-master")
UPDATER = os.path.join(BUILD, "updater", "zo-updater")
STANDIN = os.path.join(BUILD, "tests", "stand-ins", "zo-standin")


def children(pid):
    with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
        return {int(p) for p in f.read().split()}


def rollup(pid):
    """Rss, Anonymous and Pss of a process, in KiB."""
    out = {}
    with open("/proc/%d/smaps_rollup" % pid) as f:
        for line in f:
            key, _, rest = line.partition(":")
            if key in ("Rss", "Anonymous", "Pss"):
                out[key] = int(rest.split()[0])
    return out


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def descriptors(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


def start_program(name, scratch, port, instances=2):
    """zo-master with ``instances`` stand-in instances, or zo-updater as the
    master starts it ("-s -i 0tessel" before the master's own arguments), in
    an installation of its own under ``scratch``."""
    top = os.path.join(scratch, name)
    root = os.path.join(top, "root")
    share = os.path.join(top, "share")
    bindir = os.path.join(root, "bin")
    for d in (bindir, share, os.path.join(root, "stand-in")):
        os.makedirs(d, exist_ok=True)
    # Registered: the master runs its stored configuration at once.
    write_entry("host_uuid", "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0\n", root)
    if name == "master":
        program = os.path.join(bindir, "zo-master")
        shutil.copy(MASTER, program)
        shutil.copy(STANDIN, os.path.join(bindir, "zo-sensor"))
        cfg = kp.message_class("master_proto.config_input")(config_version="bench")
        cfg.client.add(name="sensor", instance_count=instances)
        write_entry("master.conf", cfg.SerializeToString(), root)
        lead = []
    else:
        program = os.path.join(bindir, "zo-updater")
        shutil.copy(UPDATER, program)
        lead = ["-s", "-i", "0tessel"]
    cmd = [program, *lead, "-H", "127.0.0.1", "-P", str(port), "--no-https",
           "--root-dir", root, "--share-dir", share, "-l", "i"]
    return subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)


def wait_children(pid, count, timeout=30):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        kids = children(pid)
        if len(kids) == count:
            return kids
        time.sleep(0.01)
    raise SystemExit("the master has %d instances, not %d" % (len(children(pid)), count))


def restart_latency(master, kills):
    kids = wait_children(master.pid, 2)
    started = {p: time.monotonic() for p in kids}
    time.sleep(3.3)
    latencies = []
    for _ in range(kills):
        victim = min(started, key=started.get)          # the one started longest ago
        wait = started[victim] + 3.2 - time.monotonic()
        if wait > 0:
            time.sleep(wait)
        fd = os.pidfd_open(victim)
        before = children(master.pid)
        if not signal_if_child(master.pid, victim):
            raise SystemExit("instance %d ended before it was killed" % victim)
        select.select([fd], [], [], 5)
        exited = time.monotonic()
        os.close(fd)
        new = set()
        end = exited + 5
        while not new and time.monotonic() < end:
            new = children(master.pid) - before
            if not new:
                time.sleep(0.0002)
        if not new:
            raise SystemExit("no new instance within 5 s of a kill")
        latencies.append((time.monotonic() - exited) * 1000)
        del started[victim]
        started[new.pop()] = time.monotonic()
    return latencies


def curl_floor():
    """Maximum RSS of "curl --version" and the smaps_rollup of a curl waiting
    for its input."""
    r = subprocess.run(["/usr/bin/time", "-v", "curl", "--version"], stdout=subprocess.DEVNULL,
                       stderr=subprocess.PIPE, text=True, check=True)
    max_rss = next(int(l.split(":")[1]) for l in r.stderr.splitlines()
                   if "Maximum resident set size" in l)
    waiting = subprocess.Popen(["curl", "-s", "file:///dev/stdin"], stdin=subprocess.PIPE,
                               stdout=subprocess.DEVNULL)
    time.sleep(1)
    roll = rollup(waiting.pid)
    waiting.stdin.close()
    waiting.wait()
    return max_rss, roll


def idle_footprint(proc, seconds):
    """RSS, anonymous memory and PSS at the end, CPU seconds over the period,
    descriptors at its start and end."""
    fds0 = descriptors(proc.pid)
    cpu0 = cpu_seconds(proc.pid)
    time.sleep(seconds)
    if proc.poll() is not None:
        raise SystemExit("the program ended while idle (status %s)" % proc.returncode)
    cpu = cpu_seconds(proc.pid) - cpu0
    return {"roll": rollup(proc.pid), "cpu": cpu, "fds": (fds0, descriptors(proc.pid))}


def stop(proc):
    proc.send_signal(signal.SIGTERM)
    try:
        proc.wait(60)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def measure(name, scratch, port, args):
    """Runs one program; gives its idle footprint (and the master's restart
    latencies)."""
    proc = start_program(name, scratch, port)
    try:
        lat = None
        if name == "master":
            lat = sorted(restart_latency(proc, args.kills))
            # Let the restarts settle before the quiet period.
            wait_children(proc.pid, 2)
        time.sleep(5)
        out = idle_footprint(proc, args.idle)
        out["latency"] = lat
        return out
    finally:
        stop(proc)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--program", choices=("master", "updater", "both"), default="both")
    ap.add_argument("--kills", type=int, default=100)
    ap.add_argument("--idle", type=int, default=60, help="idle seconds measured")
    args = ap.parse_args()
    names = ["master", "updater"] if args.program == "both" else [args.program]

    scratch = tempfile.mkdtemp(prefix="zo-bench-idle-")
    results = {}
    with Controller(idle_timeout=10) as ctl:
        for name in names:
            results[name] = measure(name, scratch, ctl.port, args)
    max_rss, curl = curl_floor()
    print("floor: curl --version max RSS %d KiB; waiting curl RSS %d KiB, anonymous %d KiB, PSS %d KiB"
          % (max_rss, curl["Rss"], curl["Anonymous"], curl["Pss"]))
    for name in names:
        r = results[name]
        roll, lat = r["roll"], r["latency"]
        print("zo-%s:" % name)
        if lat:
            print("  restart latency over %d kills: median %.1f ms, largest %.1f ms, p90 %.1f ms "
                  "(goals: median and largest < 50 ms)"
                  % (len(lat), statistics.median(lat), lat[-1], lat[int(len(lat) * 0.9) - 1]))
        else:
            print("  restart latency: n/a (it supervises no instance)")
        print("  idle %d s%s: RSS %d KiB, anonymous %d KiB, PSS %d KiB, CPU %.3f s "
              "(%.3f s a minute), descriptors %d -> %d"
              % (args.idle, " with 2 instances" if name == "master" else "", roll["Rss"],
                 roll["Anonymous"], roll["Pss"], r["cpu"], r["cpu"] * 60.0 / args.idle, *r["fds"]))
        print("  ratios: RSS %.2fx (of curl --version), %.2fx (of waiting curl); anonymous %.2fx "
              "(goals: RSS <= 1.2x, CPU < 0.1 s a minute, descriptors flat)"
              % (roll["Rss"] / max_rss, roll["Rss"] / curl["Rss"], roll["Anonymous"] / curl["Anonymous"]),
              flush=True)
    shutil.rmtree(scratch, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
