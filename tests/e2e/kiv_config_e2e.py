"""Helpers of the configuration end-to-end tests: the library's test program
(kiv_testapp) run as a real process, configuration entries read and written as
files, and the sandbox's crash-dump stand-ins.

Everything here expects the test sandbox (private /var/pemra, /tmp and kernel
stand-ins); `sandbox_only` skips a module elsewhere.
"""

import hashlib
import os
import re
import shutil
import socket
import subprocess

import pytest

import sinks

BUILD_DIR = os.environ.get("KIV_BUILD_DIR", "")
SOURCE_DIR = os.environ.get("KIV_SOURCE_DIR", "")
TESTAPP = os.path.join(BUILD_DIR, "tests", "kiv_testapp")
DATA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "data")

PEMRA = "/var/pemra"
BASE = PEMRA + "/lib/agent"
SHARED_ETC = PEMRA + "/etc"

sandbox_only = pytest.mark.skipif(
    socket.gethostname() != "kiv-sandbox",
    reason="writes /var/pemra and the kernel's crash-dump settings: runs only inside tests/sandbox/kiv-sandbox")


def builtin_controller_host():
    """The built-in controller host of this build (a CMake cache value)."""
    path = os.path.join(BUILD_DIR, "gen", "include", "kiv_build_config.h")
    with open(path) as f:
        return re.search(r'#define KIV_BUILD_CONTROLLER_HOST "([^"]*)"', f.read()).group(1)


def clean_pemra():
    for name in os.listdir(PEMRA):
        path = os.path.join(PEMRA, name)
        if os.path.isdir(path) and not os.path.islink(path):
            shutil.rmtree(path)
        else:
            os.unlink(path)


def fresh_pemra():
    """For an autouse fixture (`yield from fresh_pemra()`): an empty /var/pemra
    with the base directory, emptied again after the test."""
    clean_pemra()
    os.makedirs(BASE)
    yield
    clean_pemra()


# Default directory part of argv[0]: the program writes its local log file
# there, so it points into the sandbox's private /tmp rather than the build tree.
PROGRAM_DIR = "/tmp/kiv-config-e2e"


def run(args, argv0=None, env=None, stdin=subprocess.DEVNULL, program=None, timeout=60):
    """Runs the test program with `args`; argv[0] is `argv0` (default: the
    program's name in PROGRAM_DIR). Returns the CompletedProcess with text
    output."""
    program = program or TESTAPP
    if argv0 is None:
        os.makedirs(PROGRAM_DIR, exist_ok=True)
        argv0 = os.path.join(PROGRAM_DIR, os.path.basename(program))
    full_env = dict(os.environ)
    full_env.update(env or {})
    sinks.register_arguments(args)
    r = subprocess.run([argv0] + list(args), executable=program, env=full_env, stdin=stdin,
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=timeout)
    save_output(args, r.stdout, r.stderr)
    return r


def save_output(args, stdout, stderr):
    """Standard error is a log sink, and so is what print-config prints."""
    sinks.save("output", "stderr", stderr)
    if "print-config" in args:
        sinks.save("output", "print-config", stdout)


def state_of(completed):
    """The "key = value" lines the test program prints after start-up."""
    assert completed.returncode == 0, completed.stderr
    text = completed.stdout
    assert "*** testapp state ***\n" in text, text
    state = {}
    for line in text.split("*** testapp state ***\n", 1)[1].splitlines():
        key, _, value = line.partition(" = ")
        state[key] = value
    return state


# ---- Configuration entries: <dir>/etc/<name> and the SHA-1 of its content in
# <dir>/etc/<name>.sha1.

def write_entry(name, content, directory=BASE):
    if isinstance(content, str):
        content = content.encode()
    # A stored API key or proxy password must reach no log.
    if name == "agent_api_key":
        sinks.register(content.strip(), "stored API key", strict=False)
    elif name == "use_proxy":
        sinks.register_url(content.strip().decode(errors="replace"), "stored proxy password")
    etc = os.path.join(directory, "etc")
    os.makedirs(etc, exist_ok=True)
    with open(os.path.join(etc, name), "wb") as f:
        f.write(content)
    with open(os.path.join(etc, name + ".sha1"), "wb") as f:
        f.write(hashlib.sha1(content).digest())


def write_string_entry(name, text, directory=BASE):
    write_entry(name, text if text.endswith("\n") or text == "" else text + "\n", directory)


def read_entry(name, directory=BASE):
    """Content of a valid entry (bytes), or None when it is absent. A digest
    that does not match fails the test."""
    path = os.path.join(directory, "etc", name)
    if not os.path.exists(path):
        assert not os.path.exists(path + ".sha1"), "digest without entry: " + path
        return None
    with open(path, "rb") as f:
        content = f.read()
    with open(path + ".sha1", "rb") as f:
        assert f.read() == hashlib.sha1(content).digest(), "digest mismatch: " + path
    return content


def read_string_entry(name, directory=BASE):
    content = read_entry(name, directory)
    return None if content is None else content.decode().rstrip("\n")


# ---- The kernel's crash-dump settings (stand-in files inside the sandbox).

CORE_PATTERN = "/proc/sys/kernel/core_pattern"
CORE_USES_PID = "/proc/sys/kernel/core_uses_pid"


def kernel_setting(path):
    with open(path, "rb") as f:
        return f.read().rstrip(b"\n\0").decode()


def set_kernel_setting(path, value):
    with open(path, "w") as f:
        f.write(value + "\n")
