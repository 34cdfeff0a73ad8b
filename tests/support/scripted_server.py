"""What the scripted servers of the tests share: the routes file and its fixtures, and the
command line, the TLS set-up and the serving loop.

  <server>.py --address A --port P --fixtures DIR --routes FILE [--cert CHAIN --key KEY]

The routes file is read again for every request, so a test may change it while the server runs.
"""
import argparse
import json
import os
import ssl
import sys
import zlib
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


def route(server, key):
    """The route of the key given in the server's routes file, or None."""
    with open(server.routes) as f:
        return json.load(f).get(key)


def body(server, route):
    """The bytes of the route's "fixture" file in the fixtures folder, or its "body" text."""
    if "fixture" in route:
        with open(os.path.join(server.fixtures, route["fixture"]), "rb") as f:
            return f.read()
    return route.get("body", "").encode("utf-8")


def send_gzip_bomb(handler, status, content_type, head, size):
    """Answers with one gzip stream (chunked, Content-Encoding gzip) of head followed by size
    spaces, compressed while it is written: a few MB for gigabytes, nothing of it ever stored.
    The connection is closed afterwards. Returns the bytes compressed when the stream ended or
    the client hung up."""
    handler.send_response(status)
    handler.send_header("Content-Type", content_type)
    handler.send_header("Content-Encoding", "gzip")
    handler.send_header("Transfer-Encoding", "chunked")
    handler.end_headers()
    handler.close_connection = True
    wfile = handler.wfile
    packer = zlib.compressobj(9, zlib.DEFLATED, 31)
    spaces = b" " * (1 << 20)
    done = 0

    def chunk(data):
        if data:
            wfile.write(b"%x\r\n%s\r\n" % (len(data), data))

    try:
        chunk(packer.compress(head))
        done = len(head)
        while done < len(head) + size:
            piece = spaces[:min(len(spaces), len(head) + size - done)]
            chunk(packer.compress(piece))
            done += len(piece)
        chunk(packer.flush())
        wfile.write(b"0\r\n\r\n")
        wfile.flush()
    except OSError:  # the client hung up (a broken pipe, a reset, a TLS end)
        pass
    return done


def range_start(value):
    """The first byte of a Range value "bytes=N-", or None for any other form."""
    if not value or not value.startswith("bytes=") or not value.endswith("-"):
        return None
    digits = value[len("bytes="):-1]
    return int(digits) if digits.isdigit() else None


class QuietHandler(BaseHTTPRequestHandler):
    """An HTTP/1.1 handler that logs nothing of its own."""
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass


def serve(handler, tls_required):
    """Serves with the handler class given until interrupted; prints "READY" once listening.
    Over TLS when --cert and --key are given (required when tls_required)."""
    parser = argparse.ArgumentParser()
    parser.add_argument("--address", default="127.0.0.1")
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--fixtures", required=True)
    parser.add_argument("--routes", required=True)
    parser.add_argument("--cert", required=tls_required)
    parser.add_argument("--key", required=tls_required)
    args = parser.parse_args()
    server = ThreadingHTTPServer((args.address, args.port), handler)
    server.daemon_threads = True
    server.fixtures = args.fixtures
    server.routes = args.routes
    if args.cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)
        server.socket = context.wrap_socket(server.socket, server_side=True)
    print("READY", flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    sys.exit(0)
