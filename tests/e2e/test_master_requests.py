"""The controller driving the process master, end to end: zo-master in a
scratch base directory against the test controller, with stand-in component
programs (zo-alpha, zo-beta, zo-gamma, zo-updater: one shell script that
reports its arguments and signals).

The first story is a table: one master, one row per request in order, each
with its input, the reply expected and the effect (instances started and
stopped, files written). The others: a program updated and rolled back; the
master updated by request and rolled back; instances tracked by their index
when a start failed in between; a master that yields to a higher-priority
product and takes over again; a restart with the controller offline; the
"deprovision" message; clients named like the agent's own programs (sent or
stored) and names with a NUL byte, which never start anything."""

import os
import shutil
import signal
import time

import pytest

import kivpacket as kp
import sinks
from controller import Message, Request, Shutdown
from master_e2e import (ctl, inst, start_master,  # noqa: F401 (fixtures)
                        VERSION, ZO_MASTER_NEXT, Install, Master, alive,
                        checkins, children, cls, cmdline, executable_info, health_details, master_config,
                        next_version, no_problems, wait_until)
from kiv_config_e2e import read_entry, write_entry

SECRET = "s3cr3t-9f4e"


def ask(ctl, name, body=None, timeout=60):
    """Sends a request at the next check-in; gives the exchange of its response."""
    after = ctl.records()[-1].seq if ctl.records() else 0
    ctl.script(Request(name, body))
    return ctl.wait_for_packet("response", name, timeout=timeout, after=after)


def status(ex):
    r = ex.packet.header.response
    if r.status == 1000:
        return (1000, r.protocol_error_code, r.protocol_error_details)
    return r.status


def reason(ex):
    return ex.body_message().reason


# ---------------------------------------------------------------------------
# The requests, one row each

def one(**fields):
    return fields


def body_of(type_name, **fields):
    return cls(type_name)(**fields)


def incomplete_config():
    """A client_config without its required instance_count."""
    c = cls("master_proto.client_config")(name="alpha")
    return b"\x0a" + bytes([len(c.SerializePartialToString())]) + c.SerializePartialToString()


def run_rows(inst, ctl, master, rows):
    for no, row in enumerate(rows, 1):
        if row.get("before"):
            row["before"]()
        before = {n: inst.running(n) for n in ("alpha", "beta", "gamma", "updater")}
        ex = ask(ctl, row["name"], row.get("body"))
        try:
            assert status(ex) == row["status"]
            if "reason" in row:
                got = reason(ex)
                assert got == row["reason"] if isinstance(row["reason"], str) else row["reason"](got)
            if "missing" in row:
                assert list(ex.body_message().missing_components) == row["missing"]
            if "reply" in row:
                row["reply"](ex)
            if row.get("no_body"):
                assert ex.packet.body == b""
            if "effect" in row:
                row["effect"](before)
        except (AssertionError, pytest.fail.Exception) as e:
            raise AssertionError("row %d (%s): %s" % (no, row["name"], e)) from e


def test_each_request_gets_its_reply_and_has_its_effect(inst, ctl, start_master, tmp_path):
    sinks.register(SECRET, "an executed command's argument")
    for name in ("alpha", "beta", "gamma", "updater"):
        inst.program(name)
    inst.set_version("gamma", "1.0.0")
    workdir = tmp_path / "work"
    workdir.mkdir()
    # At debug level: not even the debug records may show a command line.
    master = start_master(level="d")

    def stored_version(v):
        def check(_before):
            assert inst.stored_config().config_version == v
        return check

    def runs(expect, also=None):
        """Exactly these instances run afterwards (name -> indexes)."""
        def check(before):
            for name in ("alpha", "beta", "gamma"):
                inst.wait_running(name, expect.get(name, []), timeout=60)
            if also:
                also(before)
        return check

    def restarted(name, index):
        def check(before):
            now = inst.wait_running(name, [int(i) for i in before[name]], timeout=60)
            assert now[str(index)] != before[name][str(index)]
            sig = [e for e in inst.events(name, "signal") if e.pid == before[name][str(index)]]
            assert [e.signal for e in sig] == ["INT"]
        return check

    def untouched(*names):
        def check(before):
            for n in names:
                assert inst.running(n) == before[n], n
        return check

    def both(*checks):
        def check(before):
            for c in checks:
                c(before)
        return check

    def execute_reply(code, out, err):
        def check(ex):
            body = ex.body_message()
            assert (body.exit_code, body.standard_output, body.standard_error) == (code, out, err)
        return check

    def bounded(ex):
        body = ex.body_message()
        assert body.exit_code == 0
        # 3 MiB written; what comes back is capped well below that.
        assert 64 * 1024 <= len(body.standard_output) <= 1024 * 1024 + 256
        assert body.standard_output.startswith("x" * 1000)

    def updater_started(before):
        wait_until(lambda: inst.running("updater"), 60, "the updater running")
        e = inst.starts("updater")[-1]
        assert e.args == ["-s", "-i", "0tessel"] + master.argv[1:]

    def updater_ends():
        pid = inst.running("updater")["0tessel"]
        inst.signal(pid, signal.SIGTERM)
        wait_until(lambda: not alive(pid), 60, "the updater gone")
        time.sleep(2)
        assert inst.running("updater") == {} and len(inst.starts("updater")) == 1

    cfg1 = master_config(("alpha", 2), version="v1")
    cfg2 = master_config(("alpha", 1), ("beta", 1), version="v2")
    rows = [
        one(name="master_config", body=cfg1, status=200, no_body=True,
            effect=both(runs({"alpha": [0, 1]}), stored_version("v1"))),
        # alpha1 is stopped (SIGINT), beta0 started.
        one(name="master_config", body=cfg2, status=200,
            effect=both(runs({"alpha": [0], "beta": [0]}), stored_version("v2"))),
        # gamma is installed at 1.0.0 and 2.0 is asked: nothing changes.
        one(name="master_config",
            body=master_config(("alpha", 2), ("beta", 1), ("gamma", 1, executable_info("gamma", "2.0")),
                               version="v3"),
            status=500, missing=["gamma"],
            reason="Unable to apply config, the following components are not installed or have "
                   "a problem: gamma",
            effect=both(runs({"alpha": [0], "beta": [0]}), stored_version("v2"))),
        # 1.0.0 is enough for 0.9; then gamma is no longer configured and stops.
        one(name="master_config",
            body=master_config(("alpha", 1), ("beta", 1), ("gamma", 1, executable_info("gamma", "0.9")),
                               version="v3"),
            status=200, effect=both(runs({"alpha": [0], "beta": [0], "gamma": [0]}), stored_version("v3"))),
        one(name="master_config", body=cfg2, status=200,
            effect=both(runs({"alpha": [0], "beta": [0]}), stored_version("v2"),
                        lambda before: _assert([e.signal for e in inst.events("gamma", "signal")] == ["INT"]))),
        # A name that cannot be a file name is refused before anything moves.
        one(name="master_config", body=master_config(("../../../bin/sh", 1), version="v4"),
            status=500, missing=["../../../bin/sh"],
            effect=both(runs({"alpha": [0], "beta": [0]}), stored_version("v2"))),
        one(name="master_config",
            body=master_config(("gamma", 1, executable_info("../../gamma", "0.9")), version="v5"),
            status=500, missing=["../../gamma"],
            effect=both(runs({"alpha": [0], "beta": [0]}), stored_version("v2"))),
        one(name="master_config", body=incomplete_config(),
            status=(1000, 400, "failed to parse request parameters"),
            effect=both(runs({"alpha": [0], "beta": [0]}), stored_version("v2"))),
        one(name="restart", body=body_of("master_proto.restart_client_input", name="alpha0"),
            status=200, no_body=True, effect=both(restarted("alpha", 0), untouched("beta"))),
        one(name="restart", body=body_of("master_proto.restart_client_input", name="nosuch0"),
            status=500, reason="Unable to restart instance", effect=untouched("alpha", "beta")),
        one(name="restart_clients_of_type",
            body=body_of("master_proto.restart_clients_of_type_input", name="alp"),
            status=200, no_body=True, effect=both(restarted("alpha", 0), untouched("beta"))),
        one(name="restart_clients_of_type",
            body=body_of("master_proto.restart_clients_of_type_input", name="zzz"),
            status=200, effect=untouched("alpha", "beta")),
        one(name="restart_all", status=200, no_body=True,
            effect=both(restarted("alpha", 0), restarted("beta", 0))),
        one(name="start_updater", status=200, no_body=True, effect=updater_started),
        # One updater at a time.
        one(name="start_updater", status=200,
            effect=lambda before: (time.sleep(1), untouched("updater")(before),
                                   _assert(len(inst.starts("updater")) == 1))),
        # An updater that ends is not restarted; the next request starts one.
        one(name="start_updater", before=updater_ends, status=200,
            effect=lambda before: (updater_started(before),
                                   _assert(len(inst.starts("updater")) == 2))),
        # Nothing waits to be installed: refused, and nothing was stopped.
        one(name="master_update", status=500,
            reason=lambda r: r.startswith("Master update failed"),
            effect=untouched("alpha", "beta", "updater")),
        one(name="execute",
            body=body_of("master_proto.execute_input",
                         command_line="/bin/sh -c 'echo out; echo err >/dev/stderr; exit 3' " + SECRET),
            status=200, reply=execute_reply(3, "out\n", "err\n")),
        one(name="execute",
            body=body_of("master_proto.execute_input", command_line="/bin/sh -c 'pwd; cat'",
                         current_directory=str(workdir), standard_input="fed in\n"),
            status=200, reply=execute_reply(0, str(workdir) + "\nfed in\n", "")),
        one(name="execute",
            body=body_of("master_proto.execute_input",
                         command_line="/bin/sh -c 'head -c 3145728 /dev/zero | tr \"\\\\0\" x'"),
            status=200, reply=bounded),
        one(name="rollback", body=body_of("master_proto.rollback_input", name="../alpha"),
            status=500, effect=untouched("alpha", "beta")),
        one(name="frobnicate", status=(1000, 404, "unknown unix master request name")),
        # Reprovisioning gets a reply of its own. The master is disabled and
        # forgets its configuration first; with no provisioning service here the
        # new pair cannot be had, so the answer is 500.
        one(name="reprovision", body=body_of("master_proto.reprovision_input", api_key=SECRET),
            status=500, reason=lambda r: r == "Unable to do reprovisioning",
            effect=runs({}, also=lambda _b: _assert(inst.stored_config() is None))),
    ]
    run_rows(inst, ctl, master, rows)

    # Neither the command lines nor the key were logged, here or at the controller.
    assert SECRET not in master.stderr()
    assert not [r for r in ctl.log_records() if SECRET in str(r)]
    assert any("Unable to restart instance nosuch0, instance not found" in d
               for d in health_details(ctl))
    no_problems(ctl)


def _assert(cond):
    assert cond


# ---------------------------------------------------------------------------
# Program files

def test_a_program_update_is_used_at_its_next_start_and_rolled_back_twice(inst, ctl, start_master):
    inst.program("alpha", stamp="installed")
    inst.program("alpha", stamp="v1", suffix=".updated")
    inst.store_config(master_config(("alpha", 2)))
    start_master()
    run = inst.wait_running("alpha", [0, 1])
    assert {e.stamp for e in inst.starts("alpha")} == {"v1"}        # moved into place at start
    assert not os.path.exists(inst.path("zo-alpha.updated"))
    assert not os.path.exists(inst.path("zo-alpha.previous"))

    # The updater drops v2; the next start of any instance takes it.
    inst.program("alpha", stamp="v2", suffix=".updated")
    inst.signal(run["1"], signal.SIGKILL)
    wait_until(lambda: inst.starts("alpha")[-1].stamp == "v2" and len(inst.running("alpha")) == 2,
               60, "alpha1 back on v2")
    assert inst.starts("alpha")[-1].file == "zo-alpha.current"

    def stamps_after(n):
        return [e.stamp for e in inst.starts("alpha")[n:]]

    n = len(inst.starts("alpha"))
    ex = ask(ctl, "rollback", body_of("master_proto.rollback_input", name="alpha"))
    assert status(ex) == 200
    inst.wait_running("alpha", [0, 1])
    assert stamps_after(n) == ["v1", "v1"]           # .previous became .current
    assert not os.path.exists(inst.path("zo-alpha.previous"))

    n = len(inst.starts("alpha"))
    ex = ask(ctl, "rollback", body_of("master_proto.rollback_input", name="alpha"))
    assert status(ex) == 200
    inst.wait_running("alpha", [0, 1])
    assert stamps_after(n) == ["installed", "installed"]     # no .previous: the installed file
    assert not os.path.exists(inst.path("zo-alpha.current"))

    # Nothing left to go back to.
    os.unlink(inst.path("zo-alpha"))
    ex = ask(ctl, "rollback", body_of("master_proto.rollback_input", name="alpha"))
    assert status(ex) == 500
    assert "zo-alpha" in reason(ex)
    no_problems(ctl)


def test_the_master_updated_by_request_then_rolled_back(inst, ctl, start_master):
    inst.program("alpha")
    inst.store_config(master_config(("alpha", 1), version="c1"))
    master = start_master()
    first = inst.wait_running("alpha", [0])
    hello = ctl.wait_for_packet("message", "kiv_hello", timeout=60)
    assert hello.body_message().app_version == VERSION

    shutil.copy(ZO_MASTER_NEXT, inst.path("zo-master.updated"))
    after = ctl.records()[-1].seq
    ctl.script(Request("master_update"))
    ex = ctl.wait_for_packet("response", "master_update", timeout=60, after=after)
    assert status(ex) == 200
    # The same process, now the new version from its .current file.
    assert master.running()
    assert cmdline(master.pid)[:2] == [inst.path("zo-master.current"), "--self-update"]
    hello = ctl.wait_for_packet("message", "kiv_hello", timeout=60, after=ex.seq)
    assert hello.body_message().app_version == next_version()
    assert [e.signal for e in inst.events("alpha", "signal") if e.pid == first["0"]] == ["INT"]
    inst.wait_running("alpha", [0])
    assert "--self-update" not in inst.starts("alpha")[-1].args

    # Rolled back: there was no .current before the update, so the installed
    # file runs again and the update is put aside, then removed.
    after = ctl.records()[-1].seq
    ctl.script(Request("rollback", body_of("master_proto.rollback_input", name="master")))
    hello = ctl.wait_for_packet("message", "kiv_hello", timeout=60, after=after)
    assert hello.body_message().app_version == VERSION
    assert master.running()
    assert cmdline(master.pid) == master.argv
    for gone in ("zo-master.current", "zo-master.failed", "zo-master.previous"):
        assert not os.path.exists(inst.path(gone)), gone
    inst.wait_running("alpha", [0])
    ctl.script(Shutdown())
    assert master.wait() == 0


def test_an_update_that_never_answers_is_rolled_back_at_the_next_start(inst, ctl, start_master):
    shutil.copy(inst.path("zo-master"), inst.path("zo-master.current"))
    master = start_master()
    ctl.wait_for_packet("message", "kiv_hello", timeout=60)
    assert cmdline(master.pid)[0] == inst.path("zo-master.current")
    # What the updater dropped in cannot even start as a master.
    with open(inst.path("zo-master.updated"), "w") as f:
        f.write("#!/bin/sh\nexit 1\n")
    os.chmod(inst.path("zo-master.updated"), 0o755)
    ctl.script(Request("master_update"))
    assert master.wait() == 1           # the broken version ran in the same process

    # Started again (as a service manager would): the previous version is
    # back in place and the broken one put aside.
    after = ctl.records()[-1].seq
    again = start_master()
    hello = ctl.wait_for_packet("message", "kiv_hello", timeout=60, after=after)
    assert hello.body_message().app_version == VERSION
    assert cmdline(again.pid)[0] == inst.path("zo-master.current")
    with open(inst.path("zo-master.current"), "rb") as f, open(inst.path("zo-master"), "rb") as g:
        assert f.read() == g.read()
    with open(inst.path("zo-master.failed")) as f:
        assert f.read().endswith("exit 1\n")
    assert not os.path.exists(inst.path("zo-master.unconfirmed"))
    # The image that rolled back replaced itself at once: its record went to
    # standard error only.
    assert "WEF00246" in again.stderr()
    ctl.script(Shutdown())
    assert again.wait() == 0


def test_a_master_update_whose_relaunch_fails_keeps_the_running_master_in_charge(
        inst, ctl, start_master):
    inst.program("alpha")
    inst.store_config(master_config(("alpha", 2), version="u1"))
    os.rename(inst.path("zo-master"), inst.path("zo-master.current"))
    master = start_master(program="zo-master.current")
    before = inst.wait_running("alpha", [0, 1])
    # The installed file cannot be run, and an update is waiting.
    shutil.copy(inst.path("zo-master.current"), inst.path("zo-master"))
    os.chmod(inst.path("zo-master"), 0o644)
    shutil.copy(ZO_MASTER_NEXT, inst.path("zo-master.updated"))

    ex = ask(ctl, "master_update")
    assert status(ex) == 500
    assert reason(ex) == "Master update failed: the master could not be relaunched"
    assert master.running()
    # Its instances were stopped for the relaunch and run again.
    after = inst.wait_running("alpha", [0, 1])
    assert set(after.values()).isdisjoint(before.values())
    assert os.path.exists(inst.path("zo-master.updated"))
    no_problems(ctl)


# ---------------------------------------------------------------------------
# The instance list

def test_instances_are_tracked_by_index_when_a_start_failed_in_between(inst, ctl, start_master):
    inst.program("alpha")
    inst.store_config(master_config(("alpha", 3), version="c1"))
    start_master()
    inst.wait_running("alpha", [0, 1, 2])
    saved = inst.path("zo-alpha.saved")
    os.rename(inst.path("zo-alpha"), saved)

    def put_back(_ex):
        os.rename(saved, inst.path("zo-alpha"))
        return None

    # In one cycle: alpha1 cannot start again (no program file), the same
    # configuration is applied, the file comes back, and it is applied again.
    wait_until(lambda: ctl.records(), 60, "a first exchange")
    after = ctl.records()[-1].seq
    ctl.script(Request("restart", body_of("master_proto.restart_client_input", name="alpha1")),
               Request("master_config", master_config(("alpha", 3), version="c2"),
                       on_response=put_back),
               Request("master_config", master_config(("alpha", 3), version="c3")))
    ctl.wait_for_packet("response", "master_config", timeout=60,
                        after=ctl.wait_for_packet("response", "master_config", timeout=60,
                                                  after=after).seq)
    # One instance of each index (Install.running refuses two with one index).
    running = inst.wait_running("alpha", [0, 1, 2], timeout=60)
    time.sleep(4)          # a few supervision steps later: still the same
    assert inst.running("alpha") == running
    assert inst.stored_config().config_version == "c3"
    no_problems(ctl)


def test_a_higher_priority_product_makes_the_master_yield_and_it_takes_over_again(
        tmp_path, ctl):
    # Installed by the pdl installer (a marker beside the program) into the
    # default base directory, registered as a role.
    root = "/var/pemra/lib/agent"
    inst = Install(tmp_path, root=root)
    open(inst.path("zo-pdl-agent"), "w").close()
    write_entry("role_instance_uuid", "aaaaaaaa-0000-4000-8000-000000000001\n", root)
    inst.program("alpha")
    inst.store_config(master_config(("alpha", 2), version="p1"))
    # Another product's base directory, gxl, which stands before pdl.
    gxl = "/var/pemra/lib/gxl-agent"
    os.makedirs(os.path.join(gxl, "etc"))
    seen = {}

    def note_running(ex):
        if ex.packet is not None and ex.packet.name in kp.CHECKIN_MESSAGES:
            seen[ex.seq] = set(children(master.pid))
        return None
    ctl.on_packet = note_running
    master = Master(inst, ctl.port, (), root_dir=False)
    try:
        run = inst.wait_running("alpha", [0, 1])
        ctl.wait_for_packet("message", "kiv_hello", timeout=60)

        # A registered gxl role makes this master yield.
        write_entry("role_instance_uuid", "bbbbbbbb-0000-4000-8000-000000000002\n", gxl)
        wait_until(lambda: not any(alive(p) for p in run.values()), 90,
                   "the instances stopped for the gxl role")
        assert [e.signal for e in inst.events("alpha", "signal")] == ["INT", "INT"]
        assert inst.stored_config() is not None            # kept for later
        seq = ctl.records()[-1].seq
        time.sleep(3)
        assert [e for e in ctl.records() if e.seq > seq] == []   # no controller passes

        # The gxl role goes: the stored configuration runs again before the
        # master reports its configuration version.
        os.unlink(os.path.join(gxl, "etc", "role_instance_uuid"))
        os.unlink(os.path.join(gxl, "etc", "role_instance_uuid.sha1"))
        back = wait_until(lambda: checkins(ctl, seq), 90, "the master back at the controller")[0]
        assert back.body_message().app_config_version == b"p1"
        # Its instances ran when it reported that version.
        again = inst.wait_running("alpha", [0, 1])
        assert seen[back.seq] == set(again.values())
        assert set(again.values()).isdisjoint(run.values())
        ctl.script(Shutdown())
        assert master.wait() == 0
    finally:
        master.stop()
        shutil.rmtree(gxl, ignore_errors=True)
        shutil.rmtree(root, ignore_errors=True)
    no_problems(ctl)


def test_a_restart_with_the_controller_offline_brings_the_instances_back(inst, ctl, start_master):
    inst.program("alpha")
    inst.program("beta")
    master = start_master()
    ex = ask(ctl, "master_config", master_config(("alpha", 2), ("beta", 1), version="r1"))
    assert status(ex) == 200
    inst.wait_running("alpha", [0, 1])
    ctl.script(Shutdown())
    assert master.wait() == 0
    assert inst.running("alpha") == {} and inst.running("beta") == {}

    # Nobody listens on the controller's port now.
    port = ctl.port
    ctl.stop()
    again = Master(inst, port)
    inst.wait_running("alpha", [0, 1])
    inst.wait_running("beta", [0])
    try:
        assert again.running()
        assert inst.stored_config().config_version == "r1"
        assert "--self-update" not in again.argv
    finally:
        again.stop()


def test_a_directory_on_the_name_of_master_confs_digest_loses_no_configuration(inst, ctl, start_master):
    # Something made a directory of master.conf.sha1: the store moves it aside,
    # whole, and the configuration asked for is stored and runs at the next
    # start (the entry used to be deleted with it, and the next start ran
    # nothing).
    inst.program("alpha")
    inst.program("beta")
    inst.store_config(master_config(("alpha", 1), version="d1"))
    master = start_master()
    inst.wait_running("alpha", [0])
    etc = os.path.join(inst.root, "etc")
    os.unlink(os.path.join(etc, "master.conf.sha1"))
    os.makedirs(os.path.join(etc, "master.conf.sha1", "inside"))

    wanted = master_config(("alpha", 1), ("beta", 1), version="d2")
    ex = ask(ctl, "master_config", wanted)
    assert status(ex) == 200
    inst.wait_running("beta", [0])
    assert inst.stored_config() == wanted
    aside = [f for f in os.listdir(etc) if f.startswith("master.conf.sha1.")]
    assert len(aside) == 1 and os.listdir(os.path.join(etc, aside[0])) == ["inside"], os.listdir(etc)

    ctl.script(Shutdown())
    assert master.wait() == 0
    seen = ctl.records()[-1].seq
    start_master(name="next")
    inst.wait_running("alpha", [0])
    inst.wait_running("beta", [0])
    first = wait_until(lambda: checkins(ctl, seen), 60, "a check-in of the next master")[0]
    assert first.body_message().app_config_version == b"d2"


def test_deprovision_stops_everything_removes_the_credentials_and_ends_the_master(
        inst, ctl, start_master):
    inst.program("alpha")
    for f in ("host_crt.pem", "host_key.pem"):
        with open(os.path.join(inst.share, "etc", f), "w") as out:
            out.write("stand-in credential\n")
    inst.store_config(master_config(("alpha", 2), version="d1"))
    master = start_master()
    run = inst.wait_running("alpha", [0, 1])
    # A key stored meanwhile (one found at start goes at once: the host has
    # its credentials).
    write_entry("agent_api_key", "key-123\n", inst.share)
    ctl.script(Message("deprovision"))
    assert master.wait(60) == 0
    assert not any(alive(p) for p in run.values())
    assert [e.signal for e in inst.events("alpha", "signal")] == ["INT", "INT"]
    assert inst.stored_config() is None
    for f in ("host_crt.pem", "host_key.pem"):
        assert not os.path.exists(os.path.join(inst.share, "etc", f))
    assert read_entry("agent_api_key", inst.share) is None
    no_problems(ctl)


# ---------------------------------------------------------------------------
# Names the controller sends

def other_masters(inst, master):
    """Pids of the processes that run a zo-master file of the installation
    with other arguments than the master's: copies started as instances. (A
    child that the master forked for a command of its own shows the master's
    arguments until it runs that command.)"""
    own = cmdline(master.pid)
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit() and int(entry) != master.pid:
            try:
                args = cmdline(int(entry))
            except ProcessLookupError:      # gone while it was read
                continue
            if args and args[0].startswith(inst.path("zo-master")) and args != own and alive(int(entry)):
                found.append(args)
    return found


def only_one_master(inst, master, seconds=3.0):
    """For a few seconds, the master is the only one under the base directory
    (stops at the first copy seen)."""
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        assert master.running()
        assert other_masters(inst, master) == []
        time.sleep(0.05)


def test_a_client_named_like_one_of_the_agents_own_programs_is_refused(inst, ctl, start_master):
    inst.program("alpha")
    master = start_master()
    ex = ask(ctl, "master_config", master_config(("alpha", 1), version="o1"))
    assert status(ex) == 200
    running = inst.wait_running("alpha", [0])
    # Each a program the master runs itself (the master, its updater) in any mode.
    for name in ("master", "master-remote", "updater", "updater-remote"):
        ex = ask(ctl, "master_config", master_config(("alpha", 1), (name, 1), version="o2"))
        assert status(ex) == 500, name
        assert list(ex.body_message().missing_components) == [name]
        assert inst.stored_config().config_version == "o1"
        only_one_master(inst, master, 1.0)
    assert inst.running("alpha") == running
    assert "WEF00265 Invalid program name 'master': a program of the agent itself" in health_details(ctl)
    only_one_master(inst, master)


def test_a_stored_configuration_naming_the_master_runs_without_it(inst, ctl, start_master):
    # Stored by an older version, which took it.
    inst.program("alpha")
    inst.store_config(master_config(("master", 1), ("alpha", 2), version="s1"))
    master = start_master()
    inst.wait_running("alpha", [0, 1])
    only_one_master(inst, master)
    hello = ctl.wait_for_packet("message", "kiv_hello")
    assert hello.body_message().app_config_version == b"s1"
    warnings = [line for line in master.stderr().splitlines() if "WEF00266" in line]
    assert len(warnings) == 1 and warnings[0].endswith("loaded without them: master"), warnings


def test_names_with_a_nul_byte_are_refused_whole(inst, ctl, start_master):
    for name in ("alpha", "beta"):
        inst.program(name)
    master = start_master()
    ex = ask(ctl, "master_config", master_config(("alpha", 1), ("beta", 1), version="n1"))
    assert status(ex) == 200
    before = {n: inst.wait_running(n, [0]) for n in ("alpha", "beta")}
    # Each row: a request whose name is good up to its NUL byte, the reply.
    rows = [
        ("master_config", master_config(("alpha", 1), ("alpha\0a", 1), ("alpha\0b", 1), version="n2"),
         500, None),
        ("master_config", master_config(("alpha", 1), ("beta\0", 1), version="n2"), 500, None),
        ("master_config", master_config(("alpha", 1), ("gamma", 1, executable_info("alpha\0x", "0.1")),
                                        version="n2"), 500, None),
        ("restart", body_of("master_proto.restart_client_input", name="alpha0\0x"),
         500, "Unable to restart instance"),
        ("restart_clients_of_type", body_of("master_proto.restart_clients_of_type_input", name="alpha\0x"),
         500, "Unable to restart specified client"),
        ("rollback", body_of("master_proto.rollback_input", name="alpha\0x"), 500, "Invalid program name"),
    ]
    for name, body, want, why in rows:
        ex = ask(ctl, name, body)
        assert status(ex) == want, (name, body)
        if why is not None:
            assert reason(ex) == why, (name, body)
        else:
            assert "?" in reason(ex) and "\0" not in reason(ex), reason(ex)
        assert inst.stored_config().config_version == "n1"
    time.sleep(1)
    for n in ("alpha", "beta"):
        assert inst.running(n) == before[n], n
        assert len(inst.starts(n)) == 1, n
    assert not os.path.exists(inst.path("zo-alpha.current"))
    no_problems(ctl)
