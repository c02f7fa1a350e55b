#!/usr/bin/python3
"""What the programs' log sinks received during the end-to-end tests, the
secrets the tests handed them, and the scan that proves no secret reached a
sink.

Every end-to-end test gets a directory of its own, named by the environment
variable KIV_SINK_DIR (tests/e2e/conftest.py sets it to
``$KIV_BUILD_DIR/sinks/<test file>/<test>``); the sandbox the test ran in
dies with it, so whatever a sink received is copied there while it exists:

    <dir>/secrets.jsonl   one registered secret a line
    <dir>/files/...       local log files and captured standard error
    <dir>/ring/...        log records uploaded to the test controller
    <dir>/syslog/...      datagrams received by the syslog peer
    <dir>/output/...      print-config output and captured standard error
    <dir>/cmdline/...     command lines of the processes the programs started
                          (ChildWatch), which every local user can read

Registering (a no-op outside such a run)::

    import sinks
    sinks.register("s3cr3t-9f4e", "API key")       # text, at least 5 bytes
    sinks.register_key(pem_text_or_path, "host key")
    sinks.register_url("http://user:pw@proxy:3128") # the password of a URL
    sinks.register_message(protobuf_message)         # secret-named fields, X- header values

A private key is looked for in every form a log could show it: base64 of
its DER as the PEM file has it and of its PKCS#8 form (24-character pieces
starting at every third byte, so any line width is caught), the DER in hex,
and the raw DER bytes. Only pieces with bytes that the private key alone
holds count: not the DER structure, not what its certificate shows.

The scan (the ctest test e2e/secret-scan, after every end-to-end test)::

    python3 tests/peers/sinks.py scan $KIV_BUILD_DIR/sinks

checks every secret registered under a test file's directory against every
sink file there, prints each finding (sink file, offset, what leaked, the
line with the secret blanked out) and exits 1 when there is one.
"""

import base64
import fnmatch
import hashlib
import itertools
import json
import os
import re
import shutil
import stat
import subprocess
import sys
import threading

SINK_ENV = "KIV_SINK_DIR"
SECRETS_FILE = "secrets.jsonl"
# Shorter values would be found in unrelated text by chance.
MIN_SECRET = 5

# Headers whose values the transport shows in its debug log; every other X-
# header a test gives the programs carries something secret.
SHOWN_HEADERS = {"x-proto-version", "x-ssl-certificate-subject", "x-role-inst-id"}
SECRET_FIELD = re.compile(r"api_key|token|password|passwd|secret|credential", re.I)

# Names of the files the programs log to: their local log file (<instance>.log
# and its successors) and the standard error the helpers capture.
LOG_NAMES = ("*.log", "*.log.*", "*.err", "stderr", "*.stderr")
# The stand-in components' own reports are not the programs' sinks.
NOT_SINKS = ("stand-in",)

B64_PIECE = 24           # base64 characters of one piece of a key
B64_BYTES = 18           # the bytes they encode
DER_PIECE = 16           # raw bytes of one piece of a key (32 in hex)
PRIVATE_MIN = 6          # bytes of a piece that only the private key holds
_lock = threading.Lock()
_counter = itertools.count(1)


def current():
    """The directory of the running test, or None outside a collecting run."""
    return os.environ.get(SINK_ENV) or None


# ---------------------------------------------------------------------------
# Registering secrets

def _as_bytes(value):
    return value.encode() if isinstance(value, str) else bytes(value)


def _record(entry):
    d = current()
    if d is None:
        return
    os.makedirs(d, exist_ok=True)
    with _lock, open(os.path.join(d, SECRETS_FILE), "a") as f:
        f.write(json.dumps(entry) + "\n")


def register(value, what, strict=True):
    """A secret that no sink may show. Values shorter than MIN_SECRET raise
    (``strict``) or are passed over (values found in arguments and bodies)."""
    data = _as_bytes(value)
    if len(data) < MIN_SECRET:
        if strict:
            raise ValueError("secret %r is too short to look for (at least %d bytes)" % (what, MIN_SECRET))
        return False
    _record({"kind": "text", "what": what, "value": base64.b64encode(data).decode()})
    return True


def register_key(pem, what="private key"):
    """A private key given as PEM text (str or bytes) or as the path of a PEM
    file."""
    if isinstance(pem, (str, os.PathLike)) and not str(pem).lstrip().startswith("-----"):
        with open(pem, "rb") as f:
            pem = f.read()
    _record({"kind": "key", "what": what, "pem": _as_bytes(pem).decode()})


def register_url(url, what="URL password"):
    """The password of a URL with user information (with or without a
    scheme), and the Basic credentials made of it; nothing when it has none."""
    m = re.match(r"^(?:[A-Za-z][A-Za-z0-9+.-]*://)?([^/?#]*)@", str(url))
    if m is None:
        return False
    user, sep, password = m.group(1).partition(":")
    if not sep or not register(password, what, strict=False):
        return False
    # The form it travels in: "Proxy-Authorization: Basic <base64 of user:password>".
    register(base64.b64encode(m.group(1).encode()), what + " (Basic credentials)")
    return True


def register_message(msg):
    """Walks a protobuf message: string fields whose names say they hold a
    secret, and the values of X- headers (key/value elements) other than the
    ones the transport shows."""
    try:
        fields = msg.ListFields()
    except AttributeError:
        return
    key = None
    for fd, value in fields:
        if fd.name == "key" and isinstance(value, str):
            key = value
    for fd, value in fields:
        values = value if fd.label == fd.LABEL_REPEATED else [value]
        for v in values:
            if hasattr(v, "ListFields"):
                if fd.name == "value" and key is not None and key.lower().startswith("x-") \
                        and key.lower() not in SHOWN_HEADERS:
                    for _, inner in v.ListFields():
                        if isinstance(inner, (str, bytes)):
                            register(inner, "%s header" % key, strict=False)
                register_message(v)
            elif isinstance(v, (str, bytes)) and SECRET_FIELD.search(fd.name):
                register(v, "field %s" % fd.name, strict=False)


def register_arguments(args):
    """Secrets in a command line: the value of --key and URL passwords."""
    args = [str(a) for a in args]
    for i, a in enumerate(args):
        if a == "--key" and i + 1 < len(args):
            register(args[i + 1], "API key (--key)", strict=False)
        elif a.startswith("--key="):
            register(a[len("--key="):], "API key (--key)", strict=False)
        register_url(a.partition("=")[2] if a.startswith("--") and "=" in a else a)


# ---------------------------------------------------------------------------
# Saving what sinks received

def _sink_path(kind, name):
    d = current()
    if d is None:
        return None
    path = os.path.join(d, kind, name)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    return path


def save(kind, prefix, data):
    """One captured output (print-config's, a command's standard error) as a
    file of its own."""
    path = _sink_path(kind, "%s-%d" % (prefix, next(_counter)))
    if path is not None and data:
        with open(path, "wb") as f:
            f.write(_as_bytes(data))


def append(kind, name, data):
    """A stream that a peer receives piece by piece (ring uploads, syslog
    datagrams)."""
    path = _sink_path(kind, name)
    if path is not None and data:
        with _lock, open(path, "ab") as f:
            f.write(_as_bytes(data) + b"\n")


def _is_log_name(name):
    return any(fnmatch.fnmatch(name, p) for p in LOG_NAMES)


def collect_logs(roots, dest, seen, skip=(), flat=()):
    """Copies the log files found under ``roots`` (and directly in the
    directories ``flat``) into ``dest``/files, those new or changed since the
    last call with the same ``seen`` dict. Trees in ``skip`` (the build and
    source trees) are not entered."""
    skip = [os.path.realpath(s) for s in skip if s]
    for root in list(roots) + list(flat):
        if not os.path.isdir(root):
            continue
        for top, dirs, files in os.walk(root):
            real = os.path.realpath(top)
            if root in flat:
                dirs[:] = []
            elif any(real == s or real.startswith(s + os.sep) for s in skip):
                dirs[:] = []
                continue
            dirs[:] = [d for d in dirs if d not in NOT_SINKS]
            for name in files:
                if not _is_log_name(name):
                    continue
                path = os.path.join(top, name)
                try:
                    st = os.lstat(path)
                except OSError:
                    continue
                if not stat.S_ISREG(st.st_mode):
                    continue
                mark = (st.st_ino, st.st_size, st.st_mtime_ns)
                if seen.get(path) == mark:
                    continue
                seen[path] = mark
                target = os.path.join(dest, "files", path.strip(os.sep).replace(os.sep, "%"))
                os.makedirs(os.path.dirname(target), exist_ok=True)
                try:
                    shutil.copyfile(path, target)
                except OSError:
                    pass


class ChildWatch:
    """Reads the command line of every process under ``pid`` (not of ``pid``
    itself) while it runs, a few times a second: any local user can read
    /proc/<pid>/cmdline, so it is a sink too. ``stop()`` saves each distinct
    command line once (as "<pid>: <arguments>", NULs as spaces) to the sink
    file cmdline/children-<pid> and returns them as (pid, [arguments])."""

    def __init__(self, pid, interval=0.01):
        self.pid = pid
        self._interval = interval
        self._seen = {}
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _descendants(self):
        found, todo = [], [self.pid]
        while todo:
            parent = todo.pop()
            try:
                tasks = os.listdir("/proc/%d/task" % parent)
            except OSError:
                continue
            for t in tasks:
                try:
                    with open("/proc/%d/task/%s/children" % (parent, t)) as f:
                        kids = [int(k) for k in f.read().split()]
                except (OSError, ValueError):
                    continue
                found.extend(kids)
                todo.extend(kids)
        return found

    def _run(self):
        while not self._stop.is_set():
            for child in self._descendants():
                try:
                    with open("/proc/%d/cmdline" % child, "rb") as f:
                        data = f.read()
                except OSError:
                    continue
                if data:
                    self._seen.setdefault((child, data), None)
            self._stop.wait(self._interval)

    def stop(self):
        self._stop.set()
        self._thread.join()
        lines = [b"%d: %s" % (child, data.rstrip(b"\0").replace(b"\0", b" ")) for child, data in self._seen]
        append("cmdline", "children-%d" % self.pid, b"\n".join(lines))
        return [(child, [a.decode(errors="replace") for a in data.split(b"\0")[:-1]])
                for child, data in self._seen]


# ---------------------------------------------------------------------------
# The scan

def _pem_der(pem):
    body = re.search(r"-----BEGIN [A-Z0-9 ]*PRIVATE KEY-----(.*?)-----END", pem, re.S)
    if body is None:
        return None
    lines = [l.strip() for l in body.group(1).splitlines()]
    # Encrypted PEM carries headers ("Proc-Type: ...") before a blank line.
    return base64.b64decode("".join(l for l in lines if l and ":" not in l))


def _openssl_der(pem, public):
    args = ["openssl", "pkey", "-outform", "DER"] + (["-pubout"] if public else [])
    r = subprocess.run(args, input=pem.encode(), capture_output=True)
    return r.stdout if r.returncode == 0 else b""


def _shared_with(der, public):
    """Which bytes of ``der`` the public key shares (runs of 8 or more)."""
    shared = [False] * len(der)
    w = 8
    if len(public) >= w:
        windows = {public[i:i + w] for i in range(len(public) - w + 1)}
        for i in range(len(der) - w + 1):
            if der[i:i + w] in windows:
                for j in range(i, i + w):
                    shared[j] = True
    return shared


def _mark_values(der, start, end, marks):
    """Marks the value bytes of the DER elements in der[start:end]: integers
    and strings, not tags, lengths, object identifiers or one-byte versions.
    An octet string that holds DER itself (the key inside PKCS#8) is walked
    into. False when the bytes are not DER."""
    i = start
    while i < end:
        tag = der[i]
        if i + 1 >= end:
            return False
        n = der[i + 1]
        i += 2
        if n & 0x80:
            k = n & 0x7F
            if k == 0 or k > 4 or i + k > end:
                return False
            n = int.from_bytes(der[i:i + k], "big")
            i += k
        if i + n > end:
            return False
        if tag & 0x20:
            if not _mark_values(der, i, i + n, marks):
                return False
        elif tag == 0x04 and n > 2 and der[i] == 0x30 and _mark_values(der, i, i + n, list(marks)):
            _mark_values(der, i, i + n, marks)
        elif tag in (0x02, 0x03, 0x04) and n > 1:
            for j in range(i, i + n):
                marks[j] = True
        i += n
    return True


def _private_mask(der, public):
    """The bytes of a key's DER that only the private key holds."""
    values = [False] * len(der)
    if not _mark_values(der, 0, len(der), values):
        values = [True] * len(der)
    shared = _shared_with(der, public)
    return [v and not p for v, p in zip(values, shared)]


def key_forms(pem):
    """(base64 pieces, hex pieces, raw pieces) by which a key is found: the
    pieces of each DER form that hold at least PRIVATE_MIN bytes that only
    the private key has (not its structure, not what its certificate shows)."""
    b64, hexes, raw = set(), set(), set()
    public = _openssl_der(pem, True)
    ders = [d for d in (_pem_der(pem), _openssl_der(pem, False)) if d]
    for der in ders:
        private = _private_mask(der, public)

        def secret(a, b):
            return sum(private[a:b]) >= PRIVATE_MIN
        joined = base64.b64encode(der).decode()
        # A piece starts at every third byte (every fourth character), so any
        # run of B64_PIECE + 3 characters of this encoding holds one whole.
        for k in range(0, (len(der) - B64_BYTES) // 3 + 1):
            if secret(3 * k, 3 * k + B64_BYTES):
                b64.add(joined[4 * k:4 * k + B64_PIECE].encode())
        for start in range(0, len(der) - DER_PIECE + 1):
            if secret(start, start + DER_PIECE):
                hexes.add(der[start:start + DER_PIECE].hex().encode())
                if start % 8 == 0:
                    raw.add(der[start:start + DER_PIECE])
    return b64, hexes, raw


class Secret:
    def __init__(self, what, value, origin):
        self.what = what
        self.value = value
        self.origin = origin

    def shown(self):
        return "%s (%d bytes, %r...)" % (self.what, len(self.value), self.value[:3])


def load_secrets(module_dir):
    """Secrets registered in every test directory of one test file. Returns
    (plain secrets, base64 pieces, hex pieces), each piece mapped to its Secret."""
    plain, b64, hexes = [], {}, {}
    keys_seen = set()
    for top, _, files in os.walk(module_dir):
        if SECRETS_FILE not in files:
            continue
        origin = os.path.relpath(top, module_dir)
        with open(os.path.join(top, SECRETS_FILE)) as f:
            for line in f:
                e = json.loads(line)
                if e["kind"] == "text":
                    plain.append(Secret(e["what"], base64.b64decode(e["value"]), origin))
                    continue
                digest = hashlib.sha1(e["pem"].encode()).digest()
                if digest in keys_seen:
                    continue
                keys_seen.add(digest)
                pb64, phex, praw = key_forms(e["pem"])
                for p in pb64:
                    b64[p] = Secret(e["what"] + ", base64 of its DER", p, origin)
                for p in phex:
                    hexes[p] = Secret(e["what"] + ", DER in hex", p, origin)
                for p in praw:
                    plain.append(Secret(e["what"] + ", raw DER", p, origin))
    # A key in any PEM form shows its armour, whatever key it is.
    plain.append(Secret("PEM armour of a private key", b"PRIVATE KEY-----", "(always)"))
    # The same value registered twice is looked for once.
    unique = {}
    for s in plain:
        unique.setdefault(s.value, s)
    return list(unique.values()), b64, hexes


B64_RUN = re.compile(rb"[A-Za-z0-9+/]{%d,}" % B64_PIECE)
HEX_RUN = re.compile(rb"[0-9a-fA-F]{%d,}" % (2 * DER_PIECE))


def _context(data, start, length):
    a = data.rfind(b"\n", 0, start) + 1
    b = data.find(b"\n", start + length)
    b = len(data) if b < 0 else b
    line = data[max(a, start - 120):min(b, start + length + 120)]
    return line.replace(data[start:start + length], b"<SECRET>").decode(errors="replace")


def scan_data(data, plain, b64, hexes):
    """Findings in one sink's bytes: (offset, Secret)."""
    found = []
    for s in plain:
        i = data.find(s.value)
        if i >= 0:
            found.append((i, s))
    for run_re, pieces, size in ((B64_RUN, b64, B64_PIECE), (HEX_RUN, hexes, 2 * DER_PIECE)):
        if not pieces:
            continue
        for m in run_re.finditer(data):
            run = m.group(0)
            if run_re is HEX_RUN:
                run = run.lower()
            for o in range(len(run) - size + 1):
                s = pieces.get(run[o:o + size])
                if s is not None:
                    found.append((m.start() + o, s))
                    break
    return found


def sink_files(module_dir):
    for top, _, files in os.walk(module_dir):
        for name in files:
            if name != SECRETS_FILE:
                yield os.path.join(top, name)


def scan(root):
    """Scans every test file's directory under ``root``. Returns (findings,
    stats): findings as (sink path, offset, Secret, context)."""
    findings = []
    stats = {"test files": 0, "sink files": 0, "sink bytes": 0, "secrets": 0, "key pieces": 0}
    for module in sorted(os.listdir(root)) if os.path.isdir(root) else []:
        module_dir = os.path.join(root, module)
        if not os.path.isdir(module_dir):
            continue
        stats["test files"] += 1
        plain, b64, hexes = load_secrets(module_dir)
        stats["secrets"] += len(plain) - 1          # not the armour
        stats["key pieces"] += len(b64) + len(hexes)
        for path in sink_files(module_dir):
            with open(path, "rb") as f:
                data = f.read()
            stats["sink files"] += 1
            stats["sink bytes"] += len(data)
            for offset, s in scan_data(data, plain, b64, hexes):
                findings.append((path, offset, s, _context(data, offset, len(s.value))))
    return findings, stats


def main(argv):
    if len(argv) != 2 or argv[0] != "scan":
        print("usage: sinks.py scan SINK_ROOT", file=sys.stderr)
        return 2
    root = argv[1]
    findings, stats = scan(root)
    print("scanned %(sink files)d sink files (%(sink bytes)d bytes) of %(test files)d test files "
          "for %(secrets)d secrets and %(key pieces)d pieces of private keys" % stats)
    for path, offset, s, context in findings:
        print("SECRET IN A LOG SINK: %s at offset %d: %s, registered by %s\n    %s"
              % (os.path.relpath(path, root), offset, s.shown(), s.origin, context))
    if findings:
        print("%d findings" % len(findings))
        return 1
    if stats["sink files"] == 0 or stats["secrets"] + stats["key pieces"] == 0:
        print("nothing to scan under %s: run the end-to-end tests first" % root)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
