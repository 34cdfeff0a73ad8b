#!/usr/bin/python3
"""A scripted HTTP/1.1 server for resumed downloads of files that change between requests: it
answers GET requests from a routes file with the bytes of a fixture file read anew for every
request, with the validators the route names, honouring Range, If-Range, If-None-Match and
If-Modified-Since, and records every request.

  resume_server.py --address A --port P --fixtures DIR --routes FILE

The routes file (read again for every request, so a test may change it) is a JSON object whose
keys are request paths (a query after the path is not part of the key) and whose values are
objects with:
  "fixture"     a file in DIR: the resource's bytes
  "fixtures"    a list of such files instead, taken in turn, one a request (a source that changes
                every time it is asked)
  "last_stays"  true: once the list is used up its last file stays (a source replaced for good)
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
  "range"       "ignore": Range is ignored (200 with the whole resource); "zero": every range is
                answered 206 with the whole resource from byte 0 ("bytes 0-<length - 1>/<length>")
  "unconditional"  true: If-None-Match and If-Modified-Since are ignored
  "bare_304"    true: a 304 carries its Date only, no validator (RFC 9110 asks for no
                Last-Modified there, as Python's own http.server leaves it out)
  "chunked"     true: bodies go chunked, without a Content-Length
  "trickle_from"   K: "trickle" applies from the route's K-th request on (counted from 0)
  "hold_from"   K: from the route's K-th request on nothing is answered (the connection held)
Range "bytes=N-" is answered 206 with a Content-Range (416 "bytes */<length>" from the end on).
An If-Range that is not the current strong ETag or the current Last-Modified text makes it 200
with the whole resource; a weak ETag never matches. An If-None-Match naming the current strong
ETag, or an If-Modified-Since not before the current Last-Modified, is answered 304 with the
validators and no body.

Each request is printed as the line "REQ <path> range=<Range or -> if-range=<If-Range or ->",
followed by " if-none-match=<value>" and " if-modified-since=<value>" when those were sent.
"""
import hashlib
import os
import sys
import threading
import time
from email.utils import formatdate, parsedate_to_datetime

import scripted_server
from scripted_server import QuietHandler, range_start


TURNS = {}  # request path -> the requests of a "fixtures" route so far
COUNTS = {}  # request path -> its requests so far
TURNS_LOCK = threading.Lock()


def not_before(value, modified):
    """Whether the date value names a time not before the date modified (both HTTP dates)."""
    try:
        return parsedate_to_datetime(value) >= parsedate_to_datetime(modified)
    except (TypeError, ValueError):
        return False


class Handler(QuietHandler):
    def do_GET(self):
        line = "REQ %s range=%s if-range=%s" % (self.path, self.headers.get("Range", "-"),
                                                self.headers.get("If-Range", "-"))
        for name in ("If-None-Match", "If-Modified-Since"):
            if name in self.headers:
                line += " %s=%s" % (name.lower(), self.headers[name])
        os.write(sys.stdout.fileno(), (line + "\n").encode())
        with TURNS_LOCK:
            count = COUNTS.get(self.path, 0)
            COUNTS[self.path] = count + 1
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
            count_of = len(route["fixtures"])
            turn = min(turn, count_of - 1) if route.get("last_stays") else turn % count_of
            fixture = route["fixtures"][turn]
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

        trickle = route.get("trickle")
        if count < route.get("trickle_from", 0):
            trickle = None
        if count >= route.get("hold_from", count + 1):
            time.sleep(3600)
            self.close_connection = True
            return
        if not route.get("unconditional"):
            match = self.headers.get("If-None-Match")
            since = self.headers.get("If-Modified-Since")
            if (match is not None and "etag" in validators and match == strong) or \
                    (match is None and since is not None and "modified" in validators and
                     not_before(since, modified)):
                self.send_response_only(304)
                for name, value in headers:
                    if route.get("bare_304") and name != "Date":
                        continue
                    self.send_header(name, value)
                self.end_headers()
                return

        start = range_start(self.headers.get("Range"))
        if route.get("range") == "ignore":
            start = None
        condition = self.headers.get("If-Range")
        if start is not None and condition is not None:
            current = []
            if "etag" in validators:
                current.append(strong)
            if "modified" in validators:
                current.append(modified)
            if condition not in current:
                start = None  # changed: the whole resource
        chunked = route.get("chunked", False)
        if start is None:
            self.answer(200, data, headers, route.get("cut"), trickle, chunked)
        elif route.get("range") == "zero":
            headers.append(("Content-Range", "bytes 0-%d/%d" % (len(data) - 1, len(data))))
            self.answer(206, data, headers, route.get("cut"), trickle, chunked)
        elif start >= len(data):
            self.answer(416, b"", headers + [("Content-Range", "bytes */%d" % len(data))])
        else:
            end = min(len(data), route.get("stop", len(data)))
            headers.append(("Content-Range", "bytes %d-%d/%d" % (start, end - 1, len(data))))
            self.answer(206, data[start:end], headers, route.get("cut"), trickle, chunked)

    def answer(self, status, body, headers, cut=None, trickle=None, chunked=False):
        # Date comes from the headers given: send_response would add another.
        self.send_response_only(status)
        for name, value in headers:
            self.send_header(name, value)
        if chunked:
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            try:
                for at in range(0, len(body), 65536):
                    piece = body[at:at + 65536]
                    self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
                self.wfile.write(b"0\r\n\r\n")
                self.wfile.flush()
            except (BrokenPipeError, ConnectionResetError):
                self.close_connection = True
            return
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
