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
