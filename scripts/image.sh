#!/usr/bin/env bash
# Builds the OCI image of the program without any registry access: no base image, only the files
# the program needs, copied from this machine. One image index with a manifest for each platform.
#
#   scripts/image.sh                      # programs of build/ (and build-arm64/), image under build/image
#
# Settings (environment):
#   IMAGE_PLATFORMS  the platforms of the index, space separated (default: linux/amd64 linux/arm64);
#                    each needs the :<arch> packages of the program's libraries on this machine
#   IMAGE_BUILD_DIR  build folder holding bin/<program> for this machine's architecture (default:
#                    build); another architecture's programs come from $IMAGE_BUILD_DIR-<arch>
#                    (`make build ARCH=arm64` makes build-arm64)
#   IMAGE_PROGRAMS   programs to put in /usr/bin, space separated; the first is the entrypoint
#                    (default: zorn-bootstrapper zorn-diagnose)
#   IMAGE_OUT        output folder (default: $IMAGE_BUILD_DIR/image)
#   IMAGE_NAME       name of the archive and of the reference in it (default: zorn-bootstrapper)
#   IMAGE_TAG        tag (default: the version, `git describe --always --dirty`)
#   IMAGE_SOURCE     value of org.opencontainers.image.source (default: the URL of the git remote
#                    "origin"; without either the label is left out)
#
# The root file system of each platform holds:
#   /usr/bin/<program>                      stripped (a link to another program stays a link)
#   every shared library the programs load and the dynamic loader, at the paths the loader
#   resolves them to on this machine (that architecture's loader lists them, under
#   qemu-<cpu>-static for another architecture)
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
# Output: $IMAGE_OUT/oci (OCI layout: the index tagged $IMAGE_TAG, each platform's manifest also
# tagged $IMAGE_TAG-<arch>), $IMAGE_OUT/$IMAGE_NAME.tar (the same as an OCI archive: the index and
# every platform), and the copies of each layer's SBOMs, $IMAGE_OUT/sbom.<os>-<arch>.txt and
# $IMAGE_OUT/sbom.<os>-<arch>.spdx.json; the compressed size of each platform is printed last.
set -euo pipefail
cd "$(dirname "$0")/.."
# Sorting and messages alike on every machine.
export LC_ALL=C

BUILD_DIR=${IMAGE_BUILD_DIR:-build}
read -r -a PLATFORMS <<<"${IMAGE_PLATFORMS:-linux/amd64 linux/arm64}"
read -r -a PROGRAMS <<<"${IMAGE_PROGRAMS:-zorn-bootstrapper zorn-diagnose}"
OUT=${IMAGE_OUT:-$BUILD_DIR/image}
NAME=${IMAGE_NAME:-zorn-bootstrapper}
VERSION=$(git describe --always --dirty 2>/dev/null || echo unknown)
TAG=${IMAGE_TAG:-$VERSION}
REVISION=$(git rev-parse HEAD 2>/dev/null || echo unknown)
SOURCE=${IMAGE_SOURCE:-$(git remote get-url origin 2>/dev/null || true)}
# Timestamps of the files and the image follow the last commit, so the same commit built on the
# same packages gives the same layers.
EPOCH=${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct 2>/dev/null || date +%s)}
CREATED=$(date -u -d "@$EPOCH" +%Y-%m-%dT%H:%M:%SZ)
USER_ID=65532
SBOM_PATH=/usr/share/zorn-bootstrapper/sbom.txt
CA_BUNDLE=/etc/ssl/certs/ca-certificates.crt
NATIVE_ARCH=$(dpkg --print-architecture)

die() { echo "image: $*" >&2; exit 1; }

for tool in umoci skopeo readelf dpkg-query dpkg-architecture; do
  command -v "$tool" >/dev/null || die "$tool is missing; run 'make deps'"
done
[ ${#PLATFORMS[@]} -gt 0 ] || die "IMAGE_PLATFORMS is empty"
[ ${#PROGRAMS[@]} -gt 0 ] || die "IMAGE_PROGRAMS is empty"
[ -f "$CA_BUNDLE" ] || die "$CA_BUNDLE is missing; install ca-certificates"

# The build folder of an architecture's programs.
build_dir() {  # build_dir <arch>
  if [ "$1" = "$NATIVE_ARCH" ]; then echo "$BUILD_DIR"; else echo "$BUILD_DIR-$1"; fi
}
for platform in "${PLATFORMS[@]}"; do
  [[ $platform == linux/* ]] || die "$platform: only linux platforms are built"
  arch=${platform#linux/}
  hint="make build"
  [ "$arch" = "$NATIVE_ARCH" ] || hint="make build ARCH=$arch"
  for p in "${PROGRAMS[@]}"; do
    [ -x "$(build_dir "$arch")/bin/$p" ] || die "$(build_dir "$arch")/bin/$p is missing; run '$hint'"
  done
done

mkdir -p "$OUT"
OUT=$(cd "$OUT" && pwd)
work=$(mktemp -d "$OUT/.work-XXXXXX")
trap 'rm -rf "$work"' EXIT
rm -rf "$OUT/oci" "$OUT/$NAME.tar" "$OUT"/sbom.*
umoci init --layout "$OUT/oci"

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

# The libraries the loader maps for a program: that architecture's loader (the one written into
# the program) asked to list them, under the emulator for another architecture.
loaded_libraries() {  # loaded_libraries <arch> <program>
  local arch=$1 program=$2 interp emulator=() deps
  interp=$(readelf -l "$program" | sed -n 's/.*\[Requesting program interpreter: \(.*\)\]/\1/p')
  [ -n "$interp" ] || die "$program: no program interpreter"
  [ -e "$interp" ] || die "$program: its loader $interp is missing; install libc6:$arch"
  if [ "$arch" != "$NATIVE_ARCH" ]; then
    emulator=("qemu-$(dpkg-architecture -a "$arch" -qDEB_HOST_GNU_CPU 2>/dev/null)-static")
    command -v "${emulator[0]}" >/dev/null || die "${emulator[0]} is missing; run 'make deps'"
  fi
  deps=$("${emulator[@]}" "$interp" --list "$program") || die "$program: $interp --list failed"
  if grep -q 'not found' <<<"$deps"; then die "$program: a library is missing: $(grep 'not found' <<<"$deps" | xargs)"; fi
  awk '$2 == "=>" && $3 ~ /^\// { print $3; next } $1 ~ /^\// { print $1 }' <<<"$deps"
}

# The layer's files of one platform, in $work/<arch>/rootfs, with $work/<arch>/owned.tsv:
# path<TAB>package of every file, "-" for our own.
make_rootfs() {  # make_rootfs <platform>
  local platform=$1 arch=${1#linux/} dir root owned strip_tool p lib libs=() pkg
  dir=$(build_dir "$arch")
  root=$work/$arch/rootfs
  owned=$work/$arch/owned.tsv
  strip_tool=strip
  [ "$arch" = "$NATIVE_ARCH" ] || strip_tool=$(dpkg-architecture -a "$arch" -qDEB_HOST_GNU_TYPE 2>/dev/null)-strip
  command -v "$strip_tool" >/dev/null || die "$strip_tool is missing; run 'make deps'"
  mkdir -p "$root"/{usr/bin,etc/ssl/certs,var/lib/dpkg/status.d,tmp,home/nonroot} "$root$(dirname "$SBOM_PATH")"
  : >"$owned"

  copy_file() {  # copy_file <source> <path in the image> [package]
    local src=$1 dst=$2 pkg=${3:-}
    mkdir -p "$root$(dirname "$dst")"
    cp -L --preserve=mode "$src" "$root$dst"
    [ -n "$pkg" ] || pkg=$(owner "$src")
    [ -n "$pkg" ] || die "no Debian package owns $src; refusing to ship an undeclared file"
    printf '%s\t%s\n' "$dst" "$pkg" >>"$owned"
  }

  # The programs, stripped; a program that is a link to another (one executable under two
  # names) stays a link.
  for p in "${PROGRAMS[@]}"; do
    if [ -L "$dir/bin/$p" ]; then
      ln -s "$(readlink "$dir/bin/$p")" "$root/usr/bin/$p"
    else
      "$strip_tool" --strip-all -o "$root/usr/bin/$p" "$dir/bin/$p"
    fi
    printf '%s\t%s\n' "/usr/bin/$p" "-" >>"$owned"
  done

  # Every library the loader maps for them, under the name it looks for (the soname), plus the
  # loader itself at the path written into the programs.
  declare -A seen=()
  for p in "${PROGRAMS[@]}"; do
    while read -r lib; do
      [ -n "$lib" ] && [ -z "${seen[$lib]:-}" ] || continue
      seen[$lib]=1
      libs+=("$lib")
    done < <(loaded_libraries "$arch" "$dir/bin/$p")
  done
  find_owners "${libs[@]}"
  for lib in "${libs[@]}"; do copy_file "$lib" "$lib"; done

  # The CA bundle: generated by update-ca-certificates from the ca-certificates package.
  copy_file "$CA_BUNDLE" "$CA_BUNDLE" "$(dpkg-query -W -f='${Package}' ca-certificates)"

  # The accounts: root, and the unprivileged user the image runs as.
  printf '%s\n' "root:x:0:0:root:/root:/sbin/nologin" \
    "nonroot:x:$USER_ID:$USER_ID:nonroot:/home/nonroot:/sbin/nologin" >"$root/etc/passwd"
  printf '%s\n' "root:x:0:" "nonroot:x:$USER_ID:" >"$root/etc/group"
}

# Status entries, licences and the SBOMs of one platform's layer.
describe_rootfs() {  # describe_rootfs <platform>
  local platform=$1 arch=${1#linux/} root owned sbom packages pkg name version pkg_arch copyright p
  root=$work/$arch/rootfs
  owned=$work/$arch/owned.tsv
  sbom=$root$SBOM_PATH
  mapfile -t packages < <(cut -f2 "$owned" | grep -v '^-$' | sort -u)
  {
    echo "# package<TAB>version<TAB>architecture<TAB>path"
    for p in "${PROGRAMS[@]}"; do printf '%s\t%s\t%s\t%s\n' "$p" "$VERSION" "$arch" "/usr/bin/$p"; done
  } >"$sbom"
  for pkg in "${packages[@]}"; do
    name=$(dpkg-query -W -f='${Package}' "$pkg")
    version=$(dpkg-query -W -f='${Version}' "$pkg")
    pkg_arch=$(dpkg-query -W -f='${Architecture}' "$pkg")
    dpkg-query -s "$pkg" >"$root/var/lib/dpkg/status.d/$name"
    copyright=/usr/share/doc/$name/copyright
    if [ -f "$copyright" ]; then
      mkdir -p "$root/usr/share/doc/$name"
      cp -L "$copyright" "$root$copyright"
      printf '%s\t%s\n' "$copyright" "$pkg" >>"$owned"
    fi
    awk -F'\t' -v p="$pkg" '$2 == p { print $1 }' "$owned" | sort | while read -r f; do
      printf '%s\t%s\t%s\t%s\n' "$name" "$version" "$pkg_arch" "$f"
    done >>"$sbom"
  done
  # Last, since it lists every other file of the layer.
  local spdx_name=sbom.${platform//\//-}.spdx.json
  local spdx_path
  spdx_path=$(dirname "$SBOM_PATH")/$spdx_name
  python3 scripts/spdx_sbom.py --root "$root" --owned "$owned" --output "$spdx_path" --name "$NAME" \
    --version "$VERSION" --tag "$TAG" --platform "$platform" --created "$CREATED" \
    --source "$SOURCE" --revision "$REVISION"
  cp "$sbom" "$OUT/sbom.${platform//\//-}.txt"
  cp "$root$spdx_path" "$OUT/$spdx_name"
  echo "image: $platform: $(find "$root" -type f | wc -l) files, ${#packages[@]} packages, user $USER_ID"
}

# One platform's image, tagged $TAG-<arch>: an empty one, the root file system as its one layer,
# then the configuration.
make_manifest() {  # make_manifest <platform>
  local platform=$1 arch=${1#linux/} ref
  ref=$OUT/oci:$TAG-$arch
  # The same layer whatever this machine's umask and its files' modes: folders and executables
  # 0755, other files 0644, /tmp 1777; owned by root but for the user's home; every time the
  # commit's (umoci writes the entries in name order).
  find "$work/$arch/rootfs" -type d -exec chmod 0755 {} +
  find "$work/$arch/rootfs" -type f -perm /111 -exec chmod 0755 {} +
  find "$work/$arch/rootfs" -type f ! -perm /111 -exec chmod 0644 {} +
  chmod 1777 "$work/$arch/rootfs/tmp"
  chown -R -h 0:0 "$work/$arch/rootfs"
  chown "$USER_ID:$USER_ID" "$work/$arch/rootfs/home/nonroot"
  find "$work/$arch/rootfs" -exec touch -h -d "@$EPOCH" {} +
  umoci new --image "$ref"
  umoci insert --image "$ref" --history.created "$CREATED" \
    --history.created_by "scripts/image.sh ${PROGRAMS[*]}" "$work/$arch/rootfs" /
  local labels=(
    --config.label "org.opencontainers.image.title=$NAME"
    --config.label "org.opencontainers.image.version=$VERSION"
    --config.label "org.opencontainers.image.revision=$REVISION"
    --config.label "org.opencontainers.image.created=$CREATED"
  )
  [ -z "$SOURCE" ] || labels+=(--config.label "org.opencontainers.image.source=$SOURCE")
  umoci config --image "$ref" --created "$CREATED" --no-history \
    --os linux --architecture "$arch" \
    --config.user "$USER_ID:$USER_ID" \
    --config.entrypoint "/usr/bin/${PROGRAMS[0]}" \
    --config.workingdir / \
    --config.env "PATH=/usr/bin" \
    --config.env "SSL_CERT_FILE=$CA_BUNDLE" \
    --config.env "HOME=/home/nonroot" \
    "${labels[@]}" \
    "${labels[@]/--config.label/--manifest.annotation}"
}

for platform in "${PLATFORMS[@]}"; do
  make_rootfs "$platform"
  describe_rootfs "$platform"
  make_manifest "$platform"
done

# The index, tagged $TAG: each platform's manifest with its platform. umoci compresses in
# parallel blocks; one gzip stream at the highest level is about 7% smaller, so each layer is
# compressed again first (only the compressed blob changes: the layer's uncompressed digest in
# the configuration stays). Prints what a pull of each platform transfers: the index, the
# manifest, the configuration and the layer.
python3 - "$OUT/oci" "$TAG" "${PLATFORMS[@]}" <<'PY'
import gzip, hashlib, json, os, sys
layout, tag, platforms = sys.argv[1], sys.argv[2], sys.argv[3:]
INDEX = "application/vnd.oci.image.index.v1+json"
REF = "org.opencontainers.image.ref.name"
def path(digest):
    return os.path.join(layout, "blobs", *digest.split(":", 1))
def put(data):
    digest = "sha256:" + hashlib.sha256(data).hexdigest()
    with open(path(digest), "wb") as f:
        f.write(data)
    return digest, len(data)
index_json = json.load(open(os.path.join(layout, "index.json")))
by_tag = {m.get("annotations", {}).get(REF): m for m in index_json["manifests"]}
manifests, pulled = [], []
for platform in platforms:
    os_name, arch = platform.split("/", 1)
    desc = by_tag[f"{tag}-{arch}"]
    manifest = json.load(open(path(desc["digest"])))
    for layer in manifest["layers"]:
        with open(path(layer["digest"]), "rb") as f:
            tar = gzip.decompress(f.read())
        layer["digest"], layer["size"] = put(gzip.compress(tar, compresslevel=9, mtime=0))
    desc["digest"], desc["size"] = put(json.dumps(manifest, separators=(",", ":")).encode())
    manifests.append({"mediaType": desc["mediaType"], "digest": desc["digest"], "size": desc["size"],
                      "platform": {"architecture": arch, "os": os_name}})
    pulled.append(desc["size"] + manifest["config"]["size"] + sum(l["size"] for l in manifest["layers"]))
digest, size = put(json.dumps({"schemaVersion": 2, "mediaType": INDEX, "manifests": manifests},
                              separators=(",", ":")).encode())
index_json["manifests"] = [m for m in index_json["manifests"] if m.get("annotations", {}).get(REF) != tag]
index_json["manifests"].append({"mediaType": INDEX, "digest": digest, "size": size,
                                "annotations": {REF: tag}})
with open(os.path.join(layout, "index.json"), "w") as f:
    json.dump(index_json, f, separators=(",", ":"))
for platform, n in zip(platforms, pulled):
    print(f"image: {platform}: compressed size {size + n} bytes ({(size + n) / 1e6:.1f} MB)")
PY
# The blobs nothing refers to any more: umoci's own compression of the layers. Each platform's
# manifest keeps its tag, so the collection needs not follow the index.
umoci gc --layout "$OUT/oci"

skopeo copy --quiet --all "oci:$OUT/oci:$TAG" "oci-archive:$OUT/$NAME.tar:$TAG"
echo "image: $OUT/oci:$TAG and $OUT/$NAME.tar (${PLATFORMS[*]})"
