"""Test hosts: network namespaces joined by a Linux bridge.

    with TestHosts(3) as hosts:
        hosts[0].name, hosts[0].address   # "vxn3f9a1c0", "10.231.57.1"

Each host is a namespace with its loopback up and one veth pair whose other
end is a port of a bridge of its own; every host has an address on a private
/24 (10.231.X.0/24, X picked per run). The bridge carries no address, so
nothing a test sends (broadcasts included) leaves the hosts it made. Names
carry a random tag, so runs side by side never meet; everything is removed on
exit, whatever happened. `unavailable()` tells why hosts cannot be made here
(tests skip with it).
"""

import os
import random
import shutil
import subprocess
import uuid


def _ip(*args, check=True):
    return subprocess.run(["ip", *args], check=check, capture_output=True, text=True, timeout=20)


def unavailable():
    """Why namespaces cannot be made here, or None."""
    if shutil.which("ip") is None:
        return "the ip tool (iproute2) is not installed"
    if os.geteuid() != 0:
        return "network namespaces need root"
    return None


class Host:
    def __init__(self, name, address):
        self.name = name
        self.address = address


class TestHosts:
    __test__ = False  # not a test class

    def __init__(self, count):
        self.count = count
        self.tag = uuid.uuid4().hex[:6]
        self.bridge = f"vxb{self.tag}"
        self.subnet = random.randint(1, 254)
        self.hosts = []
        self._made_bridge = False

    def __enter__(self):
        try:
            _ip("link", "add", self.bridge, "type", "bridge")
            self._made_bridge = True
            _ip("link", "set", self.bridge, "up")
            for i in range(self.count):
                ns = f"vxn{self.tag}{i}"
                outer, inner = f"vx{self.tag}o{i}", f"vx{self.tag}i{i}"
                address = f"10.231.{self.subnet}.{i + 1}"
                _ip("netns", "add", ns)
                self.hosts.append(Host(ns, address))
                _ip("link", "add", outer, "type", "veth", "peer", "name", inner)
                _ip("link", "set", inner, "netns", ns)
                _ip("link", "set", outer, "master", self.bridge, "up")
                _ip("-n", ns, "link", "set", "lo", "up")
                _ip("-n", ns, "addr", "add", f"{address}/24", "dev", inner)
                _ip("-n", ns, "link", "set", inner, "up")
        except BaseException:
            self.__exit__(None, None, None)
            raise
        return self

    def __exit__(self, *exc):
        # Deleting a namespace deletes its end of the pair, and with it the other.
        for host in self.hosts:
            _ip("netns", "del", host.name, check=False)
        if self._made_bridge:
            _ip("link", "del", self.bridge, check=False)
        self.hosts = []
        return False

    def __getitem__(self, i):
        return self.hosts[i]
