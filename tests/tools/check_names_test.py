#!/usr/bin/env python3
"""The acronym check flags a name that spells an acronym as a word, and nothing else."""
import os
import subprocess
import sys
import tempfile

SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
CHECK = os.path.join(SOURCE, "scripts", "check_names.py")

CASES = [
    # (code, the lines the check prints, or [] when the name holds the rule)
    ("class HttpClient {};", ["src/a.cc:1: HttpClient: write the acronym HTTP in capitals"]),
    ("constexpr const char* kEgressId = \"x\";", ["src/a.cc:1: kEgressId: write the acronym ID in capitals"]),
    ("RestConfig cfg;", ["src/a.cc:1: RestConfig: write the acronym REST in capitals"]),
    ("void ParseProxyUrl();", ["src/a.cc:1: ParseProxyUrl: write the acronym URL in capitals"]),
    ("class HTTPClient {}; TLSConfig c; void ParseURL(); GRPCCode g; constexpr int kEgressID = 0;", []),
    ("void KeepsTheRest(); int http_code = 0; int ZORN_HTTP_MAX = 1;", []),
    ("auto s = \"Docker-Distribution-Api-Version\"; // HttpClient in a comment", []),
    ("grpc::SslCredentialsOptions o; google::protobuf::util::JsonStringToMessage(a, b);", []),
]


def run(code):
    with tempfile.TemporaryDirectory() as root:
        os.makedirs(os.path.join(root, "src"))
        with open(os.path.join(root, "src", "a.cc"), "w") as f:
            f.write(code + "\n")
        subprocess.run(["git", "init", "-q", root], check=True)
        p = subprocess.run([sys.executable, CHECK, root], capture_output=True, text=True)
        return p.returncode, [l for l in p.stdout.splitlines() if not l.startswith("acronym check:")]


def main():
    failures = 0
    for code, want in CASES:
        rc, got = run(code)
        if got != want or rc != (1 if want else 0):
            print(f"FAIL {code!r}: exit {rc}, printed {got}, want {want}")
            failures += 1
    print(f"{len(CASES) - failures} passed, {failures} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
