#!/usr/bin/env bash
# Checks that the image is the source: builds the programs and the image of this commit again in
# a clean clone in another folder, with an empty compiler cache (every object compiled anew), and
# compares the programs (unstripped, debug information included) and the image index with those
# of this checkout's `make image` (build/, build-arm64/, build/image). Needs a checkout without
# uncommitted changes, since the image's version and revision come from git.
#
#   scripts/check-reproducible.sh         # make check-reproducible runs `make image` first
#
# Settings (environment): JOBS (compile jobs of the second build), CMAKE_FLAGS and
# BUILD_CMAKE_FLAGS (as for make build: the second build gets the same), IMAGE_PLATFORMS and
# IMAGE_TAG (as for make image), REPRODUCIBLE_DIR (the folder of the clone, default a new one
# under /tmp; removed afterwards unless given; its compiler cache is $REPRODUCIBLE_DIR.ccache).
set -euo pipefail
cd "$(dirname "$0")/.."
export LC_ALL=C

die() { echo "check-reproducible: $*" >&2; exit 1; }

[ -z "$(git status --porcelain --untracked-files=no)" ] ||
  die "this checkout has uncommitted changes; commit them first (the image names its commit)"
TAG=${IMAGE_TAG:-$(git describe --always --dirty)}
read -r -a PLATFORMS <<<"${IMAGE_PLATFORMS:-linux/amd64 linux/arm64}"
index_digest() {  # index_digest <layout>
  python3 -c 'import json, sys
for m in json.load(open(sys.argv[1] + "/index.json"))["manifests"]:
    if m.get("annotations", {}).get("org.opencontainers.image.ref.name") == sys.argv[2]:
        print(m["digest"])' "$1" "$TAG"
}
first=$(index_digest build/image/oci)
[ -n "$first" ] || die "build/image/oci holds no image tagged $TAG; run 'make image'"

if [ -n "${REPRODUCIBLE_DIR:-}" ]; then
  clone=$REPRODUCIBLE_DIR
  [ ! -e "$clone" ] || die "$clone exists"
else
  top=$(mktemp -d /tmp/zorn-reproducible-XXXXXX)
  trap 'rm -rf "$top"' EXIT
  clone=$top/zorn-bootstrapper
fi
git clone --quiet --no-hardlinks "$PWD" "$clone"
# The same origin, which the image's source label names.
if origin=$(git remote get-url origin 2>/dev/null); then
  git -C "$clone" remote set-url origin "$origin"
else
  git -C "$clone" remote remove origin
fi
[ "$(git -C "$clone" rev-parse HEAD)" = "$(git rev-parse HEAD)" ] || die "the clone is not at this commit"

start=$(date +%s)
# Through ccache, as `make build` compiles, but with an empty cache of the clone's own: every
# object is compiled again, from the clone's paths.
CCACHE_DIR=$clone.ccache IMAGE_TAG=$TAG make -C "$clone" image JOBS="${JOBS:-$(nproc)}" CMAKE_FLAGS="${CMAKE_FLAGS:-}" \
  BUILD_CMAKE_FLAGS="${BUILD_CMAKE_FLAGS:-}" IMAGE_PLATFORMS="${PLATFORMS[*]}"
elapsed=$(($(date +%s) - start))

status=0
native=$(dpkg --print-architecture)
for platform in "${PLATFORMS[@]}"; do
  arch=${platform#linux/}
  dir=build
  [ "$arch" = "$native" ] || dir=build-$arch
  for p in zorn-bootstrapper zorn-diagnose; do
    if cmp -s "$dir/bin/$p" "$clone/$dir/bin/$p"; then
      echo "check-reproducible: $dir/bin/$p: the same ($(sha256sum <"$dir/bin/$p" | cut -c1-16)...)"
    else
      echo "check-reproducible: $dir/bin/$p differs from $clone/$dir/bin/$p" >&2
      status=1
    fi
  done
done
second=$(index_digest "$clone/build/image/oci")
if [ "$first" = "$second" ]; then
  echo "check-reproducible: the image index: the same ($first)"
else
  echo "check-reproducible: the image index differs: $first here, $second in $clone" >&2
  status=1
fi
echo "check-reproducible: the second build took ${elapsed}s"
[ "$status" -eq 0 ] || { [ -n "${REPRODUCIBLE_DIR:-}" ] || trap - EXIT; die "not reproducible; the clone stays in $clone"; }
