"""The private TCP fault proxy (toxiproxy's server) that the lake tests, and
the latency bench, put between the ops and their catalog server or object
store, driven through scripts/proxy_start.sh and proxy_stop.sh and its HTTP
API on loopback. Standard library only.

    server = start_fault_proxy()
    link = server.link("catalog", "127.0.0.1:5432")   # listens on a free loopback port
    link.silence()        # bytes stop flowing, connections stay open
    link.heal()           # every fault removed
    stop_fault_proxy(server)
"""

from __future__ import annotations

import itertools
import json
import os
import subprocess
import urllib.request
from dataclasses import dataclass
from pathlib import Path

SCRIPTS = Path(__file__).resolve().parent

_names = itertools.count()


@dataclass
class Link:
    """One proxied TCP link: clients connect to `port` on 127.0.0.1."""
    server: "FaultProxy"
    name: str
    port: int

    def _toxic(self, kind: str, stream: str, **attributes) -> None:
        self.server.api("POST", f"/proxies/{self.name}/toxics",
                        {"name": f"{kind}_{stream}", "type": kind, "stream": stream,
                         "toxicity": 1.0, "attributes": attributes})

    def silence(self, stream: str = "upstream") -> None:
        """Nothing more gets through (to the server by default); open
        connections stay open, as behind a failed NAT or a dead host."""
        self._toxic("timeout", stream, timeout=0)

    def cut_after(self, sent: int, stream: str = "upstream") -> None:
        """Closes each connection once `sent` bytes went through it (counted
        from now): from the client (upstream) or to it (downstream)."""
        self._toxic("limit_data", stream, bytes=sent)

    def reset_mid_transfer(self, rate_kb: int, after_ms: int) -> None:
        """Lets only `rate_kb` KB/s go up and resets (TCP RST) each connection
        `after_ms` after it opened: a larger upload is cut while under way."""
        self._toxic("bandwidth", "upstream", rate=rate_kb)
        self._toxic("reset_peer", "upstream", timeout=after_ms)

    def latency(self, milliseconds: int) -> None:
        """Delays each direction by `milliseconds`."""
        self._toxic("latency", "upstream", latency=milliseconds, jitter=0)
        self._toxic("latency", "downstream", latency=milliseconds, jitter=0)

    def heal(self) -> None:
        """Removes every fault; connections cut meanwhile stay cut."""
        for toxic in self.server.api("GET", f"/proxies/{self.name}/toxics"):
            self.server.api("DELETE", f"/proxies/{self.name}/toxics/{toxic['name']}")

    def drop_connections(self) -> None:
        """Closes every connection through the link, which then takes new ones."""
        self.server.api("POST", f"/proxies/{self.name}", {"enabled": False})
        self.server.api("POST", f"/proxies/{self.name}", {"enabled": True})

    def bytes_sent_up(self) -> int:
        """Bytes the link has passed on from its clients to the server so far."""
        with urllib.request.urlopen(f"http://127.0.0.1:{self.server.port}/metrics",
                                    timeout=10) as answer:
            text = answer.read().decode()
        total = 0
        for line in text.splitlines():
            if (line.startswith("toxiproxy_proxy_sent_bytes_total{") and
                    'direction="upstream"' in line and f'proxy="{self.name}"' in line):
                total += int(float(line.rsplit(" ", 1)[1]))
        return total

    def remove(self) -> None:
        self.server.api("DELETE", f"/proxies/{self.name}")


@dataclass
class FaultProxy:
    folder: str
    port: int

    def api(self, method: str, path: str, body: dict | None = None):
        data = None if body is None else json.dumps(body).encode()
        request = urllib.request.Request(f"http://127.0.0.1:{self.port}{path}", data=data,
                                         method=method,
                                         headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(request, timeout=10) as answer:
            text = answer.read()
        return json.loads(text) if text.strip() else None

    def link(self, label: str, upstream: str) -> Link:
        """A new link to `upstream` (host:port) on a free loopback port."""
        name = f"{label}_{os.getpid()}_{next(_names)}"
        made = self.api("POST", "/proxies", {"name": name, "listen": "127.0.0.1:0",
                                             "upstream": upstream, "enabled": True})
        return Link(self, name, int(made["listen"].rsplit(":", 1)[1]))


def start_fault_proxy() -> FaultProxy:
    # The proxy is a Go program: a sanitizer runtime preloaded into the tests
    # (make test-asan) must not reach it, nor its start script's tools.
    env = {name: value for name, value in os.environ.items()
           if name not in ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS", "PYTHONMALLOC")}
    done = subprocess.run([str(SCRIPTS / "proxy_start.sh")], capture_output=True, text=True,
                          timeout=60, env=env)
    if done.returncode != 0:
        raise RuntimeError(f"scripts/proxy_start.sh failed:\n{done.stderr}")
    settings = dict(line.split("=", 1) for line in done.stdout.split())
    return FaultProxy(settings["ORVANE_PROXY_DIR"], int(settings["ORVANE_PROXY_PORT"]))


def stop_fault_proxy(server: FaultProxy) -> None:
    env = {name: value for name, value in os.environ.items() if name != "LD_PRELOAD"}
    subprocess.run([str(SCRIPTS / "proxy_stop.sh"), server.folder], check=True, timeout=60, env=env)
