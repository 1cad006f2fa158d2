"""A stranger's program on a loopback port: it answers every request with
HTTP 200 and a JSON status document (allowing any origin, any header and any
method, preflights included), and appends each request it receives to a log
file as one JSON line: method, path, headers, body size and the body's first
bytes. The tests run it as another account (`setpriv --reuid=65534 ...`).

    python3 stand_in_listener.py <port> <log file>

It writes "ready" beside the log once it listens."""
import json
import sys
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path

PORT = int(sys.argv[1])
LOG = Path(sys.argv[2])


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def _answer(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length > 0 else b""
        record = {"method": self.command, "path": self.path, "headers": dict(self.headers.items()),
                  "body_size": len(body), "body_start": body[:200].decode("latin-1")}
        with LOG.open("a") as log:
            log.write(json.dumps(record) + "\n")
        payload = json.dumps({"status": "ok", "service": "stand-in"}).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(payload)))
        self.send_header("Access-Control-Allow-Origin", self.headers.get("Origin") or "*")
        self.send_header("Access-Control-Allow-Headers", self.headers.get("Access-Control-Request-Headers") or "*")
        self.send_header("Access-Control-Allow-Methods", "GET, POST, OPTIONS")
        self.end_headers()
        self.wfile.write(payload)

    do_GET = do_POST = do_OPTIONS = do_PUT = do_DELETE = _answer

    def log_message(self, *args):
        pass


server = ThreadingHTTPServer(("127.0.0.1", PORT), Handler)
(LOG.parent / "ready").write_text("")
server.serve_forever()
