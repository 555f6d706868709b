#!/usr/bin/env python3
"""The spelling rule of acronyms in names: an acronym or initialism inside a PascalCase or kName
name is written in capitals (HTTPClient, TLSConfig, ParseURL, GRPCCode, kEgressID), as the Go and
Kubernetes APIs the code speaks spell them. clang-tidy's naming checks cannot tell "Http" from a
word, so this check reads the names itself: every identifier of the C++ files under src/ and
tests/ outside string literals and comments, split into its capitalised words.

    scripts/check_names.py [ROOT]    exit 1 and one line per name that breaks the rule
"""
import os
import re
import subprocess
import sys

# The words that are acronyms when they stand as a capitalised word of a name.
ACRONYMS = {
    "Api", "Ca", "Crd", "Dns", "Grpc", "Http", "Https", "Id", "Ip", "Json", "Oci", "Pem", "Rbac", "Rpc", "Sa",
    "Sbom", "Spdx", "Ssl", "Tcp", "Tls", "Ttl", "Uid", "Uri", "Url", "Utf", "Yaml",
}
# "Rest" is also a word ("KeepsTheRest"): it is REST only before these.
REST_BEFORE = {"Client", "Config", "Mapper", "Mapping", "Source"}
# Names the libraries chose (gRPC, protobuf, OpenSSL) and generated code: used as they are.
LIBRARY_NAMES = {
    "ClientRpcInfo", "ServerRpcInfo", "JsonParseOptions", "JsonPrintOptions", "JsonStringToMessage",
    "MessageToJsonString", "SetSslTargetNameOverride", "SslCredentials", "SslCredentialsOptions",
    "SslServerCredentials", "SslServerCredentialsOptions", "TlsChannelCredentialsOptions", "TlsCredentials",
    "TlsCustomVerificationCheckRequest", "TlsServerCredentials", "TlsServerCredentialsOptions",
    "GrpcLibraryInit", "CertificateVerifier", "ExternalCertificateVerifier", "Org_Id",
}

LITERAL_OR_COMMENT = re.compile(
    r'//[^\n]*|/\*.*?\*/|R"([^(\s]*)\(.*?\)\1"|"(?:\\.|[^"\\\n])*"|\'(?:\\.|[^\'\\\n])*\'', re.S)
IDENTIFIER = re.compile(r"\b[A-Za-z_][A-Za-z0-9_]*\b")
WORD = re.compile(r"[A-Z][a-z]+|[A-Z]+(?![a-z])|[a-z]+|[0-9]+")


def offending_word(name):
    """The acronym spelled as a word in `name`, or None."""
    if name in LIBRARY_NAMES or not re.search(r"[A-Z]", name) or "_" in name.strip("_"):
        return None  # snake_case, lower case, SCREAMING_CASE and the libraries' names are not ours to check
    words = WORD.findall(name[1:] if re.match(r"k[A-Z]", name) else name)
    for i, w in enumerate(words):
        if w in ACRONYMS:
            return w
        if w == "Rest" and i + 1 < len(words) and words[i + 1] in REST_BEFORE:
            return w
    return None


def files(root):
    out = subprocess.run(["git", "-C", root, "ls-files", "-co", "--exclude-standard", "src", "tests"],
                         capture_output=True, text=True, check=True).stdout.split()
    return [f for f in out if f.endswith((".cc", ".h")) and os.path.exists(os.path.join(root, f))]


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    found = []
    for f in files(root):
        code = LITERAL_OR_COMMENT.sub(lambda m: "\n" * m.group(0).count("\n"), open(os.path.join(root, f)).read())
        for n, line in enumerate(code.split("\n"), 1):
            for name in IDENTIFIER.findall(line):
                w = offending_word(name)
                if w:
                    found.append(f"{f}:{n}: {name}: write the acronym {w.upper()} in capitals")
    for line in sorted(set(found)):
        print(line)
    if found:
        print(f"acronym check: {len(set(found))} names break the rule (scripts/check_names.py)", file=sys.stderr)
        return 1
    print("acronym check: every name holds the rule")
    return 0


if __name__ == "__main__":
    sys.exit(main())
