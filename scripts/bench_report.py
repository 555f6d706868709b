#!/usr/bin/env python3
"""Prints the benchmark's table from the lines scripts/bench.sh collected.

Each line: case prog run counted status wall user sys maxrss_kb kube_conns kube_requests
mgmt_conns limit_bound. Timed runs have counted=0; the counting run (through the relays) has 1.
The optional second file: "program <shared objects> <wall> <maxrss_kb> ..." of the --help runs.
"""
import statistics
import sys

RATE_QPS = 20.0
RATE_BURST = 30


def floor_seconds(requests):
    """The client rate limit's floor: the requests past the burst, at 20 a second."""
    return max(0.0, (requests - RATE_BURST) / RATE_QPS)


def num(s):
    try:
        return float(s)
    except ValueError:
        return None


def program_lines(path):
    """The program's own figures: shared objects loaded, and --help's medians."""
    f = open(path).read().split()
    if len(f) < 2 or f[0] != "program":
        return []
    pairs = [(num(f[i]), num(f[i + 1])) for i in range(2, len(f) - 1, 2)]
    pairs = [p for p in pairs if None not in p]
    lines = [f"Shared objects loaded: {f[1]} (ldd's count, the loader and the vDSO included)"]
    if pairs:
        wall = statistics.median(p[0] for p in pairs)
        rss = statistics.median(p[1] for p in pairs) / 1024.0
        lines.append(f"--help: median {wall:.2f} s wall, peak RSS {rss:.1f} MB ({len(pairs)} runs)")
    return lines


def main(path, program=None):
    timed, counted, failed, order = {}, {}, [], []
    for line in open(path):
        f = line.split()
        if len(f) != 13:
            continue
        cse, prog, run, is_count, rc = f[0], f[1], f[2], f[3], f[4]
        if cse not in order:
            order.append(cse)
        if rc != "0":
            failed.append(f"{cse} {prog} run {run}: status {rc}")
            continue
        if is_count == "1":
            counted[(cse, prog)] = {"kube_conns": f[9], "requests": f[10], "mgmt_conns": f[11], "bound": f[12] == "1"}
            continue
        wall, user, sys_, rss = num(f[5]), num(f[6]), num(f[7]), num(f[8])
        if None in (wall, user, sys_, rss):
            failed.append(f"{cse} {prog} run {run}: no timing")
            continue
        timed.setdefault((cse, prog), []).append((wall, user + sys_, rss / 1024.0))

    def med(cse, prog, i):
        rows = timed.get((cse, prog))
        return statistics.median(r[i] for r in rows) if rows else None

    def fmt(v, unit):
        return "-" if v is None else f"{v:.2f} {unit}" if unit == "s" else f"{v:.1f} {unit}"

    def ratio(a, b):
        return "-" if a is None or b is None or b == 0 else f"{a / b:.2f}"

    print()
    print("Medians (wall, CPU = user+sys, peak RSS); ratio = ours / kubectl")
    hdr = f"{'case':<16}{'prog':<9}{'runs':>5}{'wall':>10}{'cpu':>10}{'rss':>11}  {'TLS conns api/mgmt':<20}{'api reqs':>9}"
    print(hdr)
    print("-" * len(hdr))
    for cse in order:
        for prog in ("ours", "kubectl"):
            n = len(timed.get((cse, prog), []))
            c = counted.get((cse, prog), {})
            conns = f"{c.get('kube_conns', '-')}/{c.get('mgmt_conns', '-')}"
            print(f"{cse:<16}{prog:<9}{n:>5}{fmt(med(cse, prog, 0), 's'):>10}{fmt(med(cse, prog, 1), 's'):>10}"
                  f"{fmt(med(cse, prog, 2), 'MB'):>11}  {conns:<20}{c.get('requests', '-'):>9}")
        print(f"{'':<16}{'ratio':<9}{'':>5}{ratio(med(cse, 'ours', 0), med(cse, 'kubectl', 0)):>10}"
              f"{ratio(med(cse, 'ours', 1), med(cse, 'kubectl', 1)):>10}"
              f"{ratio(med(cse, 'ours', 2), med(cse, 'kubectl', 2)):>11}")

    print()
    print(f"Rate-limit floor of our runs ({RATE_QPS:.0f} requests/s, burst {RATE_BURST}): "
          "floor = max(0, (requests - 30) / 20) s")
    for cse in order:
        c = counted.get((cse, "ours"))
        wall = med(cse, "ours", 0)
        if not c or wall is None:
            continue
        reqs = num(c["requests"])
        if reqs is None:
            print(f"  {cse:<16}no request count")
            continue
        fl = floor_seconds(reqs)
        dist = f"{(wall - fl) / fl * 100:+.1f}%" if fl > 0 else "within the burst"
        tag = " (limit-bound)" if c["bound"] else ""
        print(f"  {cse:<16}{int(reqs):>6} requests  floor {fl:6.2f} s  median {wall:6.2f} s  distance {dist}{tag}")

    if program:
        print()
        for line in program_lines(program):
            print(line)

    if failed:
        print()
        print("Failed runs (left out of the medians):")
        for f in failed:
            print("  " + f)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:3]))
