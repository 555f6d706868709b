#!/usr/bin/env python3
"""Peak memory of the program while a hostile API server floods it.

Usage: scripts/floods.py PROGRAM [RUNS]

Each case starts a peer on loopback that answers the program's first request in one hostile way
(or, for the baseline, with a plain 503), runs PROGRAM against it through a kubeconfig (or through
HTTPS_PROXY for the CONNECT case) under /usr/bin/time, and prints the median peak RSS, the wall
time and the program's error line. Every flood stops after 2 GiB or when the program hangs up.
"""
import os
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import zlib

LIMIT = 2 << 30


def gzip_bomb():
    c = zlib.compressobj(9, zlib.DEFLATED, 16 + zlib.MAX_WBITS)
    block = b"\0" * (1 << 20)
    out = b"".join(c.compress(block) for _ in range(1024))
    return out + c.flush()  # 1 GiB of zeros


CASES = [
    ("baseline (503)", b"HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n", b""),
    ("chunk extension", b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1;x=", b"a"),
    ("trailers", b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n", b"X-T: aaaaaaaaaaaaaaaa\r\n"),
    ("interim answers", b"", b"HTTP/1.1 100 Continue\r\n\r\n"),
    ("gzip bomb, not asked", None, b""),
    ("CONNECT answer with a flood behind it", b"HTTP/1.1 200 Connection established\r\n\r\n", b"HTTP/1.1 200 OK\r\n"),
]


def serve(listener, head, repeated):
    while True:
        try:
            conn, _ = listener.accept()
        except OSError:
            return
        threading.Thread(target=answer, args=(conn, head, repeated), daemon=True).start()


def answer(conn, head, repeated):
    try:
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = conn.recv(65536)
            if not chunk:
                return
            data += chunk
        conn.sendall(head)
        if repeated:
            block = repeated * (65536 // len(repeated) + 1)
            sent = 0
            while sent < LIMIT:
                conn.sendall(block)
                sent += len(block)
    except OSError:
        pass
    finally:
        conn.close()


def run(program, name, head, repeated, workdir):
    if head is None:
        bomb = gzip_bomb()
        head = b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Encoding: gzip\r\nContent-Length: %d\r\n\r\n" % len(bomb) + bomb
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    port = listener.getsockname()[1]
    threading.Thread(target=serve, args=(listener, head, repeated), daemon=True).start()
    env = {"PATH": os.environ.get("PATH", ""), "POD_NAMESPACE": "zorn-system", "HOME": workdir}
    if name.startswith("CONNECT"):
        server = "https://api.example:6443"
        env["HTTPS_PROXY"] = "http://127.0.0.1:%d" % port
    else:
        server = "http://127.0.0.1:%d" % port
    kubeconfig = os.path.join(workdir, "kubeconfig")
    with open(kubeconfig, "w") as f:
        f.write("apiVersion: v1\nkind: Config\ncurrent-context: c\nclusters:\n- name: k\n  cluster:\n"
                "    server: %s\n    insecure-skip-tls-verify: true\ncontexts:\n- name: c\n  context:\n"
                "    cluster: k\n    user: u\nusers:\n- name: u\n  user:\n    token: t\n" % server)
    env["KUBECONFIG"] = kubeconfig
    out = subprocess.run(["/usr/bin/time", "-f", "%M %e", program, "--server-name", "x", "--zorn-ca", "/dev/null"],
                         env=env, capture_output=True, text=True, timeout=300)
    listener.close()
    lines = out.stderr.strip().splitlines()
    rss_kb, wall = lines[-1].split()
    return int(rss_kb), float(wall), out.returncode, (lines[0] if len(lines) > 1 else "")


def main():
    program = sys.argv[1]
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    with tempfile.TemporaryDirectory() as workdir:
        print("| case | peak RSS (median of %d) | wall | exit | error line |" % runs)
        print("|---|---|---|---|---|")
        for name, head, repeated in CASES:
            results = [run(program, name, head, repeated, workdir) for _ in range(runs)]
            rss = statistics.median(r[0] for r in results) / 1024
            wall = statistics.median(r[1] for r in results)
            print("| %s | %.1f MB | %.2f s | %d | %s |" % (name, rss, wall, results[0][2], results[0][3][:160]))


if __name__ == "__main__":
    main()
