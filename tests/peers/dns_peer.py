"""A name server that takes every query and never answers: a resolver that is
down without saying so. UDP datagrams are read and dropped; TCP connections
are accepted and held open without a reply. The name asked for in each query
is recorded.

Bind it on the sandbox's loopback only, and point a resolv.conf that only the
sandbox's own mount namespace sees at it::

    from dns_peer import SilentResolver
    with SilentResolver("127.0.0.1", 53) as dns:
        ...
        dns.queries      # [(transport, name)], e.g. ("udp", "4.33.22.11.in-addr.arpa")
        dns.first_asked(".in-addr.arpa")   # when the first such query came (monotonic)
        dns.wait_asked(".in-addr.arpa")    # the same, waiting for it up to a deadline

A query is recorded on the resolver's own thread, which may run only after the
client has given up on it: a test that reads what was asked once the client has
returned waits for the query it expects with wait_asked.
"""

import socket
import threading
import time


def query_name(packet):
    """The first question's name of a DNS message ("" when there is none)."""
    labels = []
    pos = 12
    while pos < len(packet):
        n = packet[pos]
        if n == 0 or n & 0xC0:
            break
        labels.append(packet[pos + 1:pos + 1 + n].decode("ascii", "replace"))
        pos += 1 + n
    return ".".join(labels)


class SilentResolver:
    def __init__(self, host="127.0.0.1", port=53):
        self._asked = []   # (time.monotonic(), transport, name)
        self._lock = threading.Condition()
        self._held = []
        self._udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self._udp.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._udp.bind((host, port))
        self._tcp = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._tcp.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._tcp.bind((host, port))
        self._tcp.listen(16)
        self._stopped = False
        self._threads = [threading.Thread(target=self._take_udp, daemon=True),
                         threading.Thread(target=self._take_tcp, daemon=True)]
        for t in self._threads:
            t.start()

    def _record(self, transport, packet):
        with self._lock:
            self._asked.append((time.monotonic(), transport, query_name(packet)))
            self._lock.notify_all()

    def _take_udp(self):
        while not self._stopped:
            try:
                data, _ = self._udp.recvfrom(4096)
            except OSError:
                return
            if data:
                self._record("udp", data)

    def _take_tcp(self):
        while not self._stopped:
            try:
                conn, _ = self._tcp.accept()
            except OSError:
                return
            conn.settimeout(1)
            try:
                data = conn.recv(4096)
            except OSError:
                data = b""
            if len(data) > 2:
                self._record("tcp", data[2:])   # after the length prefix
            with self._lock:
                self._held.append(conn)

    @property
    def queries(self):
        with self._lock:
            return [(transport, name) for _, transport, name in self._asked]

    def names(self):
        return [name for _, name in self.queries]

    def first_asked(self, suffix=""):
        """time.monotonic() of the first query for a name ending in ``suffix``,
        or None."""
        with self._lock:
            return next((t for t, _, name in self._asked if name.endswith(suffix)), None)

    def wait_asked(self, suffix="", timeout=60.0):
        """As first_asked, waiting up to ``timeout`` seconds for such a
        query; None when none came by then."""
        with self._lock:
            self._lock.wait_for(lambda: self.first_asked(suffix) is not None, timeout)
            return self.first_asked(suffix)

    def stop(self):
        self._stopped = True
        for s in (self._udp, self._tcp):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            s.close()
        for t in self._threads:
            t.join(5)
        with self._lock:
            for c in self._held:
                c.close()
            self._held = []

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()
