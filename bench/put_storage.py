#!/usr/bin/env python3
"""A plain HTTP storage that is not the lab simulator, for bench/upload.sh:
every PUT body is read to its end and dropped, then answered 200. Prints
"listening" once it accepts connections, then "PUT <path> <seconds>" for
each body, timed from its request's headers to its last byte.
    bench/put_storage.py PORT
"""
import http.server
import sys
import time


class Storage(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_PUT(self):
        start = time.monotonic()
        left = int(self.headers.get("Content-Length", "0"))
        chunk = bytearray(1 << 20)
        view = memoryview(chunk)
        while left > 0:
            n = self.rfile.readinto(view[: min(left, len(chunk))])
            if not n:
                break
            left -= n
        print(f"PUT {self.path.split('?')[0]} {time.monotonic() - start:.3f}", flush=True)
        self.send_response(200 if left == 0 else 400)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def log_message(self, *args):
        pass


server = http.server.ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), Storage)
print("listening", flush=True)
server.serve_forever()
