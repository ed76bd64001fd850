#!/usr/bin/env python3
"""Serves one folder over HTTP on 127.0.0.1 for tests and the demo.

Usage: http_server.py FOLDER [MAX_SECONDS]

Binds a free port, prints it on the first line of standard output, and serves until its
standard input reaches end of file (the owner closed it or ended) or MAX_SECONDS (default 900)
have passed, so that a crashed test never leaves a server behind.
"""
import functools
import http.server
import os
import sys
import threading


class QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, format, *args):
        pass


def main():
    folder = sys.argv[1]
    max_seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 900.0
    handler = functools.partial(QuietHandler, directory=folder)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    print(server.server_address[1], flush=True)
    threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.05}, daemon=True).start()
    watchdog = threading.Timer(max_seconds, lambda: os._exit(0))
    watchdog.daemon = True
    watchdog.start()
    try:
        sys.stdin.buffer.read()
    except KeyboardInterrupt:
        pass
    server.shutdown()


if __name__ == "__main__":
    main()
