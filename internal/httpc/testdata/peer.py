#!/usr/bin/env python3
"""A plain HTTP peer for the httpc tests. Prints "port N" once it listens on 127.0.0.1:N.

Routes: /echo answers the method, the client's port, the body and the X-Test header as JSON;
/size/N answers N bytes; /hang sleeps before answering; /slowbody sends headers, then waits.
"""
import json
import sys
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, data, extra=()):
        self.send_response(200)
        self.send_header("Content-Length", str(len(data)))
        self.send_header("X-Peer", "Yes")
        for k, v in extra:
            self.send_header(k, v)
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(data)

    def handle_any(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length).decode() if length else ""
        if self.path == "/echo":
            return self.answer(json.dumps({"method": self.command, "port": self.client_address[1], "body": body,
                                           "test": self.headers.get("X-Test", "")}).encode())
        if self.path.startswith("/size/"):
            return self.answer(b"x" * int(self.path[6:]))
        if self.path == "/hang":
            time.sleep(10)
            return self.answer(b"late")
        if self.path == "/slowbody":
            self.send_response(200)
            self.send_header("Content-Length", "10")
            self.end_headers()
            self.wfile.flush()
            time.sleep(3)
            self.wfile.write(b"0123456789")
            return None
        self.send_response(404)
        self.send_header("Content-Length", "0")
        self.end_headers()
        return None

    do_GET = do_POST = do_HEAD = do_DELETE = handle_any


server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
print("port", server.server_address[1], flush=True)
server.serve_forever()
