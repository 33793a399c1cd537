#!/usr/bin/env python3
"""Scripted stand-in of the host's streaming service (the HTTP interface the
card firmware drives on port 8888), for tests only.

    fakeflowhost.py [--port 8888] [--log FILE] [--script FILE]

Every request is appended to the log as one JSON line
{"t": seconds, "method", "path", "body"} before it is answered. The script
file (JSON, re-read on every request, so a test can change it while the
service runs; replace it atomically) chooses the answers:

    pid              process id reported in /server/protocolVersion
                     (default: this process's id)
    protocolVersion  the whole protocol version answer instead of "1.0_<pid>"
    startState       state a relay takes on "state=start" (RELAY_STATE_STARTED)
    stateSuffix      appended to every relay state answer (e.g. "\n")
    answers          {"METHOD /path": text}: this body instead of the modelled one
    status           {"METHOD /path": code}: this HTTP status instead of 200
    hang             ["METHOD /path", ...]: accept the request, never answer
    pieces           {"METHOD /path": n}: send the body in n pieces, 50 ms apart
    endless          ["METHOD /path", ...]: answer with the status and a body
                     that never ends (as fast as the client takes it), until
                     the client goes

Without a script the service models one server and its relays: POST
/server/relays makes a relay IDLE, "state=start" makes it startState,
"state=stop" IDLE, DELETE removes it; an absent relay reads
RELAY_STATE_INVALID. Prints "fakeflowhost: listening on <port>" when ready.
"""
import argparse
import http.server
import json
import os
import sys
import threading
import time
import urllib.parse

lock = threading.Lock()
relays = {}
server_state = {"exists": False, "params": {}, "state": "stop"}
options = None
stop_hanging = threading.Event()


def script():
    if not options.script:
        return {}
    try:
        with open(options.script) as f:
            return json.load(f)
    except (OSError, ValueError):
        return {}


def record(method, path, body):
    if not options.log:
        return
    line = json.dumps({"t": time.time(), "method": method, "path": path, "body": body})
    with lock, open(options.log, "a") as f:
        f.write(line + "\n")


def model(method, path, fields):
    """(status, body) of the modelled service."""
    parts = [p for p in path.split("/") if p]
    with lock:
        if parts == ["server", "protocolVersion"] and method == "GET":
            return 200, None
        if parts == ["server"]:
            if method == "DELETE":
                server_state.update(exists=False, state="stop")
                relays.clear()
                return 200, "OK"
            if method == "POST":
                server_state.update(exists=True, params=fields)
                return 200, "OK"
            if method == "PUT" and fields.get("state") in ("start", "stop"):
                server_state["state"] = fields["state"]
                return 200, "OK"
        if parts == ["server", "relays"] and method == "POST":
            name = fields.get("relayName", "")
            if not name or name in relays:
                return 400, "ERROR"
            relays[name] = {"state": "RELAY_STATE_IDLE", "link": fields.get("rtspLink", "")}
            return 200, "OK"
        if len(parts) >= 3 and parts[:2] == ["server", "relays"]:
            name = parts[2]
            relay = relays.get(name)
            if len(parts) == 3 and method == "GET":
                return 200, relay["state"] if relay else "RELAY_STATE_INVALID"
            if relay is None:
                return 404, "ERROR"
            if len(parts) == 3 and method == "DELETE":
                del relays[name]
                return 200, "OK"
            if len(parts) == 3 and method == "PUT":
                if fields.get("state") == "start":
                    relay["state"] = script().get("startState", "RELAY_STATE_STARTED")
                    return 200, "OK"
                if fields.get("state") == "stop":
                    relay["state"] = "RELAY_STATE_IDLE"
                    return 200, "OK"
            if len(parts) == 4 and parts[3] in ("muxMode", "destinationIPs") and method in ("PUT", "POST"):
                return 200, "OK"
        return 404, "ERROR"


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def handle_any(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length).decode("latin-1") if length else ""
        path = urllib.parse.urlsplit(self.path).path
        method = self.command
        record(method, path, body)
        key = "%s %s" % (method, path)
        s = script()
        if key in s.get("hang", []):
            stop_hanging.wait()
            return
        fields = dict(urllib.parse.parse_qsl(body, keep_blank_values=True))
        code, text = model(method, path, fields)
        if text is None:
            text = s.get("protocolVersion", "1.0_%d" % s.get("pid", os.getpid()))
        elif method == "GET" and path.startswith("/server/relays/"):
            text += s.get("stateSuffix", "")
        text = s.get("answers", {}).get(key, text)
        code = s.get("status", {}).get(key, code)
        if key in s.get("endless", []):
            self.send_endless(code)
            return
        data = text.encode("latin-1")
        self.send_response(code)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        pieces = max(1, min(int(s.get("pieces", {}).get(key, 1)), len(data) or 1))
        step = -(-len(data) // pieces)
        for at in range(0, len(data), step):
            self.wfile.write(data[at:at + step])
            self.wfile.flush()
            if at + step < len(data):
                time.sleep(0.05)

    def send_endless(self, code):
        self.send_response(code)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Connection", "close")
        self.end_headers()
        self.close_connection = True
        block = b"OK" * (1 << 19)
        try:
            while True:
                self.wfile.write(block)
        except OSError:
            pass

    do_GET = do_POST = do_PUT = do_DELETE = handle_any


def main():
    global options
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, default=8888)
    parser.add_argument("--log")
    parser.add_argument("--script")
    options = parser.parse_args()
    httpd = http.server.ThreadingHTTPServer(("127.0.0.1", options.port), Handler)
    httpd.daemon_threads = True
    print("fakeflowhost: listening on %d" % options.port, flush=True)
    try:
        httpd.serve_forever()
    except KeyboardInterrupt:
        pass
    finally:
        stop_hanging.set()
        httpd.server_close()


if __name__ == "__main__":
    main()
