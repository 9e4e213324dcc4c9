"""A loopback HTTP server (127.0.0.1, a free port) that answers 404 and logs
every path asked for: what reaches it is what would have reached the network.
It runs in a process of its own: an op holds the interpreter lock while
DuckDB waits for an answer, so a server thread of the test's own process
could never give one."""

import contextlib
import subprocess
import sys
import tempfile
from pathlib import Path

SERVER = r"""
import http.server
import sys

log = open(sys.argv[1], "a", buffering=1)


class LoggingHandler(http.server.BaseHTTPRequestHandler):
    timeout = 5  # a client that stalls does not hold the server

    def do_GET(self):
        log.write(self.path + "\n")  # before the answer, so the caller sees it logged
        self.send_error(404)

    do_HEAD = do_GET

    def log_message(self, *args):
        pass


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), LoggingHandler)
print(server.server_port, flush=True)
server.serve_forever()
"""


class LoopbackServer:
    def __init__(self, port: int, log: Path):
        self.server_port = port
        self._log = log

    @property
    def requests(self) -> list[str]:
        return self._log.read_text().splitlines()


@contextlib.contextmanager
def loopback_server():
    with tempfile.TemporaryDirectory() as folder:
        log = Path(folder) / "requests.log"
        log.touch()
        process = subprocess.Popen([sys.executable, "-c", SERVER, str(log)],
                                   stdout=subprocess.PIPE, text=True)
        try:
            port = int(process.stdout.readline())
            yield LoopbackServer(port, log)
        finally:
            process.kill()
            process.wait(timeout=10)
            process.stdout.close()
