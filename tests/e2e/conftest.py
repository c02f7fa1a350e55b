"""Two things every end-to-end test gets.

1. Its log sinks kept. Collects what the programs' log sinks received during each test, before the
sandbox that holds them goes away (see tests/peers/sinks.py): every test gets
$KIV_BUILD_DIR/sinks/<test file>/<test>/ as KIV_SINK_DIR, where the helpers
and peers register secrets and save captured output, and the local log files
under the sandbox's /var/pemra and /tmp are copied there when the test ends
(before and after its fixtures are torn down, since a program stopped at
teardown may still write), and so are those that programs run from the build
tree write there. The ctest test e2e/secret-scan scans it all.

2. The sanitizer findings of the programs it drives. In the checking build (KIV_SANITIZE) ctest names a directory in
KIV_SANITIZER_REPORTS. Every program started from here inherits a log_path into
it, so a sanitizer report lands in a file of its own (report.<pid>) instead of
a standard error that many tests read, compare or discard. A test during which
a report appeared fails with the report's text; a report that appears later (a
daemon ending after its test) fails the run at its end.
"""
import hashlib
import os
import re
import shutil
import socket

import pytest

import sinks

BUILD_DIR = os.environ.get("KIV_BUILD_DIR", "")
SINK_ROOT = os.path.join(BUILD_DIR, "sinks") if BUILD_DIR else None
# Only the sandbox's /tmp and /var/pemra are private to this run.
IN_SANDBOX = socket.gethostname() == "kiv-sandbox"
LOG_ROOTS = ("/var/pemra", "/tmp")
# A program run from the build tree logs beside itself there (shared by the
# test files that run at the same time; a leak in it is still a leak).
PROGRAM_DIRS = tuple(os.path.join(BUILD_DIR, d) for d in ("tests", "master", "updater")) if BUILD_DIR else ()

_cleared = set()
_seen = {}


def _module_dir(path):
    name = os.path.splitext(os.path.basename(str(path)))[0]
    d = os.path.join(SINK_ROOT, name)
    if name not in _cleared:
        # A new run of a test file replaces what its last run left.
        _cleared.add(name)
        shutil.rmtree(d, ignore_errors=True)
    return d


def _test_dir(item):
    name = re.sub(r"[^A-Za-z0-9_.-]+", "_", item.name)[:80]
    tag = hashlib.sha1(item.nodeid.encode()).hexdigest()[:6]
    return os.path.join(_module_dir(item.fspath), "%s-%s" % (name, tag))


def _collect():
    d = sinks.current()
    if IN_SANDBOX and d is not None:
        sinks.collect_logs(LOG_ROOTS, d, _seen, skip=(BUILD_DIR, os.environ.get("KIV_SOURCE_DIR")),
                           flat=PROGRAM_DIRS)


def pytest_collectstart(collector):
    # Secrets registered while a test file is imported belong to it too.
    if SINK_ROOT and isinstance(collector, pytest.Module):
        os.environ[sinks.SINK_ENV] = os.path.join(_module_dir(collector.fspath), "collect")


@pytest.hookimpl(tryfirst=True)
def pytest_runtest_setup(item):
    if SINK_ROOT:
        os.environ[sinks.SINK_ENV] = _test_dir(item)


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_teardown(item):
    _collect()
    yield
    _collect()


def pytest_sessionfinish(session, exitstatus):
    _collect()
    sanitizer_findings_at_end(session)


REPORTS = os.environ.get("KIV_SANITIZER_REPORTS", "")


def reports():
    if not REPORTS or not os.path.isdir(REPORTS):
        return set()
    return set(os.listdir(REPORTS))


def read_reports(names):
    texts = []
    for name in sorted(names):
        with open(os.path.join(REPORTS, name), errors="replace") as f:
            texts.append("%s:\n%s" % (name, f.read()))
    return "\n".join(texts)


def pytest_configure(config):
    if not REPORTS:
        return
    # Reports of an earlier run would be taken for this run's.
    shutil.rmtree(REPORTS, ignore_errors=True)
    os.makedirs(REPORTS)
    log_path = "log_path=" + os.path.join(REPORTS, "report")
    for var in ("ASAN_OPTIONS", "UBSAN_OPTIONS"):
        os.environ[var] = ":".join(filter(None, [os.environ.get(var, ""), log_path]))


@pytest.fixture(autouse=True)
def no_sanitizer_findings():
    before = reports()
    yield
    new = reports() - before
    if new:
        pytest.fail("sanitizer findings in the programs this test ran:\n" + read_reports(new), pytrace=False)


def sanitizer_findings_at_end(session):
    found = reports()
    if found and session.exitstatus == 0:
        print("\nsanitizer findings after the tests ended:\n" + read_reports(found))
        session.exitstatus = 1
