"""The README's first command: the agent's controller client against the test
controller on loopback, in a scratch directory, with the exchange printed.

Runs inside tests/sandbox/kiv-sandbox (scripts/demo starts it there). The agent
is kiv_libtest, a small program on libkiv with a test descriptor; the story:
it checks in unregistered, the controller registers it and pushes a library
configuration, the agent says hello, answers a request and a health report,
idles, checks in again and is told to shut down.
"""
import os
import shutil
import subprocess
import sys
import tempfile

import kivpacket as kp
from controller import Controller, Idle, Request, Shutdown

BUILD = os.environ["KIV_BUILD_DIR"]


def main():
    scratch = tempfile.mkdtemp(prefix="zo-demo-")
    root = os.path.join(scratch, "root")
    share = os.path.join(scratch, "share")
    bindir = os.path.join(scratch, "bin")
    for d in (root, share, bindir):
        os.makedirs(d)
    program = os.path.join(bindir, "kiv_libtest")
    shutil.copy(os.path.join(BUILD, "tests", "kiv_libtest"), program)

    register = kp.message_class("kiv_control_proto.register_input")(
        host_uuid="0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0")
    config = kp.message_class("kiv_control_proto.config_input")()
    config.config.log_level = 4
    config.config.log_mode = 1
    config.config.compress_level = 6
    config.config_version = "demo-1"

    print("== scratch directory %s" % scratch, flush=True)
    with Controller(idle_timeout=2, output=sys.stdout) as ctl:
        ctl.script(
            Request("kiv_register", register),
            Request("kiv_config", config),
            Idle(1),
            Request("kiv_initialize"),
            Request("libtest_echo", b"hello"),
            Request("libtest_health", b"\x03"),
            Idle(1),
            Shutdown(),
        )
        cmd = [program, "-H", "127.0.0.1", "-P", str(ctl.port), "--no-https",
               "--root-dir", root, "--share-dir", share, "-l", "i"]
        print("== starting %s" % " ".join(cmd), flush=True)
        agent = subprocess.run(cmd, stdin=subprocess.DEVNULL, timeout=120)
        print("== agent exited with %d after %d exchanges"
              % (agent.returncode, len(ctl.records())), flush=True)
    print("== stored entries under %s:" % scratch)
    for top, _dirs, files in sorted(os.walk(scratch)):
        for f in sorted(files):
            print("   " + os.path.relpath(os.path.join(top, f), scratch))
    return 0 if agent.returncode == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
