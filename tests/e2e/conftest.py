"""Sanitizer findings of the programs that the end-to-end tests drive.

In the checking build (KIV_SANITIZE) ctest names a directory in
KIV_SANITIZER_REPORTS. Every program started from here inherits a log_path into
it, so a sanitizer report lands in a file of its own (report.<pid>) instead of
a standard error that many tests read, compare or discard. A test during which
a report appeared fails with the report's text; a report that appears later (a
daemon ending after its test) fails the run at its end.
"""
import os
import shutil

import pytest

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


def pytest_sessionfinish(session, exitstatus):
    found = reports()
    if found and session.exitstatus == 0:
        print("\nsanitizer findings after the tests ended:\n" + read_reports(found))
        session.exitstatus = 1
