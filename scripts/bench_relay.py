#!/usr/bin/env python3
"""A counting relay on loopback for the benchmark.

It accepts connections on 127.0.0.1 and forwards each to the upstream address, counting the
accepted connections. In "tcp" mode the bytes pass through untouched (any protocol, TLS included).
In "tls" mode the relay ends the client's TLS with the given certificate, opens TLS to the upstream
itself (with --upstream-cert, as that client: the clients' own certificates end at the relay) and
also counts the HTTP/1.1 requests the clients send (each request line is logged).

In "tls" mode the application protocols offered to clients by ALPN are those of --alpn (default
"http/1.1"), and the protocol each client connection settled on is counted under "protocols"
("none" when the client offered none).

It prints "listening on 127.0.0.1:PORT" once it accepts, and on SIGTERM or SIGINT writes
{"connections": N, "requests": M, "protocols": {...}} to the --counts file and exits.
"""
import argparse
import asyncio
import json
import signal
import ssl
import sys

counts = {"connections": 0, "requests": 0, "protocols": {}}
request_lines = []


class RequestCounter:
    """Follows an HTTP/1.1 client stream (Content-Length or chunked bodies) and counts requests."""

    def __init__(self):
        self.buf = b""
        self.state = "head"
        self.left = 0

    def feed(self, data):
        self.buf += data
        while True:
            if self.state == "head":
                end = self.buf.find(b"\r\n\r\n")
                if end < 0:
                    return
                head = self.buf[:end].decode("latin-1").split("\r\n")
                self.buf = self.buf[end + 4:]
                counts["requests"] += 1
                request_lines.append(head[0])
                headers = {}
                for line in head[1:]:
                    k, _, v = line.partition(":")
                    headers[k.strip().lower()] = v.strip()
                if "chunked" in headers.get("transfer-encoding", "").lower():
                    self.state = "chunk-size"
                else:
                    self.left = int(headers.get("content-length", "0") or 0)
                    self.state = "body" if self.left > 0 else "head"
            elif self.state == "body":
                take = min(self.left, len(self.buf))
                self.buf = self.buf[take:]
                self.left -= take
                if self.left > 0:
                    return
                self.state = "head"
            elif self.state == "chunk-size":
                end = self.buf.find(b"\r\n")
                if end < 0:
                    return
                size = int(self.buf[:end].split(b";")[0] or b"0", 16)
                self.buf = self.buf[end + 2:]
                if size == 0:
                    self.state = "trailer"
                else:
                    self.left = size + 2  # the chunk and its CRLF
                    self.state = "chunk"
            elif self.state == "chunk":
                take = min(self.left, len(self.buf))
                self.buf = self.buf[take:]
                self.left -= take
                if self.left > 0:
                    return
                self.state = "chunk-size"
            elif self.state == "trailer":
                end = self.buf.find(b"\r\n")
                if end < 0:
                    return
                line = self.buf[:end]
                self.buf = self.buf[end + 2:]
                if not line:
                    self.state = "head"


async def pipe(reader, writer, counter=None):
    try:
        while True:
            data = await reader.read(65536)
            if not data:
                break
            if counter is not None:
                counter.feed(data)
            writer.write(data)
            await writer.drain()
    except (ConnectionError, ssl.SSLError, OSError):
        pass
    finally:
        try:
            writer.close()
        except Exception:
            pass


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--upstream", required=True, help="host:port on loopback")
    ap.add_argument("--mode", choices=["tcp", "tls"], default="tcp")
    ap.add_argument("--cert")
    ap.add_argument("--key")
    ap.add_argument("--counts", required=True)
    ap.add_argument("--request-log")
    ap.add_argument("--alpn", default="http/1.1", help="comma-separated protocols offered to clients")
    ap.add_argument("--upstream-cert", help="client certificate presented to the upstream (tls mode)")
    ap.add_argument("--upstream-key", help="its key")
    args = ap.parse_args()
    host, _, port = args.upstream.rpartition(":")
    if host not in ("127.0.0.1", "localhost"):
        sys.exit("bench_relay: upstream must be on loopback")

    server_ctx = client_ctx = None
    if args.mode == "tls":
        server_ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        server_ctx.load_cert_chain(args.cert, args.key)
        server_ctx.set_alpn_protocols(args.alpn.split(","))
        client_ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        client_ctx.check_hostname = False
        client_ctx.verify_mode = ssl.CERT_NONE  # loopback to the fake itself
        client_ctx.set_alpn_protocols(["http/1.1"])
        if args.upstream_cert:
            client_ctx.load_cert_chain(args.upstream_cert, args.upstream_key)

    async def handle(creader, cwriter):
        counts["connections"] += 1
        tls = cwriter.get_extra_info("ssl_object")
        if tls is not None:
            proto = tls.selected_alpn_protocol() or "none"
            counts["protocols"][proto] = counts["protocols"].get(proto, 0) + 1
        try:
            ureader, uwriter = await asyncio.open_connection("127.0.0.1", int(port), ssl=client_ctx)
        except OSError:
            cwriter.close()
            return
        counter = RequestCounter() if args.mode == "tls" else None
        await asyncio.gather(pipe(creader, uwriter, counter), pipe(ureader, cwriter))

    async def run():
        server = await asyncio.start_server(handle, "127.0.0.1", 0, ssl=server_ctx)
        print("listening on 127.0.0.1:%d" % server.sockets[0].getsockname()[1], flush=True)
        stop = asyncio.Event()
        loop = asyncio.get_running_loop()
        for sig in (signal.SIGTERM, signal.SIGINT):
            loop.add_signal_handler(sig, stop.set)
        await stop.wait()
        server.close()
        with open(args.counts, "w") as f:
            json.dump(counts, f)
        if args.request_log:
            with open(args.request_log, "w") as f:
                f.write("\n".join(request_lines) + "\n")

    asyncio.run(run())


if __name__ == "__main__":
    main()
