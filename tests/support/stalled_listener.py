#!/usr/bin/python3
"""A TCP port whose connects never complete: it listens with no room in its accept queue, fills
the queue with one connection of its own, prints "READY" and "STALLED" and never accepts, so the
kernel drops every further SYN and a client's connect waits until its own time-out.

  stalled_listener.py --address A --port P
"""
import argparse
import socket
import sys
import threading


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--address", default="127.0.0.1")
    parser.add_argument("--port", type=int, required=True)
    args = parser.parse_args()
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind((args.address, args.port))
    listener.listen(0)
    filler = socket.create_connection((args.address, args.port), timeout=5)
    print("READY", flush=True)
    print("STALLED", flush=True)
    threading.Event().wait()
    filler.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
