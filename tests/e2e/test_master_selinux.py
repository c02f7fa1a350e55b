"""The master entering the agent's SELinux domain, end to end: zo-master runs
with a stand-in libselinux.so.1 on its library path (tests/stand-ins), which
plays the host's SELinux from a state file and records every call. A
transition is an exec of the same program in the same process, so the
record's pid stays the master's and the stand-in, loaded again by the new
image, reports the context it was moved into.

Each row: the host's state, then every call the master makes, in order, in
each image; the master then goes on and checks in as usual."""

import os

import pytest

from controller import Controller, Shutdown
from master_e2e import SELINUX_DIR, Install, Master, no_problems

MLS = "system_u:system_r:pemra_agent_t:s0-s15:c0.c1023"
S0 = "system_u:system_r:pemra_agent_t:s0"
INIT = "system_u:system_r:init_t:s0"
SERVICE = "system_u:system_r:unconfined_service_t:s0"
UNCONFINED = "system_u:system_r:unconfined_t:s0"
SYSADM = "system_u:system_r:sysadm_t:s0-s15:c0.c1023"

CASES = [
    pytest.param("enabled 0\ncontext %s" % INIT,
                 ["load", "is_selinux_enabled 0"], id="disabled"),
    pytest.param("enabled 1\ngetcon fail",
                 ["load", "is_selinux_enabled 1", "getcon_raw -1"], id="no-context"),
    # The domain is recognised in any letter case.
    pytest.param("enabled 1\ncontext system_u:system_r:PEMRA_AGENT_T:s0",
                 ["load", "is_selinux_enabled 1", "getcon_raw system_u:system_r:PEMRA_AGENT_T:s0",
                  "freecon"], id="already-in-domain"),
    pytest.param("enabled 1\ncontext %s" % INIT,
                 ["load", "is_selinux_enabled 1", "getcon_raw " + INIT, "setexeccon_raw %s 0" % MLS,
                  # the new image
                  "load entered " + MLS, "is_selinux_enabled 1", "getcon_raw " + MLS, "freecon"],
                 id="transition"),
    pytest.param("enabled 1\ncontext %s\nrefuse s0-s15" % INIT,
                 ["load", "is_selinux_enabled 1", "getcon_raw " + INIT, "setexeccon_raw %s -1" % MLS,
                  "setexeccon_raw %s 0" % S0,
                  "load entered " + S0, "is_selinux_enabled 1", "getcon_raw " + S0, "freecon"],
                 id="transition-without-mls"),
    # Refused, and already unconfined: no further attempt.
    pytest.param("enabled 1\ncontext unconfined_u:unconfined_r:unconfined_t:s0\nrefuse pemra_agent_t",
                 ["load", "is_selinux_enabled 1", "getcon_raw unconfined_u:unconfined_r:unconfined_t:s0",
                  "setexeccon_raw %s -1" % MLS, "setexeccon_raw %s -1" % S0, "freecon"],
                 id="refused-unconfined"),
    # Refused while confined: the first unconfined domain that is allowed,
    # where the new image tries the agent's domain once more and stays.
    pytest.param("enabled 1\ncontext %s\nrefuse pemra_agent_t" % INIT,
                 ["load", "is_selinux_enabled 1", "getcon_raw " + INIT, "setexeccon_raw %s -1" % MLS,
                  "setexeccon_raw %s -1" % S0, "setexeccon_raw %s 0" % SERVICE,
                  "load entered " + SERVICE, "is_selinux_enabled 1", "getcon_raw " + SERVICE,
                  "setexeccon_raw %s -1" % MLS, "setexeccon_raw %s -1" % S0, "freecon"],
                 id="refused-then-unconfined-service"),
    pytest.param("enabled 1\ncontext %s\nrefuse *" % INIT,
                 ["load", "is_selinux_enabled 1", "getcon_raw " + INIT, "setexeccon_raw %s -1" % MLS,
                  "setexeccon_raw %s -1" % S0, "setexeccon_raw %s -1" % SERVICE,
                  "setexeccon_raw %s -1" % UNCONFINED, "setexeccon_raw %s -1" % SYSADM,
                  "setexeccon_raw NULL 0", "freecon"],
                 id="everything-refused"),
]


@pytest.mark.parametrize("state, calls", CASES)
def test_the_master_enters_the_agents_domain_when_it_can(tmp_path, state, calls):
    inst = Install(tmp_path)
    state_file = os.path.join(str(tmp_path), "selinux.state")
    with open(state_file, "w") as f:
        f.write(state + "\n")
    with Controller(idle_timeout=1) as ctl:
        ctl.script(Shutdown())
        master = Master(inst, ctl.port, env={"LD_LIBRARY_PATH": SELINUX_DIR,
                                             "ZO_SELINUX_STATE": state_file})
        try:
            assert master.wait() == 0, master.stderr()[-3000:]
        finally:
            master.stop()
        hello = ctl.wait_for_packet("message", "kiv_hello", timeout=60)
        assert hello.body_message().app_version
        no_problems(ctl)
    with open(state_file + ".log") as f:
        lines = [l.rstrip("\n").split(" ", 1) for l in f]
    # One process throughout: a transition replaces the image, not the pid.
    assert {int(pid) for pid, _ in lines} == {master.pid}
    assert [call for _, call in lines] == calls
