"""The API key and a proxy password given on the real zo-master's command
line, at its most verbose log level (debug, with libcurl's own records),
through everything that starts a process: the host's registration, a
"master_config" that starts two instances, "start_updater", "execute" and a
self-update relaunch. No sink receives them (e2e/secret-scan checks every
file collected here), no process the master starts shows them on its command
line (read from /proc while each one runs), and every one of those processes
still has them: the instances (the library's test program, which reports the
SHA-1 of the key and of the proxy it was configured with), the updater and
the relaunched master (which reach the controller only through that proxy:
the stored proxy entry names a port where nothing listens).

The controller runs over verified HTTPS (test PKI), reached through a
recording proxy that sees the credentials on every tunnel.

Also: the secret options are limited to what a child reads (4096 bytes with
their option names): one byte more ends the master at once with a clear
message, a key at the limit reaches an instance and the updater, and a
repeated --key replaces the earlier one; a --secret-fd given by hand is never
a standard descriptor and is read with a deadline."""

import base64
import fcntl
import hashlib
import os
import shutil
import struct
import subprocess
import termios
import time

import pytest

import sinks
from controller import Request
from kiv_config_e2e import write_string_entry
from master_e2e import (HOST_UUID, MASTER_PATH, VERSION, ZO_MASTER_NEXT, Install, Master, cmdline, master_config,
                        next_version, wait_until)
from proxy_peer import RecordingProxy
from test_updater_chain import Host, host, last_seq, start_updater  # noqa: F401 (a fixture)
from updater_e2e import UPDATER, ask, cls, ctl, pki, status_of  # noqa: F401 (fixtures)

BUILD = os.environ.get("KIV_BUILD_DIR", "")
TESTAPP = os.path.join(BUILD, "tests", "kiv_testapp")

KEY = "K-5d1e-9c3a-never-on-a-command-line"
PROXY_USER = "pxuser"
PROXY_PASSWORD = "pw-77f0-never-logged"


def sha1(text):
    return hashlib.sha1(text.encode()).hexdigest()


def reports(directory):
    """The state of each report the instances wrote (key -> value)."""
    out = []
    for name in sorted(n for n in os.listdir(directory) if n.endswith(".state")):
        with open(os.path.join(directory, name)) as f:
            state = dict(line.split(" = ", 1) for line in f.read().splitlines() if " = " in line)
        out.append(state)
    return out


def wait_reports(directory, count):
    return wait_until(lambda: (lambda r: r if len(r) >= count else None)(reports(directory)), 30,
                      "%d instance reports" % count)


def no_secret_in(text):
    for secret in (KEY, PROXY_PASSWORD):
        assert secret not in text


def test_the_key_and_the_proxy_password_reach_every_child_but_no_sink_and_no_command_line(
        ctl, host, tmp_path):
    bindir = host.bin
    shutil.copy(TESTAPP, str(bindir / "zo-probe"))
    probe_reports = tmp_path / "probe-reports"
    probe_reports.mkdir()
    # What a child would use had it not been handed the proxy: a port where
    # nothing listens.
    write_string_entry("use_proxy", "http://127.0.0.1:9", str(host.updater_files.root))

    with RecordingProxy() as proxy:
        proxy_url = "http://%s:%s@127.0.0.1:%d" % (PROXY_USER, PROXY_PASSWORD, proxy.port)
        basic = "Basic " + base64.b64encode(("%s:%s" % (PROXY_USER, PROXY_PASSWORD)).encode()).decode()
        # Registration: the host's first check-ins are answered with kiv_register.
        ctl.script(Request("kiv_register", cls("kiv_control_proto.register_input")(host_uuid="5e6f7a8b-1c2d-4e3f-"
                                                                                             "8a9b-0c1d2e3f4a5b")),
                   path=MASTER_PATH)
        master = Master(host.inst, ctl.port, ("--key", KEY, "--proxy", proxy_url, "--local-log-mb", "10",
                                              "--debug-http"),
                        env={"KIV_TESTAPP_REPORT": str(probe_reports)}, level="d", https=True)
        host.master = master
        watch = sinks.ChildWatch(master.pid)
        try:
            hello = ctl.wait_for_packet("message", "kiv_hello", path=MASTER_PATH)
            assert hello.body_message().app_version == VERSION

            # Two instances: each has the key and the proxy.
            ex = ask(ctl, host, "master_config", master_config(("probe", 2), version="s1"), path=MASTER_PATH)
            assert status_of(ex) == (200, None), host.log()
            first = wait_reports(str(probe_reports), 2)
            assert len(first) == 2
            for r in first:
                assert (r["api_key_sha1"], r["proxy_url_sha1"]) == (sha1(KEY), sha1(proxy_url)), r

            # The updater reaches the controller through the proxy it was given.
            start_updater(ctl, host)

            # A command the controller has run sees nothing of them either.
            ex = ask(ctl, host, "execute", cls("master_proto.execute_input")(
                command_line="/bin/sh -c 'sleep 1; tr \"\\\\0\" \" \" < /proc/self/cmdline; ls /proc/self/fd'"),
                path=MASTER_PATH)
            assert status_of(ex) == (200, None), host.log()
            out = ex.body_message().standard_output
            assert out.startswith("/bin/sh -c"), out
            no_secret_in(out)

            # A self-update relaunch: the same process, the next build, which
            # reaches the controller through the proxy and hands both on to the
            # instances it starts again.
            shutil.copy(ZO_MASTER_NEXT, host.path("zo-master.updated"))
            os.chmod(host.path("zo-master.updated"), 0o755)
            after = last_seq(ctl)
            ex = ask(ctl, host, "master_update", None, path=MASTER_PATH)
            assert status_of(ex) == (200, None), host.log()
            hello = ctl.wait_for_packet("message", "kiv_hello", after=after, path=MASTER_PATH)
            assert hello.body_message().app_version == next_version()
            assert master.running()
            relaunched = cmdline(master.pid)
            assert relaunched[:2] == [host.path("zo-master.current"), "--self-update"]
            assert relaunched[-2] == "--secret-fd"
            no_secret_in(" ".join(relaunched))
            again = wait_reports(str(probe_reports), 4)
            for r in again:
                assert (r["api_key_sha1"], r["proxy_url_sha1"]) == (sha1(KEY), sha1(proxy_url)), r
        finally:
            seen = watch.stop()
        tunnels = [r for r in proxy.records if r["method"] == "CONNECT"]

    # Every process the master started, seen while it ran: the instances of
    # both images, the updater and the executed command (besides the short
    # commands of the host metadata build).
    programs = [os.path.basename(args[0]) for _, args in seen if args]
    for name in ("zo-probe", "zo-updater", "sh"):
        assert name in programs, programs
    for _, args in seen:
        no_secret_in(" ".join(args))
        # Between its fork and its exec a child shows the master's own command
        # line, whose secrets the master masked when it read them; a program
        # it started never gets the options at all.
        if args and os.path.basename(args[0]) != "zo-master":
            assert "--key" not in args and "--proxy" not in args, args
    # The master, the updater and the relaunched master each opened tunnels,
    # all with the proxy's credentials.
    assert len(tunnels) >= 3
    for t in tunnels:
        headers = dict((k.lower(), v) for k, v in t["headers"])
        assert headers.get("proxy-authorization") == basic, t
    no_secret_in(master.stderr())


# "--key", the key and two NULs: 4096 bytes.
KEY_AT_LIMIT = ("K-limit-" + "".join(hashlib.sha1(b"%d" % i).hexdigest() for i in range(110)))[:4089]


def test_a_key_at_the_limit_reaches_an_instance_and_the_updater_and_one_byte_more_starts_nothing(
        ctl, host, tmp_path):
    shutil.copy(TESTAPP, str(host.bin / "zo-probe"))
    probe_reports = tmp_path / "probe-reports"
    probe_reports.mkdir()
    env = {"KIV_TESTAPP_REPORT": str(probe_reports)}

    # One byte over what a child reads: the master says so and ends before
    # anything starts, rather than run instances that could never start.
    over = Master(host.inst, ctl.port, ("--key", KEY_AT_LIMIT + "k"), env=env, https=True, name="over")
    try:
        assert over.wait() == 1
        assert "--key and --proxy are too long" in over.stderr()
    finally:
        over.stop()
    assert ctl.records() == []
    assert not os.path.exists(host.path("master.log"))

    # At the limit, after an earlier --key that it replaces (the two together
    # would not fit): every child gets the last key.
    ctl.script(Request("kiv_register", cls("kiv_control_proto.register_input")(host_uuid=HOST_UUID)),
               path=MASTER_PATH)
    master = Master(host.inst, ctl.port, ("--key", "K-replaced-" + "r" * 3000, "--key", KEY_AT_LIMIT), env=env,
                    https=True)
    host.master = master
    ctl.wait_for_packet("message", "kiv_hello", path=MASTER_PATH)
    ex = ask(ctl, host, "master_config", master_config(("probe", 1), version="k1"), path=MASTER_PATH)
    assert status_of(ex) == (200, None), host.log()
    [report] = wait_reports(str(probe_reports), 1)
    assert report["api_key_sha1"] == sha1(KEY_AT_LIMIT), report
    # The updater read it too: it checks in.
    pid, hello = start_updater(ctl, host)
    assert "--secret-fd" in cmdline(pid)
    assert master.running()


def test_a_secret_fd_given_by_hand_is_never_a_standard_descriptor_and_is_read_with_a_deadline(tmp_path):
    inst = Install(tmp_path)
    argv = [inst.path("zo-master"), "--no-https", "--root-dir", inst.root, "--share-dir", inst.share]
    r, w = os.pipe()
    try:
        # Descriptor 3 is a pipe whose writer stays open (as a terminal would):
        # the read ends at its deadline, with the master still unstarted.
        proc = subprocess.Popen(["/bin/bash", "-c", 'exec "$@" 3<&%d' % r, "bash", *argv, "--secret-fd", "3"],
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                text=True, pass_fds=(r,))
        _, err = proc.communicate(timeout=60)
        assert proc.returncode == 1, err
        assert "Unable to read options from descriptor 3: its writer did not close it within 5 seconds" in err

        # Standard input, with the same pipe there: refused before any read.
        proc = subprocess.Popen([*argv, "--secret-fd", "0"], stdin=r, stdout=subprocess.DEVNULL,
                                stderr=subprocess.PIPE, text=True)
        _, err = proc.communicate(timeout=60)
        assert proc.returncode == 1, err
        assert err.startswith("--secret-fd takes a descriptor number from 3 up, not \"0\"\n"), err
    finally:
        os.close(w)
        os.close(r)
    assert not os.path.exists(inst.path("master.log"))


def unread(fd):
    """Bytes written to a pipe and not yet read by its reader."""
    return struct.unpack("i", fcntl.ioctl(fd, termios.FIONREAD, b"\0\0\0\0"))[0]


PROXY_MASKED_FIRST = "http://pxuser:pw-4c8e-masked-first@127.0.0.1:3128"

# The words after --secret-fd, and those of them that are masked: the secret
# values as the parser takes them. A host named like a secret option is a
# host, and the value of the option after it is the secret.
MASKED_CASES = {
    "key-and-proxy": (["--key", KEY, "--proxy", PROXY_MASKED_FIRST], [1, 3]),
    "host-named-key": (["-H", "--key", "--key", KEY], [3]),
    "host-named-proxy": (["-H", "--proxy", "--proxy", PROXY_MASKED_FIRST], [3]),
}


@pytest.mark.parametrize("case", sorted(MASKED_CASES))
@pytest.mark.parametrize("program", ["zo-master", "zo-updater"])
def test_the_secret_options_are_masked_before_the_library_reads_its_command_line(tmp_path, program, case):
    """The program is held inside the library's parse of its command line: it
    reads its --secret-fd (the first option) until the pipe's writer, this
    test, closes it. The secret options come after it, so a parse that masks
    each secret as it reaches it has not masked them yet; their masks must be
    there all the same, as they are once main has begun, on exactly the words
    the parse takes as their values. (What runs before main, the libraries'
    constructors, cannot be helped.)"""
    inst = Install(tmp_path)
    path = inst.path("zo-master")
    if program == "zo-updater":
        path = inst.path("zo-updater")
        shutil.copy(UPDATER, path)
    after, secret_at = MASKED_CASES[case]
    r, w = os.pipe()
    try:
        argv = [path, "print-config", "--no-https", "--root-dir", inst.root, "--share-dir", inst.share,
                "--secret-fd", str(r)] + after
        proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                text=True, pass_fds=(r,))
        os.close(r)
        r = -1
        os.write(w, b"--proxy\0http://127.0.0.1:3128\0")
        # Read: the program is in the parse, waiting for the end of the pipe.
        deadline = time.monotonic() + 60
        while unread(w) > 0 and proc.poll() is None and time.monotonic() < deadline:
            time.sleep(0.001)
        with open("/proc/%d/cmdline" % proc.pid, "rb") as f:
            shown = f.read().split(b"\0")
        os.close(w)
        w = -1
        out, err = proc.communicate(timeout=60)
    finally:
        for fd in (r, w):
            if fd >= 0:
                os.close(fd)
    # Still held there when the command line was read: it went on to print.
    assert proc.returncode == 0, err
    expect = [("*" * len(a) if i in secret_at else a).encode() for i, a in enumerate(after)]
    assert shown[-len(after) - 1:] == expect + [b""], shown
    assert not any(KEY.encode() in a or b"pw-4c8e" in a for a in shown), shown
    if KEY in after:
        assert "api_key = ********" in out
    if "-H" in after:
        assert "controller_host = %s" % after[1] in out
