#!/usr/bin/env python3
"""A throwaway RFC 3161 time-stamp authority on 127.0.0.1, for tools/check_signing.sh.

Answers every POST with the time-stamp reply `openssl ts -reply -config CONFIG` makes for
the request in its body, as application/timestamp-reply. Listens on a free port, writes
that port to PORT_FILE once it listens, and serves until it is terminated.

Usage: tsa_server.py --config TS.CNF --port-file PORT_FILE
"""

import argparse
import http.server
import os
import subprocess
import sys
import tempfile


class TimeStampHandler(http.server.BaseHTTPRequestHandler):
    """Turns each POSTed time-stamp request into openssl's reply."""

    config = None

    def do_POST(self):  # pylint: disable=invalid-name (the name http.server calls)
        """Answers the request in the body, or 500 when openssl refuses it."""
        request = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        with tempfile.TemporaryDirectory() as scratch:
            query, reply = os.path.join(scratch, "query"), os.path.join(scratch, "reply")
            with open(query, "wb") as file:
                file.write(request)
            made = subprocess.run(["openssl", "ts", "-reply", "-config", self.config,
                                   "-queryfile", query, "-out", reply],
                                  capture_output=True, check=False)
            if made.returncode != 0:
                sys.stderr.write(made.stderr.decode("utf-8", "replace"))
                self.send_error(500, "openssl ts -reply failed")
                return
            with open(reply, "rb") as file:
                data = file.read()
        self.send_response(200)
        self.send_header("Content-Type", "application/timestamp-reply")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def log_message(self, format, *args):  # pylint: disable=redefined-builtin
        """Logs nothing: the check reports what matters."""


def main():
    """Serves time stamps until terminated; returns the exit status."""
    parser = argparse.ArgumentParser(description="A local RFC 3161 time-stamp authority.")
    parser.add_argument("--config", required=True)
    parser.add_argument("--port-file", required=True)
    args = parser.parse_args()
    TimeStampHandler.config = os.path.abspath(args.config)
    server = http.server.HTTPServer(("127.0.0.1", 0), TimeStampHandler)
    partial = args.port_file + ".partial"
    with open(partial, "w", encoding="ascii") as file:
        file.write("%d\n" % server.server_address[1])
    os.replace(partial, args.port_file)
    server.serve_forever()
    return 0


if __name__ == "__main__":
    sys.exit(main())
