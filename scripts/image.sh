#!/usr/bin/env bash
# Builds the OCI image of the program without any registry access: no base image, only the files
# the program needs, copied from this machine.
#
#   scripts/image.sh                      # programs of build/, image under build/image
#
# Settings (environment):
#   IMAGE_BUILD_DIR  build folder holding bin/<program> (default: build)
#   IMAGE_PROGRAMS   programs to put in /usr/bin, space separated; the first is the entrypoint
#                    (default: zorn-bootstrapper zorn-diagnose)
#   IMAGE_OUT        output folder (default: $IMAGE_BUILD_DIR/image)
#   IMAGE_NAME       name of the archive and of the reference in it (default: zorn-bootstrapper)
#   IMAGE_TAG        tag (default: the version, `git describe --always --dirty`)
#   IMAGE_SOURCE     value of org.opencontainers.image.source (default: the URL of the git remote
#                    "origin"; without either the label is left out)
#
# The root file system holds:
#   /usr/bin/<program>                      stripped (a link to another program stays a link)
#   every shared library the programs load and the dynamic loader, at the paths the loader
#   resolves them to on this machine
#   /etc/ssl/certs/ca-certificates.crt      the CA bundle
#   /etc/passwd, /etc/group                 root and the unprivileged user nonroot (65532)
#   /var/lib/dpkg/status.d/<package>        the dpkg status entry of every Debian package a file
#                                           was copied from, so image scanners see them
#   /usr/share/doc/<package>/copyright      the licence of each of those packages
#   /usr/share/zorn-bootstrapper/sbom.txt   package, version and path of every file above
#   /usr/share/zorn-bootstrapper/sbom.<os>-<arch>.spdx.json
#                                           the same as an SPDX 2.3 document (scripts/spdx_sbom.py):
#                                           the packages with versions, purls and declared
#                                           licences, our program, every file of the layer with
#                                           its checksums
#
# Output: $IMAGE_OUT/oci (OCI layout, reference $IMAGE_TAG), $IMAGE_OUT/$IMAGE_NAME.tar (the same
# as an OCI archive), $IMAGE_OUT/sbom.txt and $IMAGE_OUT/sbom.<os>-<arch>.spdx.json (the copies
# of the image's); the compressed size is printed last.
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD_DIR=${IMAGE_BUILD_DIR:-build}
read -r -a PROGRAMS <<<"${IMAGE_PROGRAMS:-zorn-bootstrapper zorn-diagnose}"
OUT=${IMAGE_OUT:-$BUILD_DIR/image}
NAME=${IMAGE_NAME:-zorn-bootstrapper}
VERSION=$(git describe --always --dirty 2>/dev/null || echo unknown)
TAG=${IMAGE_TAG:-$VERSION}
REVISION=$(git rev-parse HEAD 2>/dev/null || echo unknown)
SOURCE=${IMAGE_SOURCE:-$(git remote get-url origin 2>/dev/null || true)}
# Timestamps of the files and the image follow the last commit, so the same commit built on the
# same packages gives the same layer.
EPOCH=${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct 2>/dev/null || date +%s)}
CREATED=$(date -u -d "@$EPOCH" +%Y-%m-%dT%H:%M:%SZ)
USER_ID=65532
SBOM_PATH=/usr/share/zorn-bootstrapper/sbom.txt
# The platform of the layer: the one of this machine's packages.
PLATFORM=linux/$(dpkg --print-architecture)
SPDX_NAME=sbom.${PLATFORM//\//-}.spdx.json
SPDX_PATH=$(dirname "$SBOM_PATH")/$SPDX_NAME
CA_BUNDLE=/etc/ssl/certs/ca-certificates.crt

die() { echo "image: $*" >&2; exit 1; }

for tool in umoci skopeo strip ldd dpkg-query; do
  command -v "$tool" >/dev/null || die "$tool is missing; run 'make deps'"
done
[ ${#PROGRAMS[@]} -gt 0 ] || die "IMAGE_PROGRAMS is empty"
for p in "${PROGRAMS[@]}"; do
  [ -x "$BUILD_DIR/bin/$p" ] || die "$BUILD_DIR/bin/$p is missing; run 'make build'"
done
[ -f "$CA_BUNDLE" ] || die "$CA_BUNDLE is missing; install ca-certificates"

mkdir -p "$OUT"
OUT=$(cd "$OUT" && pwd)
work=$(mktemp -d "$OUT/.work-XXXXXX")
trap 'rm -rf "$work"' EXIT
root=$work/rootfs
mkdir -p "$root"/{usr/bin,etc/ssl/certs,var/lib/dpkg/status.d,tmp,home/nonroot} "$root$(dirname "$SBOM_PATH")"
chmod 1777 "$root/tmp"

# path<TAB>package of every file copied from the machine, and path<TAB>origin of our own.
owned=$work/owned.tsv
: >"$owned"

# The Debian package owning each file, from one dpkg-query run over every name the file may be
# registered under (merged /usr: /lib and /usr/lib are one folder; a soname may be a symlink).
declare -A owners=()
find_owners() {  # find_owners <path>...
  local path names=() line pkgs file
  for path in "$@"; do
    case $path in
      /usr/*) names+=("$path" "${path#/usr}") ;;
      *) names+=("$path" "/usr$path") ;;
    esac
    names+=("$(readlink -f "$path")")
  done
  # "pkg:arch: /path" or "pkg1, pkg2: /path"; diversions start with "diversion by".
  while IFS= read -r line; do
    case $line in "diversion by"*) continue ;; esac
    pkgs=${line%%: /*}
    file=/${line#*: /}
    owners[$file]=${pkgs%%, *}
  done < <(dpkg-query -S "${names[@]}" 2>/dev/null || true)
}
owner() {
  local path=$1 cand
  for cand in "$path" "/usr$path" "${path#/usr}" "$(readlink -f "$path")"; do
    if [ -n "${owners[$cand]:-}" ]; then echo "${owners[$cand]}"; return 0; fi
  done
}

copy_file() {  # copy_file <source> <path in the image> [package]
  local src=$1 dst=$2 pkg=${3:-}
  mkdir -p "$root$(dirname "$dst")"
  cp -L --preserve=mode "$src" "$root$dst"
  [ -n "$pkg" ] || pkg=$(owner "$src")
  [ -n "$pkg" ] || die "no Debian package owns $src; refusing to ship an undeclared file"
  printf '%s\t%s\n' "$dst" "$pkg" >>"$owned"
}

# The programs, stripped; a program that is a link to another (one executable under two names)
# stays a link.
for p in "${PROGRAMS[@]}"; do
  if [ -L "$BUILD_DIR/bin/$p" ]; then
    ln -s "$(readlink "$BUILD_DIR/bin/$p")" "$root/usr/bin/$p"
  else
    strip --strip-all -o "$root/usr/bin/$p" "$BUILD_DIR/bin/$p"
  fi
  printf '%s\t%s\n' "/usr/bin/$p" "-" >>"$owned"
done

# Every library the loader maps for them, under the name it looks for (the soname), plus the
# loader itself at the path written into the programs.
libs=()
declare -A seen=()
for p in "${PROGRAMS[@]}"; do
  deps=$(ldd "$BUILD_DIR/bin/$p")
  if grep -q 'not found' <<<"$deps"; then die "$p: a library is missing: $(grep 'not found' <<<"$deps" | xargs)"; fi
  while read -r lib; do
    [ -n "$lib" ] && [ -z "${seen[$lib]:-}" ] || continue
    seen[$lib]=1
    libs+=("$lib")
  done < <(awk '$2 == "=>" && $3 ~ /^\// { print $3; next } $1 ~ /^\// { print $1 }' <<<"$deps")
done
find_owners "${libs[@]}"
for lib in "${libs[@]}"; do copy_file "$lib" "$lib"; done

# The CA bundle: generated by update-ca-certificates from the ca-certificates package.
copy_file "$CA_BUNDLE" "$CA_BUNDLE" "$(dpkg-query -W -f='${Package}' ca-certificates)"

# The accounts: root, and the unprivileged user the image runs as.
cat >"$root/etc/passwd" <<EOF
root:x:0:0:root:/root:/sbin/nologin
nonroot:x:$USER_ID:$USER_ID:nonroot:/home/nonroot:/sbin/nologin
EOF
cat >"$root/etc/group" <<EOF
root:x:0:
nonroot:x:$USER_ID:
EOF
chown "$USER_ID:$USER_ID" "$root/home/nonroot"

# Status entries, licences and the SBOM.
mapfile -t packages < <(cut -f2 "$owned" | grep -v '^-$' | sort -u)
sbom=$root$SBOM_PATH
{
  echo "# package<TAB>version<TAB>architecture<TAB>path"
  for p in "${PROGRAMS[@]}"; do printf '%s\t%s\t%s\t%s\n' "$p" "$VERSION" "$(dpkg --print-architecture)" "/usr/bin/$p"; done
} >"$sbom"
for pkg in "${packages[@]}"; do
  name=$(dpkg-query -W -f='${Package}' "$pkg")
  version=$(dpkg-query -W -f='${Version}' "$pkg")
  arch=$(dpkg-query -W -f='${Architecture}' "$pkg")
  dpkg-query -s "$pkg" >"$root/var/lib/dpkg/status.d/$name"
  copyright=/usr/share/doc/$name/copyright
  if [ -f "$copyright" ]; then
    mkdir -p "$root/usr/share/doc/$name"
    cp -L "$copyright" "$root$copyright"
    printf '%s\t%s\n' "$copyright" "$pkg" >>"$owned"
  fi
  awk -F'\t' -v p="$pkg" '$2 == p { print $1 }' "$owned" | sort | while read -r f; do
    printf '%s\t%s\t%s\t%s\n' "$name" "$version" "$arch" "$f"
  done >>"$sbom"
done
# Last, since it lists every other file of the layer.
python3 scripts/spdx_sbom.py --root "$root" --owned "$owned" --output "$SPDX_PATH" --name "$NAME" \
  --version "$VERSION" --tag "$TAG" --platform "$PLATFORM" --created "$CREATED" \
  --source "$SOURCE" --revision "$REVISION"

find "$root" -exec touch -h -d "@$EPOCH" {} +

# The image: an empty one, the root file system as its one layer, then the configuration.
rm -rf "$OUT/oci" "$OUT/$NAME.tar" "$OUT/$SPDX_NAME"
umoci init --layout "$OUT/oci"
umoci new --image "$OUT/oci:$TAG"
umoci insert --image "$OUT/oci:$TAG" --history.created "$CREATED" \
  --history.created_by "scripts/image.sh ${PROGRAMS[*]}" "$root" /
labels=(
  --config.label "org.opencontainers.image.title=$NAME"
  --config.label "org.opencontainers.image.version=$VERSION"
  --config.label "org.opencontainers.image.revision=$REVISION"
  --config.label "org.opencontainers.image.created=$CREATED"
)
[ -z "$SOURCE" ] || labels+=(--config.label "org.opencontainers.image.source=$SOURCE")
umoci config --image "$OUT/oci:$TAG" --created "$CREATED" --no-history \
  --config.user "$USER_ID:$USER_ID" \
  --config.entrypoint "/usr/bin/${PROGRAMS[0]}" \
  --config.workingdir / \
  --config.env "PATH=/usr/bin" \
  --config.env "SSL_CERT_FILE=$CA_BUNDLE" \
  --config.env "HOME=/home/nonroot" \
  "${labels[@]}" \
  "${labels[@]/--config.label/--manifest.annotation}"
# umoci compresses in parallel blocks; one gzip stream at the highest level is about 7% smaller.
# Only the compressed blob changes: the layer's uncompressed digest in the configuration stays.
# Prints what a pull transfers: the manifest, the configuration and the layers.
compressed=$(python3 - "$OUT/oci" "$TAG" <<'PY'
import gzip, hashlib, json, os, sys
layout, tag = sys.argv[1], sys.argv[2]
def path(digest):
    return os.path.join(layout, "blobs", *digest.split(":", 1))
def put(data):
    digest = "sha256:" + hashlib.sha256(data).hexdigest()
    with open(path(digest), "wb") as f:
        f.write(data)
    return digest, len(data)
index = json.load(open(os.path.join(layout, "index.json")))
desc = next(m for m in index["manifests"]
            if m.get("annotations", {}).get("org.opencontainers.image.ref.name") == tag)
manifest = json.load(open(path(desc["digest"])))
for layer in manifest["layers"]:
    with open(path(layer["digest"]), "rb") as f:
        tar = gzip.decompress(f.read())
    layer["digest"], layer["size"] = put(gzip.compress(tar, compresslevel=9, mtime=0))
desc["digest"], desc["size"] = put(json.dumps(manifest, separators=(",", ":")).encode())
with open(os.path.join(layout, "index.json"), "w") as f:
    json.dump(index, f, separators=(",", ":"))
print(desc["size"] + manifest["config"]["size"] + sum(l["size"] for l in manifest["layers"]))
PY
)
umoci gc --layout "$OUT/oci"

skopeo copy --quiet "oci:$OUT/oci:$TAG" "oci-archive:$OUT/$NAME.tar:$TAG"
cp "$sbom" "$OUT/sbom.txt"
cp "$root$SPDX_PATH" "$OUT/$SPDX_NAME"

files=$(find "$root" -type f | wc -l)
echo "image: $OUT/oci:$TAG and $OUT/$NAME.tar ($files files, ${#packages[@]} packages, user $USER_ID)"
awk -v b="$compressed" 'BEGIN { printf "image: compressed size %d bytes (%.1f MB)\n", b, b / 1000000 }'
