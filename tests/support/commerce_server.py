#!/usr/bin/python3
"""A scripted web API over TLS (the commerce and the account services): answers each request from
the routes file, with bodies taken from fixture files, and records every request.

  commerce_server.py --address A --port P --cert CHAIN --key KEY --fixtures DIR --routes FILE

The routes file (read again for every request, so a test may change it) is a JSON object whose
keys are "<METHOD> <path without the query>" and whose values are {"status": N, "fixture":
"<file in DIR>"} or {"status": N, "body": "<text>"}. A request without a route gets 404 with an
empty body. Bodies are sent exactly as stored (a fixture may be cut short on purpose), with
Content-Type application/json and their Content-Length. A route may also hold:
  "length": N     the Content-Length announced instead of the body's own
  "chunked": true the body in chunks of "split" bytes (default 7), no Content-Length
  "gzip": true    the body gzip-compressed, with Content-Encoding gzip
  "split": N      the body written in pieces of N bytes, each flushed on its own
  "headers": [[name, value], ...]  further header fields of the answer
  "stall": N      N bytes of the body written, then the line "STALL" printed and the connection
                  held open until the client closes it
  "delay": N      N milliseconds waited before the answer (a distant server's latency)
  "bomb": N       the body followed by N spaces, gzip-compressed while it is sent (chunked,
                  Content-Encoding gzip); when the client hangs up, or at the end, the line
                  "BOMB <bytes compressed so far>" is printed
  "flood": N      the body followed by N spaces, plain, with their Content-Length, written in 64 KiB
                  blocks: "FLOODING" is printed once the body is written and, when the client hangs
                  up or at the end, "FLOOD <bytes written so far>"

Each request is printed as one line "REQ <json>" with the method, the request target as sent, the
header fields in order as [name, value] pairs, and the body as text.
"""
import gzip
import json
import threading
import time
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
        status, data, route = 404, b"", route or {}
        if "delay" in route:
            time.sleep(route["delay"] / 1000.0)
        if "status" in route:
            status = route["status"]
            data = scripted_server.body(self.server, route)
        if "bomb" in route:
            self.send_bomb(status, data, route["bomb"])
            return
        if "flood" in route:
            self.send_flood(status, data, route["flood"])
            return
        if route.get("gzip"):
            data = gzip.compress(data)
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        if route.get("gzip"):
            self.send_header("Content-Encoding", "gzip")
        for name, value in route.get("headers", []):
            self.send_header(name, value)
        split = route.get("split", 7 if route.get("chunked") else len(data) or 1)
        pieces = [data[i:i + split] for i in range(0, len(data), split)]
        if route.get("chunked"):
            self.send_header("Transfer-Encoding", "chunked")
            pieces = [b"%x\r\n%s\r\n" % (len(p), p) for p in pieces] + [b"0\r\n\r\n"]
        else:
            self.send_header("Content-Length", str(route.get("length", len(data))))
        self.end_headers()
        if "stall" in route:
            self.wfile.write(data[:route["stall"]])
            self.wfile.flush()
            with LOCK:
                print("STALL", flush=True)
            self.rfile.read(1)  # until the client closes
            self.close_connection = True
            return
        for piece in pieces:
            self.wfile.write(piece)
            self.wfile.flush()
        if "length" in route:
            self.close_connection = True

    def send_bomb(self, status, head, size):
        done = scripted_server.send_gzip_bomb(self, status, "application/json", head, size)
        with LOCK:
            print("BOMB %d" % done, flush=True)

    def send_flood(self, status, head, size):
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(head) + size))
        self.end_headers()
        self.close_connection = True
        spaces = b" " * (64 << 10)
        done = 0
        try:
            self.wfile.write(head)
            self.wfile.flush()
            done = len(head)
            with LOCK:
                print("FLOODING", flush=True)
            while done < len(head) + size:
                block = spaces[:min(len(spaces), len(head) + size - done)]
                self.wfile.write(block)
                done += len(block)
            self.wfile.flush()
        except OSError:  # the client hung up (a broken pipe, a reset, a TLS end)
            pass
        with LOCK:
            print("FLOOD %d" % done, flush=True)

    do_GET = answer
    do_POST = answer


if __name__ == "__main__":
    scripted_server.serve(Handler, tls_required=True)
