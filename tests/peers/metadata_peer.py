"""Cloud instance-metadata services and the ECS task-metadata endpoint as test
peers: canned replies by path, on the HTTP server of http_peer.py.

Bind them where the agent looks, on the sandbox's loopback only:
169.254.169.254:80 (EC2, Azure), 169.254.170.2:80 (ECS), or any loopback
address named by a DHCP lease file (CloudStack).

Python API::

    from metadata_peer import MetadataPeer, ec2_items, azure_items, ecs_task
    with MetadataPeer("169.254.169.254", 80) as md:
        md.set_items(ec2_items())               # path -> text body (or a reply dict)
        md.set_options(token=True)              # 401 until the token header comes
        ...
        md.records                              # every request (see http_peer.py)

Options (``set_options``; each keeps its value until set again):

    token         EC2 session tokens: item requests without the header
                  "X-AWS-EC2-Metadata-Token: <token>" get 401; a PUT of
                  "/latest/api/token" answers the token (``token_value``)
    token_value   the token handed out ("AQAEAtoken-1")
    token_reply   a reply dict for the token PUT instead (a refusal, junk)
    require_header  [name, value]: requests without it get 400 (Azure's
                  "Metadata: true")
    via           every reply carries "Via: 1.1 proxy"
    delay_ms      {path: ms}: those replies come late
    content_type  of every canned reply ("text/plain"; ECS: "application/json")

An item is a text body, or a dict of http_peer reply fields ("status",
"body", "headers", ...). Unknown paths get 404. The query is part of the path.

Command line: ``python3 metadata_peer.py --host ADDR --port N`` prints
{"port": N}, then takes the commands of http_peer.py plus
{"cmd": "items", "items": {...}} (replaces the items) and
{"cmd": "options", ...options...}.
"""

import json
import socket
import sys

import sinks
from http_peer import HttpPeer, serve_commands

TOKEN_PATH = "/latest/api/token"
TOKEN_HEADER = "x-aws-ec2-metadata-token"
EC2_INSTANCE_ID = "i-0123456789abcdef0"
EC2_ACCOUNT = "123456789012"
EC2_REGION = "eu-west-1"


class MetadataPeer(HttpPeer):
    def __init__(self, host="169.254.169.254", port=80, content_type="text/plain"):
        self._items = {}
        self._options = {"token": False, "token_value": "AQAEAtoken-1", "token_reply": None,
                         "require_header": None, "via": False, "delay_ms": {},
                         "content_type": content_type}
        super().__init__(host=host, port=port)

    def set_items(self, items):
        """Replaces the canned items (path -> text body or reply dict)."""
        with self._lock:
            self._items = dict(items)

    def set_options(self, **options):
        with self._lock:
            for k, v in options.items():
                if k not in self._options:
                    raise KeyError(k)
                self._options[k] = v

    def stop(self):
        # The services live on fixed ports: the next peer binds the same one
        # at once, so the accept that holds the listener is woken first.
        try:
            self._listener.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        super().stop()

    def _take_reply(self, path, rec=None):
        headers = {k.lower(): v for k, v in (rec or {}).get("headers", [])}
        method = (rec or {}).get("method", "GET")
        with self._lock:
            o = dict(self._options)
            item = self._items.get(path)
        if path == TOKEN_PATH and method == "PUT" and o["token"]:
            # A session token handed to the agent must reach no log.
            sinks.register(o["token_value"], "metadata session token", strict=False)
            reply = dict(o["token_reply"] or {"status": 200, "body": o["token_value"]})
        elif o["require_header"] and headers.get(o["require_header"][0].lower()) != o["require_header"][1]:
            reply = {"status": 400, "body": "required header missing"}
        elif o["token"] and headers.get(TOKEN_HEADER) != o["token_value"]:
            reply = {"status": 401, "body": "token required"}
        elif item is None:
            reply = {"status": 404, "body": "not found"}
        elif isinstance(item, dict):
            reply = dict(item)
        else:
            reply = {"status": 200, "body": item}
        hdrs = list(reply.get("headers", []))
        if not any(k.lower() == "content-type" for k, _ in hdrs):
            hdrs.append(["Content-Type", o["content_type"]])
        if o["via"]:
            hdrs.append(["Via", "1.1 proxy"])
        reply["headers"] = hdrs
        if path in o["delay_ms"]:
            reply["delay_ms"] = o["delay_ms"][path]
        return reply


def ec2_items(instance_id=EC2_INSTANCE_ID, account=EC2_ACCOUNT, region=EC2_REGION,
              macs=("0a:1b:2c:3d:4e:5f",)):
    """A plain EC2 instance: one or more interfaces in one VPC."""
    m = "/latest/meta-data/"
    items = {
        m: "ami-id\ninstance-id\n",
        m + "public-hostname": "ec2-203-0-113-10.%s.compute.amazonaws.com" % region,
        m + "local-hostname": "ip-10-0-0-5.%s.compute.internal" % region,
        m + "instance-id": instance_id,
        m + "instance-type": "t3.micro",
        m + "ami-id": "ami-0abcdef1234567890",
        m + "placement/availability-zone": region + "a",
        m + "public-ipv4": "203.0.113.10",
        m + "local-ipv4": "10.0.0.5",
        m + "network/interfaces/macs/": "".join(mac + "/\n" for mac in macs),
        "/latest/dynamic/instance-identity/document": json.dumps({
            "accountId": account, "region": region, "instanceId": instance_id,
            "instanceType": "t3.micro", "availabilityZone": region + "a"}),
    }
    for mac in macs:
        p = m + "network/interfaces/macs/%s/" % mac
        items[p + "vpc-id"] = "vpc-0123abcd"
        items[p + "owner-id"] = account
        items[p + "mac"] = mac
        items[p + "public-ipv4s"] = "203.0.113.10"
        items[p + "local-ipv4s"] = "10.0.0.5\n10.0.0.6"
    return items


AZURE_Q = "?api-version=2017-08-01&format=text"


def azure_items(vm_id="5c08b38e-4d57-4c23-ac45-aca61037f084", subscription="8d10da13-8125-4ba9-a717-bf7490507b3d"):
    """An Azure VM with one interface, one IPv4 address pair."""
    c = "/metadata/instance/compute/"
    n = "/metadata/instance/network/interface/"
    items = {
        "/metadata/instance/" + AZURE_Q: "compute/\nnetwork/\n",
        c + "name" + AZURE_Q: "vm-web-1",
        c + "vmSize" + AZURE_Q: "Standard_B1s",
        c + "zone?api-version=2017-12-01&format=text": "2",
        c + "location" + AZURE_Q: "westeurope",
        c + "subscriptionId" + AZURE_Q: subscription,
        c + "resourceGroupName" + AZURE_Q: "rg-web",
        n + AZURE_Q: "0/\n",
        n + "0/macAddress" + AZURE_Q: "000D3A1B2C3D",
        n + "0/ipv4/ipAddress/" + AZURE_Q: "0/\n",
        n + "0/ipv4/ipAddress/0/publicIpAddress" + AZURE_Q: "198.51.100.7",
        n + "0/ipv4/ipAddress/0/privateIpAddress" + AZURE_Q: "10.1.0.4",
        n + "0/ipv6/ipAddress/" + AZURE_Q: "",
    }
    if vm_id is not None:
        items[c + "vmId" + AZURE_Q] = vm_id
    return items


def ecs_task(launch_type="FARGATE", arn=None, containers=None, **extra):
    """An ECS task document (the members the agent reads)."""
    doc = {
        "TaskARN": arn or "arn:aws:ecs:us-east-1:111122223333:task/prod-cluster/0123456789abcdef0123456789abcdef",
        "Family": "web",
        "Revision": "7",
        "AvailabilityZone": "us-east-1b",
        "Containers": containers if containers is not None else [],
    }
    if launch_type is not None:
        doc["LaunchType"] = launch_type
    doc.update(extra)
    return json.dumps(doc)


def main(argv):
    import argparse
    ap = argparse.ArgumentParser(description="Metadata service test peer (commands on stdin)")
    ap.add_argument("--host", default="169.254.169.254")
    ap.add_argument("--port", type=int, default=80)
    ap.add_argument("--content-type", default="text/plain")
    args = ap.parse_args(argv)
    peer = MetadataPeer(args.host, args.port, args.content_type)

    def items(cmd):
        peer.set_items(cmd.get("items", {}))
        return {"ok": True}

    def options(cmd):
        peer.set_options(**{k: v for k, v in cmd.items() if k != "cmd"})
        return {"ok": True}

    serve_commands(peer, {"port": peer.port}, commands={"items": items, "options": options})


if __name__ == "__main__":
    main(sys.argv[1:])
