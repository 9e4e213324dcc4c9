"""A loopback HTTP server (127.0.0.1, a free port) that answers 404 and logs
every path asked for: what reaches it is what would have reached the network."""

import contextlib
import http.server
import threading


class LoggingHandler(http.server.BaseHTTPRequestHandler):
    timeout = 5  # a client that stalls does not hold the test

    def do_GET(self):  # noqa: N802  (http.server's name)
        self.server.requests.append(self.path)
        self.send_error(404)

    do_HEAD = do_GET

    def log_message(self, *args):
        pass


@contextlib.contextmanager
def loopback_server():
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), LoggingHandler)
    server.requests = []
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    try:
        yield server
    finally:
        server.shutdown()
        server.server_close()
        thread.join(timeout=10)
