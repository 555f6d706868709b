#!/usr/bin/env bash
# Signs the image index of scripts/image.sh with cosign and a local key, with no network: the
# index is pushed to a registry of its own on loopback, signed there (the index and each
# platform's manifest, so a platform's digest verifies too), each platform's SPDX document is
# attached as an attestation (type spdxjson) to its manifest and to the index, with the
# transparency log switched off; then the signatures and attestations are copied back into the
# OCI layout beside the image and the archive is written again with all of them.
#
#   KEY=cosign.key scripts/sign.sh        # signs build/image (make sign KEY=cosign.key)
#
# Settings (environment):
#   KEY              the cosign private key file (`cosign generate-key-pair` makes one); never
#                    kept in the repository
#   COSIGN_PASSWORD  the key's password (cosign asks on the terminal when it is unset)
#   COSIGN           the cosign program (default: build/tools/cosign, `make tools`)
#   IMAGE_OUT, IMAGE_NAME, IMAGE_TAG  as for scripts/image.sh (default: build/image,
#                    zorn-bootstrapper, `git describe --always --dirty`)
#
# Output, in the layout $IMAGE_OUT/oci and the archive $IMAGE_OUT/$IMAGE_NAME.tar beside the
# image: for the index and for each platform's manifest, with the digest sha256:<hex>, the tags
# sha256-<hex>.sig (its signature) and sha256-<hex>.att (its attestations), the tags cosign looks
# up in a registry; the index's entries also carry cosign's layout annotations (kind), so
# `cosign verify --local-image` verifies the layout with no registry. A run signs again and
# replaces what an earlier run attached.
set -euo pipefail
cd "$(dirname "$0")/.."

OUT=${IMAGE_OUT:-build/image}
NAME=${IMAGE_NAME:-zorn-bootstrapper}
TAG=${IMAGE_TAG:-$(git describe --always --dirty 2>/dev/null || echo unknown)}
COSIGN=${COSIGN:-build/tools/cosign}
LAYOUT=$OUT/oci
EPOCH=${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct 2>/dev/null || date +%s)}

die() { echo "sign: $*" >&2; exit 1; }

[ -n "${KEY:-}" ] || die "KEY is not set: name the cosign private key file (make sign KEY=cosign.key)"
[ -f "$KEY" ] || die "KEY=$KEY: no such file"
[ -x "$COSIGN" ] || die "$COSIGN is missing; run 'make tools'"
for tool in skopeo umoci docker-registry python3; do
  command -v "$tool" >/dev/null || die "$tool is missing; run 'make deps'"
done
[ -f "$LAYOUT/index.json" ] || die "$LAYOUT is missing; run 'make image'"

# The layout's index.json: `layout reset` drops what an earlier run attached and prints the
# index's digest and each platform's ("<digest> index", then "<digest> <os>-<arch>" lines);
# `layout mark` gives the index, its signature and its attestations cosign's annotations.
layout() {  # layout reset|mark
  python3 - "$1" "$LAYOUT" "$TAG" <<'PY'
import json, os, re, sys
action, layout, tag = sys.argv[1:]
REF, KIND = "org.opencontainers.image.ref.name", "kind"
COSIGN = re.compile(r"^sha256-[0-9a-f]{64}\.(sig|att)$")
path = os.path.join(layout, "index.json")
index_json = json.load(open(path))
entries = index_json["manifests"]
def ref(m):
    return m.get("annotations", {}).get(REF, "")
top = next((m for m in entries if ref(m) == tag), None)
if top is None:
    sys.exit(0)
if action == "reset":
    entries[:] = [m for m in entries if not COSIGN.match(ref(m))]
    for m in entries:
        m.get("annotations", {}).pop(KIND, None)
    print(top["digest"], "index")
    blob = os.path.join(layout, "blobs", *top["digest"].split(":", 1))
    for m in json.load(open(blob))["manifests"]:
        print(m["digest"], m["platform"]["os"] + "-" + m["platform"]["architecture"])
else:
    kinds = {tag: "imageIndex", top["digest"].replace(":", "-") + ".sig": "sigs",
             top["digest"].replace(":", "-") + ".att": "atts"}
    for m in entries:
        if ref(m) in kinds:
            m["annotations"][KIND] = "dev.cosignproject.cosign/" + kinds[ref(m)]
with open(path, "w") as f:
    json.dump(index_json, f, separators=(",", ":"))
PY
}

work=$(mktemp -d)
registry_pid=
cleanup() {
  if [ -n "$registry_pid" ]; then kill "$registry_pid" 2>/dev/null || true; wait "$registry_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

layout reset >"$work/digests"
[ -s "$work/digests" ] || die "nothing tagged $TAG in $LAYOUT/index.json"
umoci gc --layout "$LAYOUT"

# The registry: plain HTTP on a free loopback port, its storage in $work.
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
host=127.0.0.1:$port
cat >"$work/registry.yml" <<EOF
version: 0.1
log:
  level: error
  accesslog:
    disabled: true
storage:
  filesystem:
    rootdirectory: $work/data
http:
  addr: $host
EOF
docker-registry serve "$work/registry.yml" >"$work/registry.log" 2>&1 &
registry_pid=$!
for attempt in $(seq 100); do
  python3 -c "import urllib.request; urllib.request.urlopen('http://$host/v2/', timeout=1)" 2>/dev/null && break
  kill -0 "$registry_pid" 2>/dev/null && [ "$attempt" -lt 100 ] ||
    die "the loopback registry did not start: $(cat "$work/registry.log")"
  sleep 0.1
done
repo=$host/$NAME
# A step's output goes to $work/log, and to standard error when it fails.
quiet() {
  "$@" >"$work/log" 2>&1 || { cat "$work/log" >&2; die "failed: ${*:1:2} ..."; }
}

skopeo copy --quiet --all --preserve-digests --dest-tls-verify=false "oci:$LAYOUT:$TAG" "docker://$repo:$TAG"
# No transparency log, no other service: the key alone.
cosign_flags=(--key "$KEY" --tlog-upload=false --allow-http-registry --yes)
read -r index_digest _ <"$work/digests"
quiet "$COSIGN" sign "${cosign_flags[@]}" --recursive --sign-container-identity "$NAME" "$repo@$index_digest"
while read -r digest platform; do
  [ "$platform" != index ] || continue
  sbom=$OUT/sbom.$platform.spdx.json
  [ -f "$sbom" ] || die "$sbom is missing; run 'make image'"
  for target in "$digest" "$index_digest"; do
    quiet "$COSIGN" attest "${cosign_flags[@]}" --type spdxjson --predicate "$sbom" "$repo@$target"
  done
done <"$work/digests"

# Back into the layout under cosign's tags; the archive is the whole layout.
while read -r digest _; do
  for kind in sig att; do
    ref=${digest/:/-}.$kind
    skopeo copy --quiet --preserve-digests --src-tls-verify=false "docker://$repo:$ref" "oci:$LAYOUT:$ref"
  done
done <"$work/digests"
layout mark
rm -f "$OUT/$NAME.tar"
tar --sort=name --mtime="@$EPOCH" --owner=0 --group=0 --numeric-owner \
  -C "$LAYOUT" -cf "$OUT/$NAME.tar" oci-layout index.json blobs
echo "sign: $LAYOUT and $OUT/$NAME.tar: $TAG ($index_digest) signed, with $(($(wc -l <"$work/digests") - 1)) SPDX attestations"
