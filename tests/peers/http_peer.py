#!/usr/bin/env python3
"""A loopback HTTP peer for the webhook sink tests.

Listens on 127.0.0.1 at a free port, prints the port on one line, and
writes every request it receives, raw, to <record dir>/<n>.req before it
answers. Answers are chosen by the request path:

  /status/<code>?body=<text>&size=<n>&location=<url>
      answers <code> with the body text (or n bytes "x") and a Location
  /silent
      reads the request and never answers
  /loop
      answers 302 with the Location /loop

With --proxy it is a forward proxy instead: CONNECT opens a tunnel to the
named host and port; any other request is answered 200 "proxied".
With --tls CERT KEY the listener speaks TLS.
"""
import argparse
import os
import socket
import ssl
import sys
import threading
import urllib.parse

LOCK = threading.Lock()
COUNTER = [0]


def record(directory, raw):
    with LOCK:
        COUNTER[0] += 1
        n = COUNTER[0]
    path = os.path.join(directory, "%04d.req" % n)
    with open(path + ".tmp", "wb") as f:
        f.write(raw)
    os.rename(path + ".tmp", path)


def read_request(conn):
    """Returns the raw bytes of one request (head and body), or None."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(65536)
        if not chunk:
            return None
        data += chunk
    head, _, rest = data.partition(b"\r\n\r\n")
    headers = {}
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        headers[name.strip().lower()] = value.strip()
    raw_head = head + b"\r\n\r\n"
    if b"chunked" in headers.get(b"transfer-encoding", b"").lower():
        body = rest
        while not chunked_complete(body):
            chunk = conn.recv(65536)
            if not chunk:
                break
            body += chunk
        return raw_head + body
    length = int(headers.get(b"content-length", b"0") or b"0")
    body = rest
    while len(body) < length:
        chunk = conn.recv(65536)
        if not chunk:
            break
        body += chunk
    return raw_head + body


def chunked_complete(body):
    pos = 0
    while True:
        end = body.find(b"\r\n", pos)
        if end < 0:
            return False
        size = int(body[pos:end].split(b";")[0] or b"0", 16)
        pos = end + 2 + size + 2
        if size == 0:
            return len(body) >= pos
        if len(body) < pos:
            return False


def answer(conn, status, body=b"", extra=()):
    lines = ["HTTP/1.1 %d Peer" % status]
    lines += ["%s: %s" % kv for kv in extra]
    lines += ["Content-Length: %d" % len(body), "Connection: close"]
    conn.sendall(("\r\n".join(lines) + "\r\n\r\n").encode("latin-1") + body)


def serve(conn, args):
    raw = read_request(conn)
    if raw is None:
        return
    record(args.record, raw)
    request_line = raw.split(b"\r\n", 1)[0].decode("latin-1")
    method, target, _ = request_line.split(" ", 2)
    if args.proxy:
        if method == "CONNECT":
            host, port = target.rsplit(":", 1)
            upstream = socket.create_connection((host, int(port)))
            conn.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
            tunnel(conn, upstream)
        else:
            answer(conn, 200, b"proxied")
        return
    url = urllib.parse.urlsplit(target)
    query = urllib.parse.parse_qs(url.query)
    if url.path == "/silent":
        conn.settimeout(30)
        try:
            while conn.recv(65536):
                pass
        except OSError:
            pass
        return
    if url.path == "/loop":
        answer(conn, 302, b"", [("Location", "/loop")])
        return
    if url.path.startswith("/status/"):
        status = int(url.path[len("/status/"):])
        body = query.get("body", [""])[0].encode("utf-8")
        if "size" in query:
            body = b"x" * int(query["size"][0])
        extra = []
        if "location" in query:
            extra.append(("Location", query["location"][0]))
        answer(conn, status, body, extra)
        return
    answer(conn, 404, b"no route")


def tunnel(a, b):
    def pump(src, dst):
        try:
            while True:
                data = src.recv(65536)
                if not data:
                    break
                dst.sendall(data)
        except OSError:
            pass
        finally:
            try:
                dst.shutdown(socket.SHUT_WR)
            except OSError:
                pass

    t = threading.Thread(target=pump, args=(b, a), daemon=True)
    t.start()
    pump(a, b)
    t.join(30)


def handle(conn, args, context):
    try:
        if context is not None:
            conn = context.wrap_socket(conn, server_side=True)
        serve(conn, args)
    except (OSError, ssl.SSLError):
        pass
    finally:
        conn.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--record", required=True)
    parser.add_argument("--proxy", action="store_true")
    parser.add_argument("--tls", nargs=2, metavar=("CERT", "KEY"))
    args = parser.parse_args()
    context = None
    if args.tls:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.tls[0], args.tls[1])
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(64)
    print(listener.getsockname()[1], flush=True)
    while True:
        conn, _ = listener.accept()
        threading.Thread(target=handle, args=(conn, args, context),
                         daemon=True).start()


if __name__ == "__main__":
    sys.exit(main())
