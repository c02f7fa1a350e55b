"""Downloads of the agent's programs under faults, end to end: zo-updater
asked for "update_agent" by the test controller (HTTPS, test PKI), whose
update area sends the program slowly in small pieces, while the updater is
killed at a random point of the transfer; and downloads that arrive wrong.

Stories: whenever the updater dies, <base>/bin/zo-<name>.updated is either
the earlier program or the whole new one, never a part or a mix, and the next
ask brings the new one whole; a body that is cut, stalled and then cut, or
longer than it said never puts a wrong byte in place.

KIV_FAULT_TRIALS (divided by 20, at least 5) sets the killed downloads."""

import base64
import os
import random
import time

import pytest

from controller import Request
from updater_e2e import (ask, ctl, host, install_programs, pki,  # noqa: F401 (fixtures)
                         program_script, status_of, update_agent_body)

TRIALS = max(5, int(os.environ.get("KIV_FAULT_TRIALS", "200")) // 20)


def program(version):
    # About 20 KB, so that a transfer in 500-byte pieces lasts a while.
    return program_script(version) + b"# " + version.encode() * (20000 // len(version)) + b"\n"


def b64(data):
    return base64.b64encode(data).decode()


def odr_files(h):
    return [f for f in h.files(h.bin) if f.lstrip(".").startswith("zo-odr")]


def test_an_updater_killed_anywhere_in_a_download_leaves_the_old_program_or_the_whole_new_one(ctl, host):
    h = host()
    old = program("3.0.5")
    install_programs(h.root, {"zo-odr": "3.0.0", "zo-odr.updated": old})
    rng = random.Random(os.environ.get("KIV_FAULT_SEED", "22"))
    waiting = old
    replaced = 0
    for trial in range(TRIALS):
        version = "3.1.%d" % trial
        new = program(version)
        ctl.clear_script()
        ctl.downloads.clear()
        # 40 pieces 5 ms apart: about 200 ms of transfer.
        ctl.downloads.script({"match": "/updates/", "body_b64": b64(new), "chunks": [500],
                              "chunk_delay_ms": 5})
        h.start(ctl.port)
        ctl.script(Request("update_agent", update_agent_body("odr", version)))
        # The kill lands anywhere from the updater's start to past the end of
        # the transfer.
        end = time.monotonic() + 30
        while not ctl.downloads.records:
            assert time.monotonic() < end, "no download; log:\n" + h.log()[-4000:]
            time.sleep(0.002)
        time.sleep(rng.uniform(0, 0.3))
        h.kill()

        now = (h.bin / "zo-odr.updated").read_bytes()
        assert now in (waiting, new), "trial %d: %d bytes of neither program" % (trial, len(now))
        replaced += now != waiting
        waiting = now
        assert set(odr_files(h)) <= {"zo-odr", "zo-odr.updated", ".zo-odr.updated.tmp"}, odr_files(h)

    # The next ask brings the last version whole.
    ctl.clear_script()
    ctl.downloads.clear()
    ctl.downloads.script({"match": "/updates/", "body_b64": b64(new)})
    h.start(ctl.port)
    ex = ask(ctl, h, "update_agent", update_agent_body("odr", version))
    assert status_of(ex) == (200, None), h.log()[-4000:]
    assert (h.bin / "zo-odr.updated").read_bytes() == new
    assert odr_files(h) == ["zo-odr", "zo-odr.updated"]
    print("\nkilled downloads: %d trials, %d left the new program whole, the others the earlier one"
          % (TRIALS, replaced))


# Each row: how the update area's reply goes wrong. None of them may replace
# the waiting program, and the updater answers the next ask.
WRONG = [
    ("stalled, then cut", {"chunks": [3000], "chunk_delay_ms": 1500, "close_after": 7000}),
    ("longer than its Content-Length", {"extra": True}),
]


@pytest.mark.parametrize("label, how", WRONG, ids=[w[0] for w in WRONG])
def test_a_download_that_arrives_wrong_never_replaces_the_waiting_program(ctl, host, label, how):
    h = host()
    old = program("3.0.5")
    new = program("3.1.0")
    install_programs(h.root, {"zo-odr": "3.0.0", "zo-odr.updated": old})
    reply = {"match": "/updates/", "body_b64": b64(new)}
    if how.get("extra"):
        # The length of the program, then more bytes on the same connection.
        reply.update({"body_b64": b64(new + b"exit 1\n" * 100), "content_length": len(new)})
    else:
        reply.update(how)
    ctl.downloads.script(reply)
    h.start(ctl.port)
    ex = ask(ctl, h, "update_agent", update_agent_body("odr", "3.1.0"))
    status, _ = status_of(ex)
    got = (h.bin / "zo-odr.updated").read_bytes()
    if how.get("extra") and status == 200:
        # Bytes past the announced length are not the program's.
        assert got == new
    else:
        assert status == 500, label
        assert got == old, label
    assert ".zo-odr.updated.tmp" not in h.files(h.bin)
