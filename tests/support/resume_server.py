#!/usr/bin/python3
"""A scripted HTTP/1.1 server for resumed downloads of files that change between requests: it
answers GET requests from a routes file with the bytes of a fixture file read anew for every
request, with the validators the route names, honouring Range and If-Range, and records every
request.

  resume_server.py --address A --port P --fixtures DIR --routes FILE

The routes file (read again for every request, so a test may change it) is a JSON object whose
keys are request paths (a query after the path is not part of the key) and whose values are
objects with:
  "fixture"     a file in DIR: the resource's bytes
  "fixtures"    a list of such files instead, taken in turn, one a request (a source that changes
                every time it is asked)
  "validators"  a list of "etag" (a strong ETag from the bytes' SHA-256), "weak-etag" (the same
                marked weak), "folded-etag" (the same folded onto a second line, as an old server
                may send a long field) and "modified" (Last-Modified); none by default
  "modified"    the Last-Modified text (default: the fixture's modification time); "now": the
                time of the answer, as its Date
  "cut"         N: the answer's headers as they would be, then only N body bytes, then the close
  "raw"         text sent as it is instead of an answer (no status line), then the close
  "trickle"     N: the answer's first N body bytes at once, then one byte every 2 seconds
  "stop"        N: a range answer ends before byte N (206 "bytes <first>-<N - 1>/<length>"), as
                a server may send less than the range asked for
Range "bytes=N-" is answered 206 with a Content-Range (416 "bytes */<length>" from the end on).
An If-Range that is not the current strong ETag or the current Last-Modified text makes it 200
with the whole resource; a weak ETag never matches.

Each request is printed as the line "REQ <path> range=<Range or -> if-range=<If-Range or ->".
"""
import hashlib
import os
import sys
import threading
import time
from email.utils import formatdate

import scripted_server
from scripted_server import QuietHandler, range_start


TURNS = {}  # request path -> the requests of a "fixtures" route so far
TURNS_LOCK = threading.Lock()


class Handler(QuietHandler):
    def do_GET(self):
        line = "REQ %s range=%s if-range=%s\n" % (self.path, self.headers.get("Range", "-"),
                                                  self.headers.get("If-Range", "-"))
        os.write(sys.stdout.fileno(), line.encode())
        route = scripted_server.route(self.server, self.path.split("?", 1)[0])
        if route is None:
            self.answer(404, b"not found\n", [])
            return
        if "raw" in route:
            self.wfile.write(route["raw"].encode("latin-1"))
            self.wfile.flush()
            self.close_connection = True
            return
        fixture = route.get("fixture")
        if "fixtures" in route:
            with TURNS_LOCK:
                turn = TURNS.get(self.path, 0)
                TURNS[self.path] = turn + 1
            fixture = route["fixtures"][turn % len(route["fixtures"])]
        path = os.path.join(self.server.fixtures, fixture)
        with open(path, "rb") as f:
            data = f.read()
        now = formatdate(usegmt=True)
        modified = route.get("modified") or formatdate(os.path.getmtime(path), usegmt=True)
        if modified == "now":
            modified = now
        validators = route.get("validators", [])
        strong = '"%s"' % hashlib.sha256(data).hexdigest()[:16]
        headers = [("Date", now)]
        if "etag" in validators:
            headers.append(("ETag", strong))
        if "weak-etag" in validators:
            headers.append(("ETag", "W/" + strong))
        if "folded-etag" in validators:
            headers.append(("ETag", strong[:9] + "\r\n " + strong[9:]))
        if "modified" in validators:
            headers.append(("Last-Modified", modified))

        start = range_start(self.headers.get("Range"))
        condition = self.headers.get("If-Range")
        if start is not None and condition is not None:
            current = []
            if "etag" in validators:
                current.append(strong)
            if "modified" in validators:
                current.append(modified)
            if condition not in current:
                start = None  # changed: the whole resource
        if start is None:
            self.answer(200, data, headers, route.get("cut"), route.get("trickle"))
        elif start >= len(data):
            self.answer(416, b"", headers + [("Content-Range", "bytes */%d" % len(data))])
        else:
            end = min(len(data), route.get("stop", len(data)))
            headers.append(("Content-Range", "bytes %d-%d/%d" % (start, end - 1, len(data))))
            self.answer(206, data[start:end], headers, route.get("cut"), route.get("trickle"))

    def answer(self, status, body, headers, cut=None, trickle=None):
        # Date comes from the headers given: send_response would add another.
        self.send_response_only(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if trickle is not None:
            try:
                self.wfile.write(body[:trickle])
                self.wfile.flush()
                for at in range(trickle, len(body)):
                    time.sleep(2)
                    self.wfile.write(body[at:at + 1])
                    self.wfile.flush()
            except (BrokenPipeError, ConnectionResetError):
                self.close_connection = True
            return
        self.wfile.write(body if cut is None else body[:cut])
        self.wfile.flush()
        if cut is not None:
            self.close_connection = True


if __name__ == "__main__":
    scripted_server.serve(Handler, tls_required=False)
