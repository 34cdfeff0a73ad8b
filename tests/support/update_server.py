#!/usr/bin/python3
"""A scripted update server: answers GET requests from a routes file with bodies taken from
fixture files, over plain HTTP or over TLS, in the ways a real server (or a broken one) sends
them, and records every request.

  update_server.py --address A --port P --fixtures DIR --routes FILE [--cert CHAIN --key KEY]

The routes file (read again for every request, so a test may change it) is a JSON object whose
keys are request paths without the query and whose values are objects with:
  "status"   the status code (default 200)
  "fixture"  a file in DIR whose bytes are the body, or "body": the body as text
  "gzip"     true: the body is sent gzip-compressed with Content-Encoding gzip
  "gzipped"  true: the fixture is gzip-compressed already; sent as it is with Content-Encoding gzip
  "chunked"  true: Transfer-Encoding chunked (1000-byte chunks) instead of Content-Length
  "cut"      N: the Content-Length of the whole body, but only N bytes sent, then the close
  "stall"    N: the Content-Length of the whole body, N bytes sent, then nothing more
  "trickle"  N: the Content-Length of the whole body, N bytes sent, then one more byte a second
             (real time) until the end; when the client hangs up, or at the end, the line
             "TRICKLE <bytes sent>" is printed
  "bomb"     N: the body (fixture or text) followed by N spaces, gzip-compressed while it is sent
             (chunked, Content-Encoding gzip): a few MB on the wire that inflate to N bytes. When
             the client hangs up, or at the end, the line "BOMB <bytes compressed so far>" is
             printed.
A request without a route gets 404 with a short body.

Each request is printed as the line "REQ <method> <target as sent>", one line "HDR <name>: <value>"
per header field in order, and the line "END", all in one write.
"""
import gzip
import os
import sys
import threading
from http.server import BaseHTTPRequestHandler

import scripted_server

LOCK = threading.Lock()  # one request's lines stay together
STOP = threading.Event()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        lines = ["REQ %s %s" % (self.command, self.path)]
        lines += ["HDR %s: %s" % (k, v) for k, v in self.headers.items()]
        lines.append("END\n")
        with LOCK:
            os.write(sys.stdout.fileno(), "\n".join(lines).encode())
        route = scripted_server.route(self.server, self.path.split("?", 1)[0])
        if route is None:
            route = {"status": 404, "body": "not found\n"}
        body = scripted_server.body(self.server, route)
        if "bomb" in route:
            self.send_bomb(body, route["bomb"])
            return
        if route.get("gzip"):
            body = gzip.compress(body)
        self.send_response(route.get("status", 200))
        self.send_header("Content-Type", "application/xml")
        if route.get("gzip") or route.get("gzipped"):
            self.send_header("Content-Encoding", "gzip")
        if route.get("chunked"):
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            for at in range(0, len(body), 1000):
                piece = body[at:at + 1000]
                self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
            self.wfile.write(b"0\r\n\r\n")
            return
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if "trickle" in route:
            self.send_trickle(body, route["trickle"])
            return
        limit = route.get("cut", route.get("stall"))
        if limit is None:
            self.wfile.write(body)
            return
        self.wfile.write(body[:limit])
        self.wfile.flush()
        if "stall" in route:
            STOP.wait()
        self.close_connection = True

    def send_trickle(self, body, first):
        sent = 0
        try:
            self.wfile.write(body[:first])
            self.wfile.flush()
            sent = min(first, len(body))
            while sent < len(body) and not STOP.wait(1):
                self.wfile.write(body[sent:sent + 1])
                self.wfile.flush()
                sent += 1
        except (BrokenPipeError, ConnectionResetError):
            pass
        self.close_connection = True
        with LOCK:
            os.write(sys.stdout.fileno(), b"TRICKLE %d\n" % sent)

    def send_bomb(self, head, size):
        done = scripted_server.send_gzip_bomb(self, 200, "application/xml", head, size)
        with LOCK:
            os.write(sys.stdout.fileno(), b"BOMB %d\n" % done)


if __name__ == "__main__":
    scripted_server.serve(Handler, tls_required=False)
