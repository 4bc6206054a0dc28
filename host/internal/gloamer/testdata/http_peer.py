#!/usr/bin/python3
"""An HTTP (or HTTPS) server for the network-unit tests, on a loopback address.

Prints its port on its first line of output and appends one JSON line per
request to --log: method, path, headers and body. With --tls-dir it makes a
test CA and a certificate for the bind address there (ca.pem) and serves TLS.

Paths: /json, /text, /big (5 MiB), /slow (answers after 5 s),
/redirect?to=URL (302 to URL); anything else answers "ok <path>".
"""

import argparse
import http.server
import json
import os
import ssl
import subprocess
import sys
import threading
import time
import urllib.parse

JSON_BODY = b'{"a":{"B":[1,2,{"c":"x"}]}}'


def make_certs(d, host):
    def run(*args):
        subprocess.run(["/usr/bin/openssl", *args], check=True, cwd=d, capture_output=True)

    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    run("req", "-x509", *ec, "-keyout", "ca.key", "-out", "ca.pem", "-days", "2", "-subj", "/CN=loopback test CA",
        "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    run("req", *ec, "-keyout", "srv.key", "-out", "srv.csr", "-subj", "/CN=" + host)
    with open(os.path.join(d, "ext.cnf"), "w") as f:
        f.write("subjectAltName=IP:%s\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n" % host)
    run("x509", "-req", "-in", "srv.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial", "-out", "srv.pem",
        "-days", "2", "-extfile", "ext.cnf")


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--log", required=True)
    p.add_argument("--tls-dir")
    args = p.parse_args()
    lock = threading.Lock()

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *a):
            pass

        def handle_any(self):
            n = int(self.headers.get("Content-Length") or 0)
            body = self.rfile.read(n) if n else b""
            rec = {"method": self.command, "path": self.path, "headers": dict(self.headers.items()),
                   "body": body.decode("latin-1")}
            with lock, open(args.log, "a") as f:
                f.write(json.dumps(rec) + "\n")
            url = urllib.parse.urlsplit(self.path)
            if url.path == "/redirect":
                to = urllib.parse.parse_qs(url.query)["to"][0]
                self.send_response(302)
                self.send_header("Location", to)
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            if url.path == "/slow":
                time.sleep(5)
            out = {"/json": JSON_BODY, "/text": b"a\r\nb\nc", "/big": b"x" * (5 << 20)}.get(
                url.path, b"ok " + self.path.encode())
            self.send_response(200)
            self.send_header("Content-Length", str(len(out)))
            self.end_headers()
            try:
                self.wfile.write(out)
            except OSError:
                pass

        do_GET = do_POST = do_PUT = do_DELETE = handle_any

    srv = http.server.ThreadingHTTPServer((args.host, 0), Handler)
    srv.daemon_threads = True
    srv.handle_error = lambda *a: None  # clients that hang up early are part of the tests
    if args.tls_dir:
        make_certs(args.tls_dir, args.host)
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(os.path.join(args.tls_dir, "srv.pem"), os.path.join(args.tls_dir, "srv.key"))
        srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
    threading.Thread(target=srv.serve_forever, daemon=True).start()
    print(srv.server_address[1], flush=True)
    sys.stdin.read()


if __name__ == "__main__":
    main()
