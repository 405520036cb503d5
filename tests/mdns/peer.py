"""An independent mDNS peer for the LAN discovery tests, built on python3-zeroconf.

Run it with Debian's /usr/bin/python3, and only inside a network namespace that
tests/mdns/run-netns-tests made (it refuses otherwise). It binds to the one
interface address it is given.

  peer.py browse SECONDS ADDRESS
      browses for SECONDS, then prints each service found as one JSON line:
      name (instance), server, port, ipv4, ipv6, txt.
  peer.py watch SECONDS ADDRESS
      prints "added NAME" and "removed NAME" as they happen, for SECONDS.
  peer.py register ADDRESS NAME PORT [options]
      registers the instance NAME, prints "registered", keeps it until SIGTERM,
      unregisters it and prints "unregistered". Options:
        --address A        an address of the service (repeatable, any family)
        --server S         the host name (default: "<NAME without blanks>.local.")
        --prop KEY=VALUE   a TXT property (repeatable)
        --prop-bare KEY    a TXT property without value
        --txt-hex HEX      the raw TXT record data instead of properties
        --cooperating      skip probing, so that another peer may hold the name
"""

import argparse
import json
import os
import signal
import socket
import sys
import threading
import time

from zeroconf import IPVersion, ServiceBrowser, ServiceInfo, ServiceStateChange, Zeroconf

SERVICE_TYPE = "_quillet._tcp.local."


def refuse_outside_private_netns():
    caller = os.environ.get("QUILLET_MDNS_CALLER_NETNS", "")
    own = str(os.stat("/proc/self/ns/net").st_ino)
    try:
        init = str(os.stat("/proc/1/ns/net").st_ino)
    except OSError:
        init = None
    if not caller or own == caller or own == init:
        sys.exit("peer.py: refusing to run outside a network namespace made by run-netns-tests")


def instance_of(full_name):
    return full_name[: -len("." + SERVICE_TYPE)] if full_name.endswith("." + SERVICE_TYPE) else full_name


def decode(value):
    return None if value is None else value.decode("utf-8", "replace")


def browse(zc, seconds):
    names = set()

    def on_change(zeroconf, service_type, name, state_change):
        if state_change is ServiceStateChange.Added:
            names.add(name)

    ServiceBrowser(zc, SERVICE_TYPE, handlers=[on_change])
    time.sleep(seconds)
    lines = []
    for name in sorted(names):
        info = zc.get_service_info(SERVICE_TYPE, name, timeout=3000)
        if info is None:
            lines.append({"name": instance_of(name), "unresolved": True})
            continue
        lines.append(
            {
                "name": instance_of(info.name),
                "server": info.server,
                "port": info.port,
                "ipv4": sorted(info.parsed_addresses(IPVersion.V4Only)),
                "ipv6": sorted(info.parsed_addresses(IPVersion.V6Only)),
                "txt": {decode(k): decode(v) for k, v in info.properties.items()},
            }
        )
    for line in lines:
        print(json.dumps(line, sort_keys=True, ensure_ascii=False), flush=True)


def watch(zc, seconds):
    def on_change(zeroconf, service_type, name, state_change):
        if state_change is ServiceStateChange.Added:
            print("added", instance_of(name), flush=True)
        elif state_change is ServiceStateChange.Removed:
            print("removed", instance_of(name), flush=True)

    ServiceBrowser(zc, SERVICE_TYPE, handlers=[on_change])
    time.sleep(seconds)


def register(zc, args):
    addresses = [socket.inet_pton(socket.AF_INET6 if ":" in a else socket.AF_INET, a) for a in args.address]
    if args.txt_hex is not None:
        properties = bytes.fromhex(args.txt_hex)
    else:
        properties = {}
        for prop in args.prop:
            key, _, value = prop.partition("=")
            properties[key] = value
        for key in args.prop_bare:
            properties[key] = None
    server = args.server or args.name.replace(" ", "-") + ".local."
    info = ServiceInfo(
        SERVICE_TYPE,
        args.name + "." + SERVICE_TYPE,
        port=args.port,
        properties=properties,
        server=server,
        addresses=addresses,
    )
    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    signal.signal(signal.SIGINT, lambda *_: stop.set())
    zc.register_service(info, cooperating_responders=args.cooperating, allow_name_change=False)
    print("registered", flush=True)
    while not stop.wait(0.2):
        pass
    zc.unregister_service(info)
    print("unregistered", flush=True)


def main():
    refuse_outside_private_netns()
    parser = argparse.ArgumentParser()
    sub = parser.add_subparsers(dest="command", required=True)
    for command in ("browse", "watch"):
        p = sub.add_parser(command)
        p.add_argument("seconds", type=float)
        p.add_argument("interface")
    p = sub.add_parser("register")
    p.add_argument("interface")
    p.add_argument("name")
    p.add_argument("port", type=int)
    p.add_argument("--address", action="append", default=[])
    p.add_argument("--server")
    p.add_argument("--prop", action="append", default=[])
    p.add_argument("--prop-bare", action="append", default=[])
    p.add_argument("--txt-hex")
    p.add_argument("--cooperating", action="store_true")
    args = parser.parse_args()

    zc = Zeroconf(interfaces=[args.interface], ip_version=IPVersion.V4Only)
    try:
        if args.command == "browse":
            browse(zc, args.seconds)
        elif args.command == "watch":
            watch(zc, args.seconds)
        else:
            register(zc, args)
    finally:
        zc.close()


if __name__ == "__main__":
    main()
