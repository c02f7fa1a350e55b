"""The updater's "update_agent" end to end: zo-updater, started as the master
starts it, asked by the test controller (HTTPS, test PKI) for a version of one
of the agent's programs, which it downloads from the controller's update area
as <base>/bin/zo-<name>.updated.

Stories: a new version arrives and a second ask finds it present; a redirect
to a mirror is followed over https and refused to plain http, and followed at
once however endless its own body; whatever
goes wrong on the way (404, 500, a body cut short with or without its length,
a stall that resumes, a kill in the middle) never leaves a partial program
where the master would take it; a controller connection that is not verified
TLS gets no program at all; names that would leave <base>/bin, or that hold a
NUL byte, are refused before anything runs; a link at the updater's log or pid
file is never written through; without /proc the new program is still made
executable; an updater started with hang-ups ignored (nohup) survives one and
stops on SIGTERM."""

import base64
import os
import signal
import stat

import pytest

from controller import Request, Shutdown
from http_peer import HttpPeer
from test_main_tls import builtin_host_on_loopback  # noqa: F401 (a fixture)
from master_e2e import wait_until
from updater_e2e import (ask, builtin_controller_host, ctl, host, install_programs, pki,  # noqa: F401
                         program_script, status_of, update_agent_body, update_path,
                         wait_for_partial)

# Large enough that a cut leaves part of it behind.
NEW = program_script("3.1.0") + b"# " + b"x" * 8000 + b"\n"
B64 = base64.b64encode(NEW).decode()


def test_a_new_version_arrives_and_is_then_present(ctl, host):
    h = host()
    install_programs(h.root, {"zo-odr": "3.0.0"})
    ctl.downloads.script({"match": "/updates/", "body_b64": B64})
    h.start(ctl.port)

    ex = ask(ctl, h, "update_agent", update_agent_body("odr", "3.1.0"))
    assert status_of(ex) == (200, None), h.log()[-4000:]
    # "-i 0tessel" made the type word: the collector service of "tessel".
    assert ex.path == "/zocollect/tessel/agent/updater"
    [get] = ctl.downloads.records
    # The channel of odr is gxl; the request names the built-in controller.
    assert get["path"] == update_path("gxl", "odr", "3.1.0")
    assert get["host"].split(":")[0] == builtin_controller_host()
    assert "updater-host" in get["tls_subject"]
    updated = h.bin / "zo-odr.updated"
    assert updated.read_bytes() == NEW
    assert stat.S_IMODE(updated.stat().st_mode) == 0o755
    assert h.files(h.bin).count(".zo-odr.updated.tmp") == 0

    # The .updated file now answers the version check: nothing is fetched.
    ex = ask(ctl, h, "update_agent", update_agent_body("odr", "3.1.0"))
    assert status_of(ex) == (200, None)
    assert len(ctl.downloads.records) == 1
    assert "ORQ00009T [is_component_present] Component odr version '3.1.0' is already installed ('3.1.0')" \
        in h.log()


# The update area redirects the download (a mirror); the updater's controller
# is the built-in one, so its sessions follow redirects, but only within the
# scheme: never from the verified connection to plain text.
REDIRECTS = [
    ("to https, the same scheme", "https", True),
    ("to http, another scheme", "http", False),
]


@pytest.mark.parametrize("label,scheme,lands", REDIRECTS, ids=[r[0] for r in REDIRECTS])
def test_a_redirect_of_the_update_area_is_followed_within_its_scheme(ctl, host, pki, builtin_host_on_loopback,
                                                                     label, scheme, lands):
    tls = pki.server_context(require_client_cert=False) if scheme == "https" else None
    with HttpPeer(tls=tls) as mirror:
        mirror.script({"match": "/mirror/", "body_b64": B64})
        ctl.downloads.script({"match": "/updates/", "status": 302, "body": "moved to the mirror",
                              "headers": [["Location", mirror.url("/mirror/zo-odr-3.1.0")]]})
        h = host()
        install_programs(h.root, {"zo-odr": "3.0.0"})
        h.start(ctl.port, builtin=True)
        ex = ask(ctl, h, "update_agent", update_agent_body("odr", "3.1.0"))
        log = h.log()
        assert [r["path"] for r in ctl.downloads.records] == [update_path("gxl", "odr", "3.1.0")]
        assert "zo-odr.updated.tmp" not in h.files(h.bin)
        if lands:
            assert status_of(ex) == (200, None), log[-4000:]
            assert [r["path"] for r in mirror.records] == ["/mirror/zo-odr-3.1.0"]
            assert (h.bin / "zo-odr.updated").read_bytes() == NEW
            return
        assert status_of(ex) == (500, "ORQ00000 Unable to download %s" % update_path("gxl", "odr", "3.1.0"))
        assert mirror.records == []
        assert not (h.bin / "zo-odr.updated").exists()
        assert ("KIV00360E [kiv_socket_send_request] Redirect response 302 refused: its Location is "
                "http on an https session") in log


# A redirect's body is never waited for: an update area whose 302 never ends
# its body (or announces a length it will never send) sends the updater on to
# the mirror at once, and the updater goes on checking in. Where the body was
# read, the download held the updater for its whole 45-minute time-out.
ENDLESS = [
    ("chunked", {"chunked": True}),
    ("a terabyte announced", {"content_length": 10 ** 12}),
]


@pytest.mark.parametrize("label,body", ENDLESS, ids=[r[0] for r in ENDLESS])
def test_a_redirect_with_an_endless_body_is_followed_at_once(ctl, host, pki, builtin_host_on_loopback, label,
                                                             body):
    with HttpPeer(tls=pki.server_context(require_client_cert=False)) as mirror:
        mirror.script({"match": "/mirror/", "body_b64": B64})
        ctl.downloads.script(dict(body, match="/updates/", status=302, endless=True,
                                  headers=[["Location", mirror.url("/mirror/zo-odr-3.1.0")]]))
        h = host()
        install_programs(h.root, {"zo-odr": "3.0.0"})
        h.start(ctl.port, builtin=True)
        ex = ask(ctl, h, "update_agent", update_agent_body("odr", "3.1.0"))
        assert status_of(ex) == (200, None), h.log()[-4000:]
        assert [r["path"] for r in mirror.records] == ["/mirror/zo-odr-3.1.0"]
        assert (h.bin / "zo-odr.updated").read_bytes() == NEW
        # The updater left the redirect as soon as its headers were in: the
        # update area wrote no more than loopback buffers hold.
        sent = ctl.downloads.wait_written()
        assert sent is not None and sent <= 64 << 20, sent
        # Its next check-in.
        ctl.wait_for_packet("message", after=ex.seq)


# Each row: what the update area answers, and whether the download must fail.
# A failed download leaves the earlier .updated program untouched and no
# temporary file.
FAILURES = [
    ("404", {"status": 404, "body": "no such version"}),
    ("500", {"status": 500, "body": "broken"}),
    ("cut short of its Content-Length", {"body_b64": None, "close_after": 1000}),
    ("chunked and cut", {"body_b64": None, "chunked": True, "chunks": [50], "close_after": 1000}),
    ("no length, cut by a close", {"body_b64": None, "no_length": True, "close_after": 1000}),
]


def test_a_failed_download_never_replaces_the_program(ctl, host):
    h = host()
    old = program_script("3.0.5")
    install_programs(h.root, {"zo-odr": "3.0.0", "zo-odr.updated": old})
    h.start(ctl.port)
    for label, reply in FAILURES:
        reply = dict(reply, match="/updates/")
        if "body_b64" in reply:
            reply["body_b64"] = B64
        ctl.downloads.script(reply)
        ex = ask(ctl, h, "update_agent", update_agent_body("odr", "3.1.0"))
        status, reason = status_of(ex)
        assert status == 500, label
        assert reason == "ORQ00000 Unable to download %s" % update_path("gxl", "odr", "3.1.0"), label
        assert (h.bin / "zo-odr.updated").read_bytes() == old, label
        assert ".zo-odr.updated.tmp" not in h.files(h.bin), label
        assert [i.details for i in ex.health.item][-1] == reason
    assert len(ctl.downloads.records) == len(FAILURES)


def test_a_stall_that_resumes_and_an_escaped_version(ctl, host):
    h = host()
    install_programs(h.root, {"zo-odr": "3.0.0"})
    # Three pieces with a pause of 1.5 s between them: the download waits.
    ctl.downloads.script({"match": "/updates/", "body_b64": B64,
                          "chunks": [3000], "chunk_delay_ms": 1500})
    h.start(ctl.port)
    ex = ask(ctl, h, "update_agent", update_agent_body("odr", "3.1.0 rc/1?x"))
    assert status_of(ex) == (200, None), h.log()[-4000:]
    # The version text stays one element of the URL path.
    assert ctl.downloads.records[0]["path"] == update_path("gxl", "odr", "3.1.0%20rc%2F1%3Fx")
    assert (h.bin / "zo-odr.updated").read_bytes() == NEW


def test_killed_in_the_middle_a_tmp_stays_and_the_next_download_works(ctl, host):
    h = host()
    install_programs(h.root, {"zo-odr": "3.0.0"})
    # The first transfer sends 1000 bytes, then pauses far longer than the test.
    ctl.downloads.script({"match": "/updates/", "body_b64": B64, "chunks": [1000], "chunk_delay_ms": 600000})
    h.start(ctl.port)
    ctl.script(Request("update_agent", update_agent_body("odr", "3.1.0")))
    tmp = h.bin / ".zo-odr.updated.tmp"
    wait_for_partial(tmp, h)
    h.kill()
    # What was cut is left as it was, and never where the master would take it.
    assert 0 < tmp.stat().st_size < len(NEW)
    assert not (h.bin / "zo-odr.updated").exists()

    ctl.downloads.clear()
    ctl.downloads.script({"match": "/updates/", "body_b64": B64})
    ctl.clear_script()
    h.start(ctl.port)
    ex = ask(ctl, h, "update_agent", update_agent_body("odr", "3.1.0"))
    assert status_of(ex) == (200, None), h.log()[-4000:]
    assert (h.bin / "zo-odr.updated").read_bytes() == NEW
    assert not tmp.exists()


def test_no_program_from_a_controller_that_is_not_verified(ctl, host):
    h = host()
    install_programs(h.root, {"zo-odr": "3.0.0"})
    ctl.downloads.script({"match": "/updates/", "body_b64": B64})
    h.start(ctl.port, "--no-https-verify-server")
    ex = ask(ctl, h, "update_agent", update_agent_body("odr", "3.1.0"))
    path = update_path("gxl", "odr", "3.1.0")
    assert status_of(ex) == (500, "ORQ00000 Unable to download %s" % path)
    assert ("ORQ00033 Refusing to download %s: no digest and the controller connection is not "
            "verified TLS" % path) in [i.details for i in ex.health.item]
    assert ex.health.status == 2
    assert ctl.downloads.records == []
    assert not (h.bin / "zo-odr.updated").exists()


def test_unknown_and_unsafe_names_then_the_controller_ends_it(ctl, host):
    h = host()
    h.start(ctl.port)
    ex = ask(ctl, h, "update_agent", update_agent_body("zocollect", "1.0"))
    assert status_of(ex) == (500, "ORQ00003 Unable to find client zocollect version 1.0 URL")
    ex = ask(ctl, h, "update_agent", update_agent_body("../../x", "1.0"))
    assert status_of(ex) == (500, "ORQ00030 Unsafe client name '../../x'")
    assert ctl.downloads.records == []
    ctl.script(Shutdown())
    assert h.proc.wait(60) == 0


def test_names_with_a_nul_byte_are_refused_whole(ctl, host):
    # The text before the NUL names a program each time.
    h = host()
    install_programs(h.root, {"zo-odr": "3.0.0"})
    ctl.downloads.script({"match": "/updates/", "body_b64": B64})
    h.start(ctl.port)
    for name in ("master\0x", "odr\0", "odr\0/../../x"):
        ex = ask(ctl, h, "update_agent", update_agent_body(name, "3.1.0"))
        assert status_of(ex) == (500, "ORQ00030 Unsafe client name '%s'" % name.replace("\0", "?")), repr(name)
    assert ctl.downloads.records == []
    assert [f for f in h.files(h.bin) if "updated" in f] == []


# ---------------------------------------------------------------------------
# Files of the updater's own: never written through a link

LINKS = [("symbolic", os.symlink), ("hard", os.link)]


def test_a_linked_log_file_is_refused_and_the_updater_goes_on(ctl, host, tmp_path):
    for how, make in LINKS:
        outside = tmp_path / ("outside-" + how)
        outside.write_bytes(b"not the updater's\n")
        h = host(how)
        make(outside, h.log_path)
        h.start(ctl.port)
        ex = ask(ctl, h, "update_agent", update_agent_body("zocollect", "1.0"))
        assert status_of(ex) == (500, "ORQ00003 Unable to find client zocollect version 1.0 URL"), how
        assert outside.read_bytes() == b"not the updater's\n", how
        err = h.err_path.read_text(errors="replace")
        refused = [line for line in err.splitlines() if "KIV00901E [kiv_log_configure] Refusing to log to" in line]
        assert len(refused) == 1 and "updater.log: it is a link" in refused[0], (how, err)
        h.kill()


def test_a_linked_pid_file_ends_the_daemon_start(ctl, host, tmp_path):
    for how, make in LINKS:
        outside = tmp_path / ("outside-" + how)
        outside.write_bytes(b"not the updater's\n")
        h = host(how)
        pid_file = h.root / "run" / "zo-updater.pid"
        pid_file.parent.mkdir()
        make(outside, pid_file)
        h.start(ctl.port, "-d")
        assert h.proc.wait(60) == 1, how
        assert outside.read_bytes() == b"not the updater's\n", how
        assert ("JOV00245E [jov_system_daemonize] Refusing pid file %s" % pid_file
                in h.err_path.read_text(errors="replace")), how


def test_without_proc_the_new_program_is_still_made_executable(ctl, host):
    # Without /proc the C library cannot change a path's mode without
    # following a link; the mode is set on the file the download wrote.
    h = host()
    install_programs(h.root, {"zo-odr": "3.0.0"})
    ctl.downloads.script({"match": "/updates/", "body_b64": B64})
    no_proc = ["unshare", "--mount", "--propagation", "private", "--",
               "sh", "-c", 'umount -l /proc && exec "$@"', "sh"]
    h.start(ctl.port, prefix=no_proc)
    ex = ask(ctl, h, "update_agent", update_agent_body("odr", "3.1.0"))
    assert status_of(ex) == (200, None), h.log()[-4000:]
    updated = h.bin / "zo-odr.updated"
    assert updated.read_bytes() == NEW
    assert stat.S_IMODE(updated.stat().st_mode) == 0o755


def ignore_hangups():
    """As nohup starts a program: SIGHUP ignored."""
    signal.signal(signal.SIGHUP, signal.SIG_IGN)


def test_an_updater_started_with_hangups_ignored_survives_one_and_stops_on_sigterm(ctl, host):
    h = host()
    h.start(ctl.port, preexec=ignore_hangups)
    wait_until(lambda: ctl.records(), 60, "the updater's first exchange")
    after = ctl.records()[-1].seq
    h.proc.send_signal(signal.SIGHUP)
    # It goes on checking in (once a second) after the hang-up.
    wait_until(lambda: len([e for e in ctl.records() if e.seq > after]) >= 2 or h.proc.poll() is not None,
               60, "two exchanges after the hang-up")
    assert h.proc.poll() is None, h.log()[-3000:]
    h.proc.send_signal(signal.SIGTERM)
    assert h.proc.wait(60) == 0
