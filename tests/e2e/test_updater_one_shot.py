"""zo-updater's one-shot commands run by hand on a host where the updater
runs, end to end: the real program from <base>/bin against the test
controller (HTTPS, test PKI).

Stories: print-config, -c and validate leave the running updater's log file
as it writes it, and log to their own standard error instead; validate and
provision without server verification say so there before they connect."""

import re
import subprocess

import pytest

import sinks
from kiv_config_e2e import save_output
from updater_e2e import ctl, host, pki  # noqa: F401 (fixtures)
from master_e2e import wait_until

KEY = "K-3b9e-one-shot-key"


def one_shot(h, port, *args, share=None):
    """The updater of host ``h`` run for a one-shot command."""
    argv = [str(h.program), *args, "-H", "127.0.0.1", "-P", str(port), "--root-dir", str(h.root),
            "--share-dir", str(share or h.share)]
    sinks.register_arguments(argv)
    r = subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60)
    save_output(argv, r.stdout, r.stderr)
    return r


def only_appended(log, before):
    """What the log file held before, with only what its writer appended."""
    now = log.read_bytes()
    assert now[:len(before)] == before, "%s was rewritten:\n%r" % (log, now[:2000])
    assert b"\0" not in now, "%s holds NUL bytes" % log


def test_one_shot_commands_leave_the_running_updaters_log_alone(ctl, host):
    h = host()
    h.start(ctl.port)
    # Checking in (as an unregistered host: its first exchange is enough).
    wait_until(lambda: ctl.records(), 60, "the updater's first exchange")
    for args in (("print-config",), ("-c",), ("validate", "--key", KEY)):
        before = h.log_path.read_bytes()
        r = one_shot(h, ctl.port, *args, "-l", "t")
        only_appended(h.log_path, before)
        assert re.search(r"zo-updater\[\d+\]: KIV\d{5}T ", r.stderr), (args, r.returncode, r.stderr[-2000:])
    # The updater goes on writing where it was.
    before = h.log_path.read_bytes()
    wait_until(lambda: len(h.log_path.read_bytes()) > len(before), 60, "the running updater writing its log")
    only_appended(h.log_path, before)


WARNING = ("KIV00019W [kiv_config_init] Server certificates are not verified (--no-https-verify-server): "
           "any server is accepted as the controller")


@pytest.mark.parametrize("command, connecting", [
    # the command, the record it logs just before its first connection
    (("validate", "--key", KEY), "KIV00401T"),
    (("provision", "--key", KEY, "--no-block"), "KIV00068T"),
], ids=["validate", "provision"])
def test_a_one_shot_command_without_server_verification_says_so_before_it_connects(
        ctl, host, tmp_path, command, connecting):
    h = host()
    # provision needs a host without a certificate: a shared directory of its own.
    share = tmp_path / "unprovisioned" if command[0] == "provision" else None
    if share is not None:
        (share / "etc").mkdir(parents=True)
    r = one_shot(h, ctl.port, *command, "--no-https-verify-server", "-l", "t", share=share)
    assert r.stderr.count(WARNING) == 1, r.stderr[-4000:]
    assert connecting in r.stderr, r.stderr[-4000:]
    assert r.stderr.index(WARNING) < r.stderr.index(connecting)
    # A one-shot command never opens the program's log file.
    assert not h.log_path.exists()
