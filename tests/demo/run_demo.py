"""The README's first command: zo-master against the test controller on
loopback, in a scratch directory, with the exchange and the instance list
printed as it goes.

Runs inside tests/sandbox/kiv-sandbox (scripts/demo starts it there). The
story: the master checks in unregistered and is registered, says hello and is
told to run two instances of a component program (a stand-in, zo-sensor, that
only reports what it sees); one instance is killed and comes back with its
index; the controller shuts the master down, which stops its instances and
exits 0.
"""
import os
import shutil
import subprocess
import sys
import tempfile
import time

import kivpacket as kp
from controller import Controller, Idle, Request, Shutdown
from master_e2e import signal_if_child

BUILD = os.environ["KIV_BUILD_DIR"]
MASTER = os.path.join(BUILD, "master", "zo-master")
STANDIN = os.path.join(BUILD, "tests", "stand-ins", "zo-standin")


def instances(master_pid, reports):
    """Instance index -> pid of the master's running children, from the
    stand-in's own report of each start."""
    try:
        with open("/proc/%d/task/%d/children" % (master_pid, master_pid)) as f:
            live = {int(p) for p in f.read().split()}
    except FileNotFoundError:
        live = set()
    out = {}
    try:
        with open(os.path.join(reports, "sensor.log")) as f:
            for line in f:
                words = dict(w.split("=", 1) for w in line.split(" args=")[0].split()[1:] if "=" in w)
                if line.startswith("start ") and int(words["pid"]) in live:
                    out[words["index"]] = int(words["pid"])
    except FileNotFoundError:
        pass
    return out


def show(title, found):
    print("== instance list (%s):" % title, flush=True)
    for index in sorted(found):
        print("   sensor%s  pid %d" % (index, found[index]), flush=True)
    if not found:
        print("   (none)", flush=True)


def wait_for(predicate, timeout):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        value = predicate()
        if value:
            return value
        time.sleep(0.05)
    return predicate()


def main():
    scratch = tempfile.mkdtemp(prefix="zo-demo-")
    root = os.path.join(scratch, "root")
    share = os.path.join(scratch, "share")
    bindir = os.path.join(root, "bin")
    reports = os.path.join(root, "stand-in")
    for d in (bindir, share, reports):
        os.makedirs(d)
    shutil.copy(MASTER, os.path.join(bindir, "zo-master"))
    shutil.copy(STANDIN, os.path.join(bindir, "zo-sensor"))

    register = kp.message_class("kiv_control_proto.register_input")(
        host_uuid="0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0")
    config = kp.message_class("master_proto.config_input")(config_version="demo-1")
    config.client.add(name="sensor", instance_count=2)

    print("== scratch directory %s" % scratch, flush=True)
    with Controller(idle_timeout=2, output=sys.stdout) as ctl:
        ctl.script(
            Request("kiv_register", register),
            Idle(1),
            Request("master_config", config),
            Idle(2),
        )
        cmd = [os.path.join(bindir, "zo-master"), "-H", "127.0.0.1", "-P", str(ctl.port),
               "--no-https", "--root-dir", root, "--share-dir", share, "-l", "i"]
        print("== starting %s" % " ".join(cmd), flush=True)
        master = subprocess.Popen(cmd, stdin=subprocess.DEVNULL)
        try:
            found = wait_for(lambda: (lambda f: f if len(f) == 2 else None)(
                instances(master.pid, reports)), 60)
            show("after master_config", found or {})
            if not found:
                raise SystemExit("== the instances did not start")
            victim = found["1"]
            print("== kill -9 %d (sensor1)" % victim, flush=True)
            if not signal_if_child(master.pid, victim):
                raise SystemExit("== sensor1 ended before it was killed")
            back = wait_for(lambda: (lambda f: f if len(f) == 2 and f.get("1") != victim else None)(
                instances(master.pid, reports)), 30)
            show("sensor1 came back", back or {})
            ctl.script(Shutdown())
            code = master.wait(90)
        finally:
            if master.poll() is None:
                master.kill()
                master.wait()
        print("== master exited with %d after %d exchanges" % (code, len(ctl.records())), flush=True)
    show("after the shutdown", instances(master.pid, reports))
    print("== what the instances saw (%s):" % os.path.join(reports, "sensor.log"))
    with open(os.path.join(reports, "sensor.log")) as f:
        for line in f:
            print("   " + line.rstrip("\n"))
    print("== files under %s:" % scratch)
    for top, _dirs, files in sorted(os.walk(scratch)):
        for f in sorted(files):
            print("   " + os.path.relpath(os.path.join(top, f), scratch))
    return 0 if code == 0 and back else 1


if __name__ == "__main__":
    sys.exit(main())
