#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the demo need. Idempotent; run as root.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config ccache git
  g++ clang lld libclang-rt-14-dev clang-tidy-14 clang-format-14
  libgtest-dev libgmock-dev googletest
  libgrpc++-dev libgrpc-dev protobuf-compiler protobuf-compiler-grpc libprotobuf-dev
  libssl-dev openssl ca-certificates
  libboost-dev zlib1g-dev
  nlohmann-json3-dev libyaml-cpp-dev libidn2-dev libunistring-dev libcpp-httplib-dev
  docker-registry tinyproxy apache2-utils
  containerd runc containernetworking-plugins
  umoci skopeo
  python3 python3-venv procps iproute2 time
  crossbuild-essential-arm64 qemu-user-static dpkg-dev binutils
)
# The arm64 build (`make build ARCH=arm64`) links against the arm64 packages of the same libraries,
# installed beside the machine's own (Debian multiarch). yaml-cpp's -dev package cannot be: the
# build unpacks it into a folder of its own (scripts/cross-deps.sh).
CROSS_ARCH=arm64
CROSS_PACKAGES=(
  libgrpc++-dev libgrpc-dev libprotobuf-dev libssl-dev zlib1g-dev libboost-dev
  libidn2-dev libunistring-dev libgtest-dev libgmock-dev libcpp-httplib-dev
)
for p in "${CROSS_PACKAGES[@]}"; do PACKAGES+=("$p:$CROSS_ARCH"); done

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

# kubectl is used as the yardstick for the fake API server; it is part of the machine image.
if ! command -v kubectl >/dev/null 2>&1; then
  missing+=(kubectl)
fi

# Go builds the real control plane of the tests (tests/controlplane/); it is part of the machine
# image, and Debian's is too old for the pinned release.
bash "$(dirname "$0")/controlplane.sh" check-go

if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all packages present"
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
if ! dpkg --print-foreign-architectures | grep -qx "$CROSS_ARCH"; then
  $SUDO dpkg --add-architecture "$CROSS_ARCH"
fi
echo "install-deps: installing ${missing[*]}"
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
