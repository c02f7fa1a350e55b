"""Helpers of the updater's end-to-end tests: zo-updater started the way the
master starts it ("-s -i 0tessel" and the master's arguments), against the test
controller over HTTPS with the test PKI; the agent's programs as stand-in
scripts under <base>/bin; component descriptions; one request at a time.

The host layout of one test (``UpdaterHost``)::

    <tmp>/root            the base directory (--root-dir): bin/, updates/, etc/ca_crt.pem
    <tmp>/share           the shared directory (--share-dir): etc/host_crt.pem, host_key.pem
    <tmp>/root/bin/zo-updater   a copy of the built program; its log is bin/updater.log
"""

import hashlib
import os
import re
import shutil
import signal
import subprocess
import time

import pytest

import sinks
from controller import Controller, Request
from pki import make_pki
from test_main_cycle import cls

BUILD = os.environ.get("KIV_BUILD_DIR", "")
UPDATER = os.path.join(BUILD, "updater", "zo-updater")
PLATFORM = "Linux-i386-libc6_2.7"


def build_value(header, name):
    """A #define of a generated build configuration header (a CMake cache value)."""
    with open(os.path.join(BUILD, "gen", "include", header)) as f:
        return re.search(r'#define %s "?([^"\n]*)"?' % name, f.read()).group(1)


def builtin_controller_host():
    return build_value("kiv_build_config.h", "KIV_BUILD_CONTROLLER_HOST")


def sha1_hex(data):
    return hashlib.sha1(data).hexdigest()


@pytest.fixture(scope="module")
def pki(tmp_path_factory):
    # Every controller connection names the built-in controller host, so the
    # server certificate carries that name.
    return make_pki(str(tmp_path_factory.mktemp("pki")),
                    server_names=["localhost", "127.0.0.1", builtin_controller_host()],
                    client_cn="updater-host")


@pytest.fixture
def ctl(pki):
    """The controller over HTTPS with client certificates; the updater checks
    in every second while nothing is scripted."""
    with Controller(tls=pki.server_context(require_client_cert=True), idle_timeout=1) as c:
        yield c


# ---------------------------------------------------------------------------
# Programs under <base>/bin

def program_script(version, marker=None):
    """A stand-in agent program: "version" prints its version the way the
    agent's programs do; any other start appends its arguments to ``marker``
    (when given) and stays until it is signalled."""
    lines = ["#!/bin/sh",
             'if [ "$1" = version ]; then echo "version %s"; exit 0; fi' % version]
    if marker:
        lines.append('echo "$0 $*" >> %s' % marker)
    lines.append("exec sleep 3600")
    return ("\n".join(lines) + "\n").encode()


def install_programs(root, programs):
    """Installs stand-in programs under <root>/bin: ``programs`` maps a file
    name ("zo-master", "zo-odr.current", "zo-updater.updated") to its version
    or to its bytes. Returns the paths."""
    bindir = os.path.join(str(root), "bin")
    os.makedirs(bindir, exist_ok=True)
    paths = {}
    for name, content in programs.items():
        path = os.path.join(bindir, name)
        with open(path, "wb") as f:
            f.write(content if isinstance(content, bytes) else program_script(content))
        os.chmod(path, 0o755)
        paths[name] = path
    return paths


# ---------------------------------------------------------------------------
# The updater

class UpdaterHost:
    """One host's directories and its zo-updater process."""

    def __init__(self, tmp, pki, name="host"):
        self.dir = tmp / name
        self.root = self.dir / "root"
        self.share = self.dir / "share"
        self.bin = self.root / "bin"
        self.updates = self.root / "updates"
        for d in (self.bin, self.share / "etc", self.root / "etc"):
            d.mkdir(parents=True, exist_ok=True)
        shutil.copy(pki.client_crt, self.share / "etc" / "host_crt.pem")
        shutil.copy(pki.client_key, self.share / "etc" / "host_key.pem")
        shutil.copy(pki.ca_crt, self.root / "etc" / "ca_crt.pem")
        self.program = self.bin / "zo-updater"
        shutil.copy(UPDATER, self.program)
        self.log_path = self.bin / "updater.log"
        self.err_path = self.dir / "stderr"
        self.proc = None
        self._err = None

    def start(self, port, *extra, prefix=(), builtin=False, preexec=None):
        """Starts zo-updater as the master would (its instance options first,
        then the master's own arguments) against the controller on ``port``.
        ``prefix``: a command that runs it (and execs it in the end).
        ``builtin``: no host is named, so the controller is the built-in one
        (redirects are followed only there), which the test makes resolve
        to loopback. ``preexec``: run in the child just before the exec."""
        assert self.proc is None or self.proc.poll() is not None
        controller = ("-P", str(port)) if builtin else ("-H", "127.0.0.1", "-P", str(port))
        cmd = [*prefix, str(self.program), "-s", "-i", "0tessel", *controller,
               "--root-dir", str(self.root), "--share-dir", str(self.share),
               "-l", "d", "--local-log-mb", "10", *extra]
        sinks.register_arguments(cmd)
        self._err = open(self.err_path, "ab")
        self.proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=self._err,
                                     stderr=self._err, preexec_fn=preexec)
        return self

    def log(self):
        try:
            return self.log_path.read_text(errors="replace")
        except FileNotFoundError:
            return ""

    def kill(self, sig=signal.SIGKILL):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.send_signal(sig)
            self.proc.wait(60)
        if self._err is not None:
            self._err.close()
            self._err = None

    def files(self, directory):
        """Names in a directory (sorted); [] when it does not exist."""
        try:
            return sorted(os.listdir(directory))
        except FileNotFoundError:
            return []


@pytest.fixture
def host(tmp_path, pki):
    hosts = []

    def make(name="host"):
        h = UpdaterHost(tmp_path, pki, name)
        hosts.append(h)
        return h
    yield make
    for h in hosts:
        h.kill()


def wait_for_partial(path, updater, timeout=60):
    """Waits until a download's temporary file holds some bytes."""
    end = time.monotonic() + timeout
    while time.monotonic() < end and not (path.exists() and path.stat().st_size > 0):
        time.sleep(0.1)
    assert path.exists(), updater.log()[-4000:]


def ask(ctl, updater, name, body, timeout=60, path=None):
    """Sends one request with the next check-in and returns the exchange
    that carries the updater's response. ``path``: the request goes to the
    agent that posts to that URL path only (when several share the
    controller); ``updater`` is anything with a log()."""
    after = max([e.seq for e in ctl.records()] or [0])
    ctl.script(Request(name, body), path=path)
    try:
        return ctl.wait_for_packet("response", name, after=after, timeout=timeout, path=path)
    except TimeoutError:
        pytest.fail("no response to %s; log:\n%s" % (name, updater.log()[-6000:]))


def status_of(ex):
    """(status, reason): 200 and None, 500 and the error reply's reason, or
    the protocol error's code and text."""
    r = ex.packet.header.response
    if r.status == 500:
        return 500, ex.body_message().reason
    if r.status == 200:
        return 200, None
    return r.protocol_error_code, r.protocol_error_details


def update_agent_body(name, version):
    return cls("updater_proto.update_agent_input")(name=name, version=version)


def update_path(channel, name, version_in_url):
    return "/updates/%s/%s/zo-%s-%s" % (channel, PLATFORM, name, version_in_url)


# ---------------------------------------------------------------------------
# Components

def source(path, port=None, schema=None, host="127.0.0.1"):
    """A download source; ``port`` None: no host, the controller connection."""
    uri = cls("transport.uri")(port=port or 0, uri_ref=path)
    if port is not None:
        uri.host = host
    if schema is not None:
        uri.schema = schema
    return uri


def component_file(name, data=None, sources=(), sha1=None):
    f = cls("component_proto.component_file")(name=name, sha1=sha1 if sha1 is not None else sha1_hex(data))
    f.sources.extend(sources)
    return f


def command(line, success=(0,), reboot=()):
    c = cls("component_proto.component_command")(command_line=line)
    c.success_codes.extend(success)
    c.reboot_codes.extend(reboot)
    return c


def install_body(name, version, main, other=(), type_=2, versions=(), installs=(), stops=(),
                 starts=(), strict=None):
    info = cls("component_proto.component_info")(name=name, type=type_, version=version)
    info.file.CopyFrom(main)
    info.other_files.extend(other)
    info.version_command.extend(versions)
    info.install_command.extend(installs)
    info.stop_command.extend(stops)
    info.start_command.extend(starts)
    body = cls("updater_proto.install_component_input")(info=info)
    if strict is not None:
        body.strict = strict
    return body


class PackageTools:
    """Stand-in package commands in the test's scratch directory. Every
    command appends "<what> <cwd> <args>" to the marker file and exits with
    the N of an argument "--exit=N" (0 without one); a successful "install
    <version>" records the version that "version" prints from then on."""

    def __init__(self, directory):
        self.dir = directory
        self.dir.mkdir(parents=True, exist_ok=True)
        self.marker = self.dir / "marker"
        self.state = self.dir / "installed-version"
        self.tool = self.dir / "pkgtool"
        self.tool.write_text(
            "#!/bin/sh\n"
            "what=$1; shift\n"
            "code=0\n"
            'for a in "$@"; do case "$a" in --exit=*) code=${a#--exit=} ;; esac; done\n'
            'echo "$what $(pwd) $*" >> %s\n'
            'case "$what" in\n'
            '  version) [ -f %s ] && printf %%s "$(cat %s)"; exit 0 ;;\n'
            '  install) [ "$code" = 0 ] && printf %%s "$1" > %s ;;\n'
            "esac\n"
            'exit "$code"\n' % (self.marker, self.state, self.state, self.state))
        self.tool.chmod(0o755)

    def line(self, what, *args):
        return " ".join([str(self.tool), what] + list(args))

    def marks(self):
        try:
            return self.marker.read_text().splitlines()
        except FileNotFoundError:
            return []
