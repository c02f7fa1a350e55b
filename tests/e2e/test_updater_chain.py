"""The master and the updater together, end to end: the real zo-master runs
from a scratch base directory against the test controller over verified HTTPS
(test PKI); the controller has it start <base>/bin/zo-updater, which checks in
under its own URL path, and then drives both.

Stories: "start_updater" starts the updater once with the master's arguments,
and "update_agent" and "install_component" work through it; a master run with
server verification off says so in its log whatever the level, and so does
the updater it starts; the full chain of
a master update: the updater downloads the next master build as
zo-master.updated, "master_update" moves it into place and the same process
answers as the new version, and "rollback" of "master" brings the previous
version back in the same process again.

The master installs its built-in CA bundle as <base>/etc/ca_crt.pem.current,
which every HTTPS connection of the host prefers to ca_crt.pem; the test CA is
no public root, so the test keeps its own CA in that place with a bind mount
(the sandbox's private mount namespace) that the master cannot rename over."""

import base64
import os
import shutil
import subprocess

import pytest

from controller import Request
from master_e2e import (HOST_UUID, Install, Master, MASTER_PATH, VERSION, ZO_MASTER_NEXT, alive, cmdline,
                        next_version, settled_children, signal_if_same, start_time, wait_until)
from updater_e2e import (UpdaterHost, ask, cls, ctl, install_programs, pki,  # noqa: F401 (fixtures)
                         PackageTools, command, component_file, install_body, program_script,
                         source, status_of, update_agent_body, update_path)

UPDATER_PATH = "/zocollect/tessel/agent/updater"
NEW_ODR = program_script("3.1.0")


def b64(data):
    return base64.b64encode(data).decode()


def read(path):
    with open(path, "rb") as f:
        return f.read()


class Host:
    """One installation: zo-master and zo-updater in <base>/bin, the host's
    certificate and the test CA, and the master once started."""

    def __init__(self, tmp, pki):
        self.updater_files = UpdaterHost(tmp, pki)      # certificates, CA, zo-updater
        # The registration is made over the session (it is bound to the
        # host's certificate).
        self.inst = Install(self.updater_files.dir, root=str(self.updater_files.root), registered=False)
        self.bin = self.updater_files.bin
        self.master = None
        self.updater_pids = {}      # pid -> start time
        self.mounted = None

    def keep_test_ca(self, pki):
        target = self.updater_files.root / "etc" / "ca_crt.pem.current"
        shutil.copy(pki.ca_crt, target)
        subprocess.run(["mount", "--bind", pki.ca_crt, str(target)], check=True)
        self.mounted = target

    def start(self, ctl, *args, level="d"):
        """Starts the master (``args`` added to its own), registers the host
        and gives the master and its first "kiv_hello"."""
        ctl.script(Request("kiv_register", cls("kiv_control_proto.register_input")(host_uuid=HOST_UUID)),
                   path=MASTER_PATH)
        # The updater's local log (bin/updater.log) shows what went wrong.
        self.master = Master(self.inst, ctl.port, ("--local-log-mb", "10", *args), level=level, https=True)
        hello = ctl.wait_for_packet("message", "kiv_hello", path=MASTER_PATH, timeout=60)
        return self.master, hello

    def path(self, name):
        return str(self.bin / name)

    def files(self):
        return sorted(n for n in os.listdir(self.bin) if n.startswith("zo-master"))

    def log(self):
        return self.master.stderr()[-4000:] + "\n--- updater:\n" + self.updater_files.log()[-4000:]

    def stop(self):
        if self.master is not None:
            self.master.stop()
        for pid, since in self.updater_pids.items():
            signal_if_same(pid, since)
        if self.mounted is not None:
            subprocess.run(["umount", str(self.mounted)], check=False)


@pytest.fixture
def host(tmp_path, pki):
    if os.uname().nodename != "kiv-sandbox":
        pytest.skip("needs the test sandbox's private mount namespace")
    h = Host(tmp_path, pki)
    h.keep_test_ca(pki)
    yield h
    h.stop()


def last_seq(ctl):
    return max([e.seq for e in ctl.records()] or [0])


def start_updater(ctl, h):
    """Asks the master for the updater; gives the updater's pid and the
    exchange of its first check-in. The master's children are told apart by
    their command line: it also runs short commands of its own."""
    after = last_seq(ctl)
    ex = ask(ctl, h, "start_updater", None, path=MASTER_PATH)
    assert status_of(ex) == (200, None), h.log()
    hello = ctl.wait_for_packet("message", "kiv_hello", after=after, path=UPDATER_PATH, timeout=60)
    [pid] = [p for p in h.master.children() if cmdline(p)[:4] == [h.path("zo-updater"), "-s", "-i", "0tessel"]]
    h.updater_pids[pid] = start_time(pid)
    return pid, hello


def test_start_updater_runs_one_updater_that_serves_update_agent_and_install_component(
        ctl, host, tmp_path):
    install_programs(host.updater_files.root, {"zo-odr": "3.0.0"})
    master, hello = host.start(ctl)
    assert hello.body_message().app_version == VERSION
    # Verified HTTPS with the host's certificate.
    assert "updater-host" in hello.tls_subject
    assert settled_children(master, []) == []

    pid, hello = start_updater(ctl, host)
    # "-s", "-i 0tessel", then the master's own arguments.
    assert cmdline(pid) == [host.path("zo-updater"), "-s", "-i", "0tessel"] + master.argv[1:]
    assert "updater-host" in hello.tls_subject
    # A second ask finds it alive: nothing new is started.
    ex = ask(ctl, host, "start_updater", None, path=MASTER_PATH)
    assert status_of(ex) == (200, None)
    assert settled_children(master, [pid]) == [pid]

    ctl.downloads.script({"match": "/updates/", "body_b64": b64(NEW_ODR)})
    ex = ask(ctl, host, "update_agent", update_agent_body("odr", "3.1.0"), path=UPDATER_PATH)
    assert status_of(ex) == (200, None), host.log()
    assert [r["path"] for r in ctl.downloads.records] == [update_path("gxl", "odr", "3.1.0")]
    assert read(host.path("zo-odr.updated")) == NEW_ODR

    # A package from the controller's own update area, installed by the
    # updater's commands in its directory.
    tools = PackageTools(tmp_path / "tools")
    data = b"package bytes\n" * 100
    ctl.downloads.script({"match": "/files/pkg.deb", "body_b64": b64(data)})
    body = install_body("pkg", "2.0", component_file("pkg.deb", data, [source("/files/pkg.deb")]),
                        versions=[command(tools.line("version"))],
                        installs=[command(tools.line("install", "2.0"))])
    ex = ask(ctl, host, "install_component", body, path=UPDATER_PATH)
    assert status_of(ex) == (200, None), host.log()
    pkgdir = host.updater_files.updates / "pkg"
    assert read(str(pkgdir / "pkg.deb")) == data
    assert "install %s 2.0" % pkgdir in tools.marks()
    # The updater's requests never reached the master, nor the other way.
    assert {e.name for e in ctl.packets("response", path=MASTER_PATH)} == {"kiv_register", "start_updater"}
    assert {e.name for e in ctl.packets("response", path=UPDATER_PATH)} == \
        {"update_agent", "install_component"}
    assert settled_children(master, [pid]) == [pid] and alive(pid)


def test_running_unverified_is_logged_by_the_master_and_by_the_updater_it_starts(ctl, host):
    # The quietest log level: the warning shows all the same.
    master, hello = host.start(ctl, "--no-https-verify-server", level="c")
    warning = ("KIV00019W [kiv_config_init] Server certificates are not verified (--no-https-verify-server): "
               "any server is accepted as the controller")
    assert master.stderr().count(warning) == 1, master.stderr()[-4000:]

    # The instance gets the option with the master's arguments, and says so too.
    pid, hello = start_updater(ctl, host)
    assert "--no-https-verify-server" in cmdline(pid)
    log = host.updater_files.log()
    assert log.count(warning) == 1, log[-4000:]
    assert "zo-updater[%d]: %s" % (pid, warning) in log


def test_the_updater_brings_the_next_master_which_master_update_starts_and_rollback_undoes(
        ctl, host):
    # The installed master already runs from a .current file (an earlier
    # update), so the update leaves a .previous to roll back to.
    installed = read(host.path("zo-master"))
    next_build = read(ZO_MASTER_NEXT)
    new_version = next_version()
    assert new_version != VERSION
    shutil.copy(host.path("zo-master"), host.path("zo-master.current"))
    master, hello = host.start(ctl)
    assert hello.body_message().app_version == VERSION
    assert cmdline(master.pid)[0] == host.path("zo-master.current")

    updater, _ = start_updater(ctl, host)
    ctl.downloads.script({"match": "/updates/", "body_b64": b64(next_build)})
    # The whole next build (some twenty megabytes when sanitized), logged at the
    # debug level: on a busy machine that takes minutes. The deadline only
    # catches a hang.
    ex = ask(ctl, host, "update_agent", update_agent_body("master", new_version), path=UPDATER_PATH,
             timeout=300)
    assert status_of(ex) == (200, None), host.log()
    [get] = ctl.downloads.records
    assert get["path"].endswith("/zo-master-%s" % new_version)
    assert read(host.path("zo-master.updated")) == next_build
    assert host.files() == ["zo-master", "zo-master.current", "zo-master.updated"]

    # The update: the same process answers as the next build.
    after = last_seq(ctl)
    ex = ask(ctl, host, "master_update", None, path=MASTER_PATH)
    assert status_of(ex) == (200, None), host.log()
    hello = ctl.wait_for_packet("message", "kiv_hello", after=after, path=MASTER_PATH, timeout=60)
    assert hello.body_message().app_version == new_version
    assert master.running()
    assert cmdline(master.pid) == [host.path("zo-master.current"), "--self-update"] + master.argv[1:]
    assert read(host.path("zo-master.current")) == next_build
    assert read(host.path("zo-master.previous")) == installed
    assert read(host.path("zo-master")) == installed
    # Answered, so confirmed: no longer rolled back at a start.
    wait_until(lambda: host.files() == ["zo-master", "zo-master.current", "zo-master.previous"],
               60, "the update confirmed (files %s)" % host.files())
    # Every instance was stopped for the relaunch; the updater is not part of
    # the stored configuration and stays stopped.
    assert not alive(updater)
    assert settled_children(master, []) == []

    # The rollback: this image answers nothing, the same process comes back
    # with the previous version and checks in again.
    after = last_seq(ctl)
    ctl.script(Request("rollback", cls("master_proto.rollback_input")(name="master")), path=MASTER_PATH)
    hello = ctl.wait_for_packet("message", "kiv_hello", after=after, path=MASTER_PATH, timeout=60)
    assert hello.body_message().app_version == VERSION
    assert ctl.packets("response", "rollback") == []
    assert master.running()
    assert cmdline(master.pid) == [host.path("zo-master.current")] + master.argv[1:]
    assert read(host.path("zo-master.current")) == installed
    assert read(host.path("zo-master")) == installed
    # The replaced version went to .failed, which the relaunch from the
    # installed name removed again.
    assert host.files() == ["zo-master", "zo-master.current"]
    err = master.stderr()
    for line in ("Renaming %s to %s" % (host.path("zo-master.current"), host.path("zo-master.failed")),
                 "Renaming %s to %s" % (host.path("zo-master.previous"), host.path("zo-master.current")),
                 "Removing %s" % host.path("zo-master.failed")):
        assert line in err, line
    problems = [p for e in ctl.records() for p in e.problems]
    assert problems == [], problems
