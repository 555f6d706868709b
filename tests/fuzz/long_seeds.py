#!/usr/bin/env python3
"""Writes the long seed inputs of the fuzzers (64 KiB and more) into <out>/<fuzzer>/.

Kept out of the committed corpus because of their size; scripts/fuzz.sh makes them before every
run and replay. Parts of one input are separated by NUL bytes, as the harnesses read them.
"""
import os
import sys

N = 70000  # longer than 64 KiB
NUL = b"\0"


def seeds():
    a = b"a" * N
    yield "url", {
        "long-host": b"http://" + a + b".example:3128/",
        "long-password": b"http://user:" + a + b"@proxy.example:3128/",
        "long-escaped-path": b"http://h.example/" + b"%41" * (N // 3),
        "long-v6-host": b"http://[" + b"1:" * (N // 2) + b"]:80/",
        "long-query": b"https://h.example/?" + b"a=b&" * (N // 4) + b"#" + a,
    }
    yield "noproxy", {
        "many-domains": b".example.com," * (N // 13) + NUL + b"a.example.com:443",
        "many-networks": b"10.0.0.0/8," * (N // 11) + NUL + b"10.1.2.3:80",
        "many-v6-networks": b"fd00::/8," * (N // 9) + NUL + b"[fd00::1]:443",
        "long-name": a + NUL + a + b":443",
    }
    yield "proxy_secret", {
        "long-address": NUL + b"http" + NUL + a + b".example:3128",
        "long-no-proxy": NUL + b"https" + NUL + b"proxy.example:3128" + NUL + b"user" + NUL
        + b"*.example.com," * (N // 14),
        "long-ca-bundle": NUL + b"https" + NUL + b"proxy.example:3128" + NUL + b"user" + NUL + NUL + NUL
        + b"-----BEGIN CERTIFICATE-----\n" + b"QUFB\n" * (N // 5) + b"-----END CERTIFICATE-----\n",
    }
    yield "access_token", {
        "long-token": b'{"access_token":"' + b"A" * N + b'"}',
        "long-token-cut": b'{"access_token":"' + b"A" * N,
        "long-tail": b'"}' + b" " * N,
        "deep-nesting": b'{"a":' + b"[" * N,
    }
    yield "kubeconfig", {
        "long-token": b"apiVersion: v1\nkind: Config\ncurrent-context: c\nclusters:\n- name: k\n  cluster:\n"
        b"    server: https://kube.example:6443\ncontexts:\n- name: c\n  context:\n    cluster: k\n    user: u\n"
        b"users:\n- name: u\n  user:\n    token: " + a + b"\n",
        "deep-flow": b"clusters: " + b"[" * N,
        "many-clusters": b"current-context: c\nclusters:\n" + b"- name: k\n  cluster: {server: https://a}\n" * (N // 40),
    }
    yield "exec_credential", {
        "long-token": b'{"kind":"ExecCredential","apiVersion":"client.authentication.k8s.io/v1",'
        b'"status":{"token":"' + b"t" * N + b'"}}',
        "long-expiry": b'{"kind":"ExecCredential","apiVersion":"client.authentication.k8s.io/v1",'
        b'"status":{"token":"t","expirationTimestamp":"2026-12-16T08:00:00.' + b"9" * N + b'Z"}}',
        "deep-nesting": b"[" * N,
    }
    yield "kube_api", {
        "status-long-message": b"\x0d\x02" + b'{"kind":"Status","apiVersion":"v1","status":"Failure","message":"'
        + a + b'","reason":"InternalError","code":500}',
        "list-many-items": b"\x00\x00" + b'{"kind":"NodeList","metadata":{"continue":"c"},"items":['
        + b'{"metadata":{"name":"n"}},' * (N // 26) + b'{}]}',
        "secret-long-data": b"\x00\x02" + b'{"kind":"Secret","data":{"k":"' + b"QUFB" * (N // 4) + b'"}}',
        "discovery-deep": b"\x00\x06" + b"[" * N,
        "not-json-error": b"\x0e\x03" + b"<html>" + a + b"</html>",
    }
    yield "quantity", {
        "long-integer": b"1" * N,
        "long-fraction": b"1." + b"0" * N + b"1",
        "long-exponent": b"1e" + b"9" * N,
        "long-suffix": b"1" + b"K" * N,
    }
    yield "manifest_template", {
        "many-actions": b"{{ .Namespace }}\n" * (N // 17) + NUL + b"zorn-system",
        # One line of actions: every position's column lies on the same long line.
        "many-actions-one-line": b"{{.Namespace}}" * (N // 14) + NUL + b"zorn-system",
        # A manifest's worth of small documents, an action in each.
        "many-documents-with-actions": b"---\nmetadata:\n  name: a\n  namespace: {{.Namespace}}\n" * (N // 46)
        + NUL + b"ns",
        "unclosed": b"{{" + a + NUL + b"ns",
        "long-comment": b"{{/*" + a + b"*/}}" + NUL + b"ns",
        "long-namespace": b"metadata:\n  namespace: {{ .Namespace }}\n" + NUL + a,
    }
    yield "manifest", {
        "many-documents": b"---\napiVersion: v1\nkind: Namespace\nmetadata:\n  name: {{ .Namespace }}\n" * (N // 64),
        "long-number": b"apiVersion: v1\nkind: ConfigMap\ndata:\n  n: " + b"1" * N + b"\n",
        "long-string": b"apiVersion: v1\nkind: ConfigMap\ndata:\n  s: " + a + b"\n",
        "deep-flow": b"kind: " + b"[" * N,
    }
    yield "yaml_json", {
        "long-number": b"n: " + b"1" * N + b"\n",
        "long-float": b"n: 1." + b"5" * N + b"\n",
        "long-hex": b"n: 0x" + b"f" * N + b"\n",
        "long-key": a + b": 1\n",
        "many-merges": b"a: &a {x: 1}\n" + b"b: {<<: *a}\n" * 1 + b"c: [" + b"*a, " * (N // 4) + b"*a]\n",
        "deep-block": b"".join(b" " * i + b"- x\n" for i in range(0, 360, 2)) + b"- " * (N // 2),
    }
    yield "stack_config", {
        "long-value": b"\x00" + b'{"kind":"ConfigMap","data":{"cluster_name":"' + a + b'"}}',
        "many-keys": b"\x00" + b'{"kind":"ConfigMap","data":{' + b"".join(
            b'"CLUSTER_name%d":"x",' % i for i in range(N // 24)) + b'"org_id":"o"}}',
    }
    yield "kesh_metadata", {
        "long-name": b"cluster:\n  name: " + a + b"\n  kubernetesProvider: Corvid Lattice\n",
        "deep-flow": b"cluster: " + b"{a: " * (N // 4),
        "long-number": b"cluster:\n  keshVersion: " + b"1" * N + b"\n",
    }
    yield "http_response", {
        "chunk-extension": b"\x00HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1;x=" + a + b"\r\nz\r\n0\r\n\r\n",
        "trailers": b"\x00HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nz\r\n0\r\n"
        + b"X-T: aaaaaaaaaaaaaaaaaaaa\r\n" * (N // 26) + b"\r\n",
        "many-interim-answers": b"\x00" + b"HTTP/1.1 100 Continue\r\n\r\n" * (N // 25)
        + b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
        "body-behind-a-connect-answer": b"\x04HTTP/1.1 200 Connection established\r\n\r\n" + a,
    }
    yield "connect_response", {
        "many-header-lines": b"HTTP/1.1 200 Connection established\r\n" + b"X-A: b\r\n" * (N // 8) + b"\r\n",
        "long-reason": b"HTTP/1.1 407 " + a + b"\r\nContent-Length: 2\r\n\r\nno",
        "long-header-line": b"HTTP/1.1 200 OK\r\nX-Long: " + a + b"\r\n\r\n",
        "long-body": b"HTTP/1.1 403 Forbidden\r\nContent-Length: 70000\r\n\r\n" + a,
        "long-chunked-body": b"HTTP/1.1 502 Bad Gateway\r\nTransfer-Encoding: chunked\r\n\r\n"
        + b"10\r\n0123456789abcdef\r\n" * (N // 22) + b"0\r\n\r\n",
    }
    yield "image_reference", {
        "long-path": b"registry.example:5000/" + b"a/" * (N // 2) + b"x:v1",
        "long-tag": b"registry.example:5000/zorn/agent:" + b"v" * N,
        "long-digest": b"registry.example:5000/zorn/agent@sha256:" + b"a" * N,
        "long-registry": a + b".example:5000/zorn/agent:v1",
    }
    index = (b'{"schemaVersion":2,"mediaType":"application/vnd.oci.image.index.v1+json","manifests":['
             + b'{"digest":"sha256:00","platform":{"os":"linux","architecture":"arm64"}},' * (N // 72)
             + b'{"digest":"sha256:' + b"0" * 64 + b'","platform":{"os":"linux","architecture":"amd64"}}]}')
    yield "registry", {
        "long-realm": b'Bearer realm="https://auth.example/' + a + b'",service="r"' + NUL + b'{"token":"t"}'
        + NUL + b"application/vnd.oci.image.manifest.v1+json" + NUL + b"{}",
        "long-challenge-params": b"Bearer " + b'k="v",' * (N // 6) + NUL + b'{"token":"t"}' + NUL + NUL + b"{}",
        "long-index": NUL + NUL + b"application/vnd.oci.image.index.v1+json" + NUL + index
        + NUL + b"application/vnd.oci.image.manifest.v1+json" + NUL + b"{}",
        "long-token-answer": b'Bearer realm="https://auth.example/token"' + NUL + b'{"token":"' + a + b'"}'
        + NUL + NUL + b"{}",
    }
    yield "flags", {
        "long-duration": b"--poll-interval" + NUL + b"1" * N + b"s" + NUL + b"\x80",
        "long-float": b"--poll-jitter=" + b"9" * N + NUL + b"\x80",
        "long-level": b"--log-level" + NUL + a + NUL + b"\x80",
        "many-units": b"--connect-timeout=" + b"1h1m" * (N // 4) + NUL + b"\x80",
    }


def main():
    out = sys.argv[1]
    for fuzzer, inputs in seeds():
        folder = os.path.join(out, fuzzer)
        os.makedirs(folder, exist_ok=True)
        for name, data in inputs.items():
            with open(os.path.join(folder, "long-" + name), "wb") as f:
                f.write(data)


if __name__ == "__main__":
    main()
