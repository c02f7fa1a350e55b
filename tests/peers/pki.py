"""A throw-away test PKI made with the ``openssl`` command.

Nothing here is committed key material: every call of :func:`make_pki` creates a
fresh CA, a server certificate and a client certificate in the directory it is
given (normally a temporary one), plus a second, unrelated CA whose trust must
fail. Keys are EC P-256, so making a PKI takes a fraction of a second.

Python API::

    from pki import make_pki
    pki = make_pki(tmpdir, server_names=["localhost", "127.0.0.1",
                                         "controller.example.test"],
                   client_cn="0A1B2C3D-HOST")
    pki.ca_crt, pki.server_crt, pki.server_key     # file paths
    pki.client_crt, pki.client_key                 # the agent's host identity
    pki.other_ca_crt                               # a CA that signed nothing here
    ctx = pki.server_context(require_client_cert=True, alpn=["h2", "http/1.1"])
    crt, key = pki.issue("second-host", client=True)   # more identities

Command line (for tests written in other languages)::

    python3 pki.py DIR [--name NAME]... [--client-cn CN]

prints one JSON object with the file paths.
"""

import ipaddress
import json
import os
import ssl
import subprocess
import sys

import sinks

OPENSSL = "/usr/bin/openssl"


def _run(args, cwd):
    proc = subprocess.run([OPENSSL] + args, cwd=cwd, capture_output=True, text=True)
    if proc.returncode != 0:
        raise RuntimeError("openssl %s failed: %s" % (" ".join(args), proc.stderr.strip()))


def _new_key(path, cwd):
    _run(["genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256",
          "-out", path], cwd)
    os.chmod(os.path.join(cwd, path), 0o600)
    # No log sink of the programs may ever show a key of a test PKI.
    sinks.register_key(os.path.join(cwd, path), "test PKI key " + os.path.basename(path))


def _san_entry(name):
    try:
        ipaddress.ip_address(name)
        return "IP:" + name
    except ValueError:
        return "DNS:" + name


class Pki:
    """File paths of one test PKI (all absolute) and helpers to use them."""

    def __init__(self, directory):
        self.directory = os.path.abspath(directory)
        self.ca_crt = self._path("ca.crt")
        self.ca_key = self._path("ca.key")
        self.other_ca_crt = self._path("other_ca.crt")
        self.other_ca_key = self._path("other_ca.key")
        self.server_crt = self._path("server.crt")
        self.server_key = self._path("server.key")
        self.client_crt = self._path("client.crt")
        self.client_key = self._path("client.key")
        self._serial = 1

    def _path(self, name):
        return os.path.join(self.directory, name)

    def _make_ca(self, crt, key, cn):
        _new_key(os.path.basename(key), self.directory)
        _run(["req", "-x509", "-new", "-key", key, "-out", crt, "-days", "2",
              "-subj", "/CN=" + cn,
              "-addext", "basicConstraints=critical,CA:TRUE",
              "-addext", "keyUsage=critical,keyCertSign,cRLSign"], self.directory)

    def issue(self, name, sans=(), client=False, ca_crt=None, ca_key=None):
        """Issues a certificate with CN ``name`` signed by the test CA (or the
        CA given). ``sans`` are DNS names or IP addresses for a server
        certificate. Returns (certificate path, key path)."""
        base = name.replace("/", "_").replace(":", "_")
        crt, key, csr = self._path(base + ".crt"), self._path(base + ".key"), self._path(base + ".csr")
        ext = self._path(base + ".ext")
        _new_key(os.path.basename(key), self.directory)
        _run(["req", "-new", "-key", key, "-out", csr, "-subj", "/CN=" + name], self.directory)
        lines = ["basicConstraints=CA:FALSE",
                 "keyUsage=critical,digitalSignature,keyEncipherment",
                 "extendedKeyUsage=" + ("clientAuth" if client else "serverAuth")]
        if sans:
            lines.append("subjectAltName=" + ",".join(_san_entry(s) for s in sans))
        with open(ext, "w") as f:
            f.write("\n".join(lines) + "\n")
        self._serial += 1
        _run(["x509", "-req", "-in", csr, "-CA", ca_crt or self.ca_crt,
              "-CAkey", ca_key or self.ca_key, "-set_serial", str(self._serial),
              "-days", "2", "-out", crt, "-extfile", ext], self.directory)
        os.unlink(csr)
        os.unlink(ext)
        return crt, key

    def server_context(self, require_client_cert=True, alpn=None, client_ca=None):
        """A server-side SSLContext with the server certificate. With
        ``require_client_cert`` a client certificate signed by the test CA (or
        ``client_ca``) is required and checked."""
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(self.server_crt, self.server_key)
        if require_client_cert:
            ctx.verify_mode = ssl.CERT_REQUIRED
            ctx.load_verify_locations(client_ca or self.ca_crt)
        if alpn:
            ctx.set_alpn_protocols(list(alpn))
        return ctx

    def client_context(self, with_cert=True):
        """A client-side SSLContext trusting the test CA, presenting the client
        certificate when ``with_cert``."""
        ctx = ssl.create_default_context(cafile=self.ca_crt)
        if with_cert:
            ctx.load_cert_chain(self.client_crt, self.client_key)
        return ctx

    def as_dict(self):
        return {k: getattr(self, k) for k in (
            "ca_crt", "other_ca_crt", "server_crt", "server_key", "client_crt", "client_key")}


def make_pki(directory, server_names=("localhost", "127.0.0.1"), client_cn="test-host"):
    """Creates the directory when needed and a fresh PKI in it: the test CA, a
    server certificate for ``server_names`` (CN = the first name), a client
    certificate with CN ``client_cn``, and an unrelated second CA."""
    os.makedirs(directory, exist_ok=True)
    pki = Pki(directory)
    pki._make_ca(pki.ca_crt, pki.ca_key, "Test CA")
    pki._make_ca(pki.other_ca_crt, pki.other_ca_key, "Other Test CA")
    names = list(server_names)
    crt, key = pki.issue(names[0], sans=names)
    os.replace(crt, pki.server_crt)
    os.replace(key, pki.server_key)
    crt, key = pki.issue(client_cn, client=True)
    os.replace(crt, pki.client_crt)
    os.replace(key, pki.client_key)
    return pki


def main(argv):
    import argparse
    ap = argparse.ArgumentParser(description="Make a test PKI in DIR")
    ap.add_argument("dir")
    ap.add_argument("--name", action="append", default=[],
                    help="server name or address (repeatable; default localhost, 127.0.0.1)")
    ap.add_argument("--client-cn", default="test-host")
    args = ap.parse_args(argv)
    pki = make_pki(args.dir, server_names=args.name or ("localhost", "127.0.0.1"),
                   client_cn=args.client_cn)
    print(json.dumps(pki.as_dict()))


if __name__ == "__main__":
    main(sys.argv[1:])
