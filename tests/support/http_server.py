#!/usr/bin/env python3
"""Serves one folder over HTTP on 127.0.0.1 for tests and the demo.

Usage: http_server.py FOLDER [MAX_SECONDS [hold]]

Binds a free port, prints it on the first line of standard output, and serves until its
standard input reaches end of file (the owner closed it or ended) or MAX_SECONDS (default 900)
have passed, so that a crashed test never leaves a server behind.

With "hold", the first request waits: the server prints "held <path>" on standard output and
answers it once a line arrives on standard input (or at end of input). Later requests are
answered at once.
"""
import functools
import http.server
import os
import sys
import threading


released = threading.Event()
first_request = threading.Lock()
hold = False


class QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, format, *args):
        pass

    def send_head(self):
        if hold and first_request.acquire(blocking=False):
            print("held " + self.path, flush=True)
            released.wait()
        return super().send_head()


def main():
    global hold
    folder = sys.argv[1]
    max_seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 900.0
    hold = len(sys.argv) > 3 and sys.argv[3] == "hold"
    handler = functools.partial(QuietHandler, directory=folder)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    print(server.server_address[1], flush=True)
    threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.05}, daemon=True).start()
    watchdog = threading.Timer(max_seconds, lambda: os._exit(0))
    watchdog.daemon = True
    watchdog.start()
    try:
        sys.stdin.buffer.readline()
        released.set()
        sys.stdin.buffer.read()
    except KeyboardInterrupt:
        pass
    released.set()
    server.shutdown()


if __name__ == "__main__":
    main()
