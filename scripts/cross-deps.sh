#!/usr/bin/env bash
# The -dev packages of another architecture that cannot be installed beside the machine's own
# (their files are not the same for both, and Debian does not mark them Multi-Arch: same),
# unpacked into a folder of the build instead: the cross-build finds them there through
# CMAKE_PREFIX_PATH (<folder>/usr). Each is taken at the version installed for this machine, so
# both builds compile against the same headers. Run again, it does nothing.
#
#   scripts/cross-deps.sh <arch> <folder>
set -euo pipefail
ARCH=${1:?usage: cross-deps.sh <arch> <folder>}
DIR=${2:?usage: cross-deps.sh <arch> <folder>}
# yaml-cpp's CMake files check that the shared library they name exists, so its run-time package
# comes too.
PACKAGES=(libyaml-cpp-dev libyaml-cpp0.7)

mkdir -p "$DIR/debs"
DIR=$(cd "$DIR" && pwd)
for p in "${PACKAGES[@]}"; do
  version=$(dpkg-query -W -f='${Version}' "$p")
  stamp=$DIR/debs/$p.$ARCH.unpacked
  if [ "$(cat "$stamp" 2>/dev/null)" = "$version" ]; then continue; fi
  rm -f "$DIR/debs/${p}_"*"_$ARCH.deb"
  (cd "$DIR/debs" && apt-get download -qq -o APT::Sandbox::User=root "$p:$ARCH=$version")
  dpkg-deb -x "$DIR/debs/${p}_"*"_$ARCH.deb" "$DIR"
  echo "$version" >"$stamp"
  echo "cross-deps: $p:$ARCH $version unpacked into $DIR"
done
