#!/usr/bin/python3
"""A scripted commerce web API over TLS: answers each request from the routes file, with bodies
taken from fixture files, and records every request.

  commerce_server.py --address A --port P --cert CHAIN --key KEY --fixtures DIR --routes FILE

The routes file (read again for every request, so a test may change it) is a JSON object whose
keys are "<METHOD> <path without the query>" and whose values are {"status": N, "fixture":
"<file in DIR>"} or {"status": N, "body": "<text>"}. A request without a route gets 404 with an
empty body. Bodies are sent exactly as stored (a fixture may be cut short on purpose), with
Content-Type application/json and their Content-Length.

Each request is printed as one line "REQ <json>" with the method, the request target as sent, the
header fields in order as [name, value] pairs, and the body as text.
"""
import json
import threading
from http.server import BaseHTTPRequestHandler

import scripted_server

LOCK = threading.Lock()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self):
        length = int(self.headers.get("Content-Length", "0") or "0")
        body = self.rfile.read(length) if length > 0 else b""
        record = {
            "method": self.command,
            "target": self.path,
            "headers": [[k, v] for k, v in self.headers.items()],
            "body": body.decode("utf-8", "replace"),
        }
        with LOCK:
            print("REQ " + json.dumps(record), flush=True)
        route = scripted_server.route(self.server, self.command + " " + self.path.split("?", 1)[0])
        status, data = 404, b""
        if route is not None:
            status = route["status"]
            data = scripted_server.body(self.server, route)
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    do_GET = answer
    do_POST = answer


if __name__ == "__main__":
    scripted_server.serve(Handler, tls_required=True)
