"""Back-off and controller switching end to end: a home controller that
refuses (or is not there) and a backup that answers; the master's core-dump
upload; the master's pass shape."""

import os
import socket

import pytest

import kivpacket as kp
from controller import Controller, Idle, Reply, Shutdown
from test_main_cycle import Agent


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


@pytest.fixture
def agents(tmp_path):
    started = []

    def start(port, *args, test_args=("--t-mode", "local")):
        a = Agent(tmp_path, port, args, test_args, "agent%d" % len(started))
        started.append(a)
        return a
    yield start
    for a in started:
        a.stop()


@pytest.mark.parametrize("home_kind", ["http-503", "connection-refused"])
def test_home_refusing_and_backup_answering(agents, home_kind):
    with Controller(idle_timeout=60) as backup, Controller(idle_timeout=60) as home:
        home.on_packet = lambda ex: Reply.http(503)
        home_port = home.port if home_kind == "http-503" else free_port()
        backup.script(Shutdown())
        agent = agents(home_port, "-BH", "127.0.0.1", "-BP", str(backup.port))
        assert agent.wait(60) == 0

        # Three failures on the home controller (fast base: 3 to 7 s apart),
        # then the switch to the backup, where the agent checks in.
        checkin = backup.wait_for_packet("message", timeout=60)
        assert checkin.packet.name == "kiv_hello"
        err = agent.stderr()
        assert err.count("KIV00064E") == 3          # first message not sent, three times
        assert "KIV00015W [kiv_main_start_loop] Reached maximum FAST retries, switching to backup controller" in err
        assert "Switching the controller to 127.0.0.1:%d" % backup.port in err
        assert "KIV00016" not in err
        # The cookies went with the switch.
        assert "Clearing HTTP session cookies" in err
        if home_kind == "http-503":
            tries = home.records()
            assert len(tries) == 3
            gaps = [b.time - a.time for a, b in zip(tries, tries[1:])]
            assert all(2.5 <= g <= 8.5 for g in gaps), gaps
            assert 2.5 <= checkin.time - tries[-1].time <= 8.5
        # The failures' records reach the controller with the check-in.
        texts = [r.text for r in checkin.log_records]
        assert any("KIV00015" in t for t in texts)


def test_without_backup_the_third_failure_turns_slow(agents):
    agent = agents(free_port())
    assert agent.wait_stderr("KIV00016", timeout=60)
    err = agent.stderr()
    assert "KIV00016W [kiv_main_start_loop] Reached maximum FAST retries on failed controller connection, switching to slow" in err
    assert err.count("KIV00064E") == 3
    assert "KIV00015" not in err and "Switching the controller" not in err


def test_master_sends_a_waiting_core_dump_and_removes_it(agents):
    core = bytes((i * 7 + 3) % 251 for i in range(10000))
    path = "/tmp/zo-coredump"          # the sandbox's own /tmp
    with open(path, "wb") as f:
        f.write(core)
    with Controller(idle_timeout=60) as ctl:
        ctl.script(Idle(1), Shutdown())
        agent = agents(ctl.port, "--comp", "6", test_args=("--t-mode", "local", "--t-master"))
        assert agent.wait(60) == 0
        names = [e.packet.name for e in ctl.records()]
        assert names == ["kiv_hello", "kiv_coredump", "kiv_ready"]
        dump = ctl.records()[1]
        assert dump.content_encoding == "deflate"
        chunks = dump.packet.sections_named("kiv_coredump_chunk")
        assert [len(c.data) for c in chunks] == [4096, 4096, 1808]
        assert dump.coredump == core
        body = dump.body_message()
        assert body.app_version == "1.0.0-test" and body.kiv_version == "2.24.1"
        # The chunks come first, then what every packet carries.
        names_in_order = [s.name for s in dump.packet.sections]
        assert names_in_order[:3] == ["kiv_coredump_chunk"] * 3
        assert not os.path.exists(path)
        assert "pass done, idle 1 s" in agent.events()


def test_master_keeps_a_core_dump_too_large_to_send(agents):
    path = "/tmp/zo-coredump"
    with open(path, "wb") as f:
        f.truncate(1 << 31)            # sparse: 2 GiB that no packet can carry
    try:
        with Controller(idle_timeout=60) as ctl:
            ctl.script(Shutdown())
            agent = agents(ctl.port, "--comp", "6", test_args=("--t-mode", "local", "--t-master"))
            assert agent.wait(60) == 0
            assert [e.packet.name for e in ctl.records()] == ["kiv_hello"]
            err = agent.stderr()
            assert "is too large to send" in err
            assert "KIV00075" in err           # not sent
            assert os.path.exists(path)        # kept
    finally:
        os.unlink(path)


def test_master_without_compression_leaves_the_core_dump(agents):
    path = "/tmp/zo-coredump"
    with open(path, "wb") as f:
        f.write(b"core")
    try:
        with Controller(idle_timeout=60) as ctl:
            ctl.script(Shutdown())
            agent = agents(ctl.port, test_args=("--t-mode", "local", "--t-master"))
            assert agent.wait(60) == 0
            assert [e.packet.name for e in ctl.records()] == ["kiv_hello"]
            assert os.path.exists(path)
    finally:
        os.unlink(path)


def test_a_master_pass_ends_at_the_failure_with_the_retry_delay_as_idle_time(agents):
    agent = agents(free_port(), test_args=("--t-mode", "local", "--t-master"))
    assert agent.wait_stderr("pass done", timeout=60)
    agent.stop()
    err = agent.stderr()
    assert "KIV00080T [kiv_main_start_loop] Change state KIV_FAILED->KIV_IDLE for master" in err
    passes = [e for e in agent.events() if e.startswith("pass done")]
    idle = int(passes[0].split("idle ")[1].split(" ")[0])
    assert 3 <= idle <= 7


def test_without_credentials_a_program_waits_the_retry_delay_between_attempts(tmp_path):
    # HTTPS (the default) in agent mode without the host's certificate and key:
    # nothing to connect with; every attempt is a failure with its delay.
    with Controller(idle_timeout=60) as ctl:
        agent = Agent(tmp_path, ctl.port, https=True, name="nocert")
        try:
            assert agent.wait_stderr("KIV00016", timeout=60)
            err = agent.stderr()
            assert err.count("KIV00070E [kiv_main_start_loop] No SSL credentials to connect yet") == 3
            assert ctl.records() == []
        finally:
            agent.stop()
