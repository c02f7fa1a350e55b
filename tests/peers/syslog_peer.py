#!/usr/bin/python3
"""Remote syslog as a test peer: a UDP receiver on loopback that keeps every
datagram the agent sends ("<priority>date program[pid]: CODE..." lines) and
copies it into the running test's sink directory (tests/peers/sinks.py).

The agent sends to its controller's host on port 514 when the controller
switches its log mode to syslog, so that is the default port::

    from syslog_peer import SyslogPeer
    with SyslogPeer() as syslog:            # 127.0.0.1:514 (port=0: a free one)
        ...
        syslog.lines()                     # every datagram as text, in order
        syslog.wait_for(lambda lines: ..., timeout=60)

Command line: ``python3 syslog_peer.py [--host H] [--port N]`` prints every
datagram.
"""

import argparse
import socket
import sys
import threading
import time

import sinks


class SyslogPeer:
    def __init__(self, host="127.0.0.1", port=514):
        self.sock = socket.socket(socket.AF_INET6 if ":" in host else socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind((host, port))
        self.port = self.sock.getsockname()[1]
        self.datagrams = []
        self.output = None
        self._cond = threading.Condition()
        self._thread = threading.Thread(target=self._receive, name="kiv-syslog-peer", daemon=True)
        self._running = False

    def _receive(self):
        while self._running:
            try:
                data, _ = self.sock.recvfrom(65536)
            except OSError:
                return
            if not self._running:
                return
            sinks.append("syslog", "udp-%d" % self.port, data)
            with self._cond:
                self.datagrams.append(data)
                self._cond.notify_all()
            if self.output is not None:
                self.output.write(data.decode(errors="replace") + "\n")
                self.output.flush()

    def start(self):
        self._running = True
        self._thread.start()
        return self

    def stop(self):
        if not self._running:
            return
        self._running = False
        # Wakes the receiver: a datagram to itself, then the socket goes.
        try:
            with socket.socket(self.sock.family, socket.SOCK_DGRAM) as s:
                s.sendto(b"", self.sock.getsockname())
        except OSError:
            pass
        self._thread.join(5)
        self.sock.close()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    def lines(self):
        with self._cond:
            return [d.decode(errors="replace") for d in self.datagrams]

    def wait_for(self, predicate, timeout=60.0):
        """Waits until ``predicate(lines)`` is true and returns its value;
        raises TimeoutError."""
        end = time.monotonic() + timeout
        with self._cond:
            while True:
                v = predicate([d.decode(errors="replace") for d in self.datagrams])
                if v:
                    return v
                left = end - time.monotonic()
                if left <= 0:
                    raise TimeoutError("syslog: condition not met within %.1f s; %d datagrams"
                                       % (timeout, len(self.datagrams)))
                self._cond.wait(left)


def main(argv):
    ap = argparse.ArgumentParser(description="Receives syslog datagrams and prints them")
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--port", type=int, default=514)
    args = ap.parse_args(argv)
    peer = SyslogPeer(args.host, args.port)
    peer.output = sys.stdout
    peer.start()
    print("syslog peer on %s:%d" % (args.host, peer.port), flush=True)
    try:
        threading.Event().wait()
    except KeyboardInterrupt:
        pass
    peer.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
