"""A small recording HTTP proxy for tests, on loopback.

It forwards absolute-form requests ("GET http://host:port/path HTTP/1.1") to
the origin and tunnels CONNECT requests (for HTTPS), and records each request
it received from the client: method, target, headers (Proxy-Authorization
included, so a test can check what credentials went out).

Python API::

    from proxy_peer import RecordingProxy
    with RecordingProxy() as proxy:
        ...   # the client uses "http://127.0.0.1:%d" % proxy.port as its proxy
        rec = proxy.wait_records(1)[0]   # {"method", "target", "headers", "conn"}

Only loopback origins are allowed: a test proxy never reaches the outside.

Command line: ``python3 proxy_peer.py`` prints {"port": N}, then answers
{"cmd": "records"} lines on standard input with {"records": [...]}.
"""

import json
import socket
import sys
import threading

from http_peer import Recorder, no_delay

_ALLOWED = ("127.", "localhost", "::1", "[::1]")


class RecordingProxy(Recorder):
    def __init__(self, host="127.0.0.1", port=0):
        super().__init__()
        self._listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._listener.bind((host, port))
        self.port = self._listener.getsockname()[1]
        self._start_accepting(32)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()

    def stop(self):
        self._stopping = True
        try:
            self._listener.close()
        except OSError:
            pass

    @staticmethod
    def _split_hostport(text, default_port):
        if text.startswith("["):
            host, _, rest = text[1:].partition("]")
            port = rest[1:] if rest.startswith(":") else ""
        elif text.count(":") == 1:
            host, port = text.split(":")
        else:
            host, port = text, ""
        return host, int(port) if port else default_port

    def _serve(self, sock, cid):
        upstream = None
        try:
            buf = b""
            while b"\r\n\r\n" not in buf:
                data = sock.recv(65536)
                if not data:
                    return
                buf += data
            head, rest = buf.split(b"\r\n\r\n", 1)
            lines = head.decode("latin-1").split("\r\n")
            method, target, version = (lines[0].split(" ") + ["", ""])[:3]
            headers = [[k.strip(), v.strip()] for k, v in
                       (l.split(":", 1) for l in lines[1:] if ":" in l)]
            with self._lock:
                self._records.append({"conn": cid, "method": method, "target": target,
                                      "version": version, "headers": headers})
                self._lock.notify_all()
            if method == "CONNECT":
                host, port = self._split_hostport(target, 443)
            else:
                if not target.startswith("http://"):
                    sock.sendall(b"HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n")
                    return
                authority, _, path = target[len("http://"):].partition("/")
                host, port = self._split_hostport(authority, 80)
                # One request per client connection: the origin closes after its
                # reply, so a reused client connection never sends it an
                # absolute-form request line.
                kept = [l for l in lines[1:]
                        if not l.lower().startswith(("proxy-", "connection:", "keep-alive:"))]
                kept.append("Connection: close")
                head = ("%s /%s %s\r\n" % (method, path, version) + "\r\n".join(kept)).encode("latin-1")
            if not host.startswith(_ALLOWED):
                sock.sendall(b"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n")
                return
            try:
                upstream = no_delay(socket.create_connection((host, port), timeout=10))
                upstream.settimeout(None)
            except OSError:
                sock.sendall(b"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n")
                return
            if method == "CONNECT":
                sock.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
                if rest:
                    upstream.sendall(rest)
            else:
                upstream.sendall(head + b"\r\n\r\n" + rest)
            t = threading.Thread(target=self._pump, args=(upstream, sock), daemon=True)
            t.start()
            self._pump(sock, upstream)
            t.join(timeout=10)
        except OSError:
            pass
        finally:
            for s in (sock, upstream):
                if s is not None:
                    try:
                        s.close()
                    except OSError:
                        pass

    @staticmethod
    def _pump(src, dst):
        try:
            while True:
                data = src.recv(65536)
                if not data:
                    break
                dst.sendall(data)
        except OSError:
            pass
        try:
            dst.shutdown(socket.SHUT_WR)
        except OSError:
            pass


def main():
    proxy = RecordingProxy()
    print(json.dumps({"port": proxy.port}), flush=True)
    for line in sys.stdin:
        if not line.strip():
            continue
        cmd = json.loads(line)
        if cmd.get("cmd") == "records":
            out = {"records": proxy.records, "connections": proxy.connections}
        else:
            out = {"error": "unknown command"}
        print(json.dumps(out), flush=True)
    proxy.stop()


if __name__ == "__main__":
    main()
