"""The master captures crash dumps while it logs at debug level: the kernel's
own settings are kept in the shared directory while capture is on and put back
when it goes off, at a clean exit, and at the next start after a crash. Only
inside the test sandbox, whose kernel settings are stand-in files."""

import os
import signal
import subprocess

import pytest

from kiv_config_e2e import (BASE, CORE_PATTERN, CORE_USES_PID, PEMRA, PROGRAM_DIR, TESTAPP, clean_pemra,
                            kernel_setting, read_entry, run, sandbox_only, set_kernel_setting, state_of,
                            write_entry)

pytestmark = sandbox_only

MASTER = {"KIV_TESTAPP_MASTER": "1"}
ORIGINAL = ("core-orig-%p", "1")
CAPTURE = ("/tmp/zo-coredump", "0")


@pytest.fixture(autouse=True)
def sandbox_state():
    clean_pemra()
    os.makedirs(BASE)
    saved = (kernel_setting(CORE_PATTERN), kernel_setting(CORE_USES_PID))
    set_kernel(*ORIGINAL)
    yield
    set_kernel(*saved)
    clean_pemra()


def set_kernel(pattern, uses_pid):
    set_kernel_setting(CORE_PATTERN, pattern)
    set_kernel_setting(CORE_USES_PID, uses_pid)


def kernel():
    return kernel_setting(CORE_PATTERN), kernel_setting(CORE_USES_PID)


def saved_settings():
    return read_entry("coredump_settings", PEMRA)


def start_master(args, master=True):
    """The test program running after its start-up, until its standard input
    closes or SIGTERM arrives."""
    os.makedirs(PROGRAM_DIR, exist_ok=True)
    env = dict(os.environ, KIV_TESTAPP_WAIT="1", **(MASTER if master else {}))
    p = subprocess.Popen([os.path.join(PROGRAM_DIR, "kiv_testapp")] + args, executable=TESTAPP, env=env,
                         stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    line = p.stdout.readline()
    assert line == "ready\n", p.stderr.read() if p.poll() is not None else line
    return p


def test_capture_is_on_while_the_master_runs_at_debug_and_off_at_a_clean_exit():
    p = start_master(["-l", "d"])
    assert kernel() == CAPTURE
    assert saved_settings() == b"1core-orig-%p"
    p.stdin.close()
    assert p.wait(timeout=60) == 0
    assert kernel() == ORIGINAL
    assert saved_settings() is None
    assert "KIV00124I" in p.stderr.read()


def test_sigterm_ends_the_capture_too():
    p = start_master(["-l", "debug"])
    assert kernel() == CAPTURE
    p.send_signal(signal.SIGTERM)
    assert p.wait(timeout=60) == 0
    assert kernel() == ORIGINAL
    assert saved_settings() is None


def test_the_next_start_after_a_crash_puts_the_settings_back():
    p = start_master(["-l", "d"])
    p.kill()
    p.wait(timeout=60)
    assert kernel() == CAPTURE, "a killed master cannot clean up"
    assert saved_settings() == b"1core-orig-%p"

    r = run(["-l", "i"], env=MASTER)
    state = state_of(r)
    assert (state["crash_dump_decided"], state["crash_dump_enabled"]) == ("1", "0")
    assert "KIV00125I" in r.stderr
    assert kernel() == ORIGINAL
    assert saved_settings() is None


def test_a_restart_with_capture_keeps_the_original_values():
    p = start_master(["-l", "d"])
    p.kill()
    p.wait(timeout=60)
    # The relaunched master finds its own settings in the kernel; it must not
    # take them for the system's.
    p = start_master(["-l", "d"])
    assert kernel() == CAPTURE
    assert saved_settings() == b"1core-orig-%p"
    p.stdin.close()
    assert p.wait(timeout=60) == 0
    assert kernel() == ORIGINAL


def test_a_pattern_with_a_pipe_survives_the_round_trip():
    set_kernel("|/usr/lib/systemd/systemd-coredump %P %u %g %s %t %c %h", "0")
    p = start_master(["-l", "d"])
    assert kernel() == CAPTURE
    p.stdin.close()
    assert p.wait(timeout=60) == 0
    assert kernel() == ("|/usr/lib/systemd/systemd-coredump %P %u %g %s %t %c %h", "0")


@pytest.mark.parametrize("args", [["print-config", "-l", "d"], ["configure", "-l", "d"],
                                  ["validate", "--key", "k", "-l", "d"], ["print-config", "-l", "i"]])
def test_one_shot_commands_never_switch_capture(args):
    run(args, env=MASTER)
    assert kernel() == ORIGINAL
    assert saved_settings() is None
    # Not even the clean-up of a crashed run: that is the running master's.
    set_kernel(*CAPTURE)
    write_entry("coredump_settings", b"1core-orig-%p", PEMRA)
    run(args, env=MASTER)
    assert kernel() == CAPTURE
    assert saved_settings() == b"1core-orig-%p"


def test_other_programs_and_an_unsettled_level_leave_the_settings():
    state = state_of(run(["-l", "d"]))                  # not the master
    assert state["crash_dump_decided"] == "0"
    state = state_of(run([], env=MASTER))               # no level settled yet
    assert state["crash_dump_decided"] == "0"
    assert kernel() == ORIGINAL
    assert saved_settings() is None


def test_a_stored_debug_configuration_switches_capture_on():
    import kivpb
    config = kivpb.kiv_control_proto.config_input()
    config.config.log_level = 6
    config.config.log_mode = 1
    config.config.compress_level = 0
    write_entry("testapp.kiv.conf", config.SerializeToString())
    write_entry("host_uuid", b"11111111-2222-3333-4444-555555555555\n")
    p = start_master(["--no-https"])
    assert kernel() == CAPTURE
    p.stdin.close()
    assert p.wait(timeout=60) == 0
    assert kernel() == ORIGINAL
