#!/usr/bin/python3
"""An HTTP/1.1 server that answers the ways a real server can go wrong for a resumable download,
and reads back multipart form bodies with python3-multipart.

  http_faults.py --address A --port P --file F

GET paths serve the bytes of F:
  /file              Range "bytes=N-" honoured (206 with Content-Range), else 200
  /ignore-range      always 200 with the whole file
  /wrong-range       206 whose Content-Range starts one byte after the range asked for
  /items-range       206 whose Content-Range counts "items", not bytes, from the offset asked for
  /close-after-N     the answer /file would give, closed after N body bytes
  /stall-after-N     the answer /file would give, stalled (nothing more sent) after N body bytes
  /chunked           /file's answer with Transfer-Encoding chunked, no Content-Length
  /gzip              the whole file gzip-encoded, 200, Range ignored
  /status-NNN        status NNN with a short body
POST /multipart      parses the form with python3-multipart; answers lines:
                     "LENGTH <Content-Length> <bytes received>"
                     "PART <name> <filename> <Content-Type> <size> <sha256>" per part, the
                     three texts as hexadecimal bytes ("-" when empty)
                     "ERROR <what>" when the parser refused the body

Each request is logged to standard output as "REQ <method> <path> range=<Range or ->".
"""
import argparse
import gzip
import hashlib
import os
import sys
import threading
from http.server import ThreadingHTTPServer

from multipart.multipart import MultipartParser, parse_options_header

from scripted_server import QuietHandler, range_start

STOP = threading.Event()


class Handler(QuietHandler):
    def log_request_line(self):
        # One write of the whole line: other threads' output never lands inside it.
        line = "REQ %s %s range=%s\n" % (self.command, self.path, self.headers.get("Range", "-"))
        os.write(sys.stdout.fileno(), line.encode())

    def send_body(self, status, body, headers=(), limit=None, stall=False, chunked=False):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        if chunked:
            self.send_header("Transfer-Encoding", "chunked")
        else:
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if limit is not None:
            self.wfile.write(body[:limit])
            self.wfile.flush()
            if stall:
                STOP.wait()
            self.close_connection = True
            return
        if chunked:
            for at in range(0, len(body), 1000):
                piece = body[at:at + 1000]
                self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
            self.wfile.write(b"0\r\n\r\n")
        else:
            self.wfile.write(body)

    def do_GET(self):
        self.log_request_line()
        data = self.server.data
        path = self.path
        start = range_start(self.headers.get("Range"))
        limit = None
        stall = False
        if path.startswith("/close-after-") or path.startswith("/stall-after-"):
            stall = path.startswith("/stall-after-")
            limit = int(path.rsplit("-", 1)[1])
            path = "/file"
        if path.startswith("/status-"):
            self.send_body(int(path[len("/status-"):]), b"status\n")
        elif path == "/gzip":
            self.send_body(200, gzip.compress(data), [("Content-Encoding", "gzip")])
        elif path in ("/file", "/wrong-range", "/items-range", "/chunked", "/ignore-range"):
            if start is None or path == "/ignore-range":
                self.send_body(200, data, limit=limit, stall=stall, chunked=path == "/chunked")
            elif start >= len(data):
                self.send_body(416, b"", [("Content-Range", "bytes */%d" % len(data))])
            else:
                shown = start + 1 if path == "/wrong-range" else start
                unit = "items" if path == "/items-range" else "bytes"
                self.send_body(206, data[start:],
                               [("Content-Range", "%s %d-%d/%d" % (unit, shown, len(data) - 1,
                                                                   len(data)))],
                               limit=limit, stall=stall, chunked=path == "/chunked")
        else:
            self.send_body(404, b"not here\n")

    def do_POST(self):
        self.log_request_line()
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length)
        _, options = parse_options_header(self.headers.get("Content-Type", ""))
        parts = []
        current = {}
        field = []
        value = []

        def on_part_begin():
            current.clear()
            current.update(headers={}, data=[])

        def on_header_field(b, s, e):
            field.append(b[s:e])

        def on_header_value(b, s, e):
            value.append(b[s:e])

        def on_header_end():
            current["headers"][b"".join(field).decode("latin-1")] = \
                b"".join(value).decode("latin-1")
            field.clear()
            value.clear()

        def on_part_data(b, s, e):
            current["data"].append(b[s:e])

        def on_part_end():
            data = b"".join(current["data"])
            _, disposition = parse_options_header(
                current["headers"].get("Content-Disposition", ""))
            parts.append((disposition.get(b"name", b""), disposition.get(b"filename", b""),
                          current["headers"].get("Content-Type", "").encode("latin-1"),
                          len(data), hashlib.sha256(data).hexdigest()))

        def hex_text(b):
            return b.hex() if b else "-"

        lines = ["LENGTH %d %d" % (length, len(body))]
        boundary = options.get(b"boundary")
        try:
            if boundary is None:
                raise ValueError("no boundary")
            parser = MultipartParser(boundary, {
                "on_part_begin": on_part_begin, "on_header_field": on_header_field,
                "on_header_value": on_header_value, "on_header_end": on_header_end,
                "on_part_data": on_part_data, "on_part_end": on_part_end})
            parser.write(body)
            parser.finalize()
        except Exception as error:  # the answer says what went wrong
            lines.append("ERROR %s" % str(error).replace("\n", " "))
        for name, filename, ctype, size, digest in parts:
            lines.append("PART %s %s %s %d %s" % (hex_text(name), hex_text(filename),
                                                 hex_text(ctype), size, digest))
        self.send_body(200, ("\n".join(lines) + "\n").encode(),
                       [("Content-Type", "text/plain")])


class Server(ThreadingHTTPServer):
    def handle_error(self, request, client_address):
        # A client that hangs up mid-answer (a refused Range, a cancelled read) is expected here.
        if isinstance(sys.exc_info()[1], (BrokenPipeError, ConnectionResetError)):
            return
        super().handle_error(request, client_address)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--address", default="127.0.0.1")
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--file", required=True)
    args = parser.parse_args()
    server = Server((args.address, args.port), Handler)
    server.daemon_threads = True
    with open(args.file, "rb") as f:
        server.data = f.read()
    print("READY", flush=True)
    try:
        server.serve_forever()
    finally:
        STOP.set()


if __name__ == "__main__":
    sys.exit(main())
