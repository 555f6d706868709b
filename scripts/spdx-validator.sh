#!/usr/bin/env bash
# The SPDX validator of the image test: the pinned spdx-tools (its `pyspdxtools -i FILE` exits 0
# for a valid document) in a Python virtual environment of the build folder, made on first use
# from PyPI and kept (about 10 s and 55 MB; later calls return at once).
#
#   spdx-validator.sh DIR     makes DIR/bin/pyspdxtools unless the pinned version is there;
#                             prints its path (concurrent calls take turns on DIR.lock)
set -euo pipefail

VERSION=0.8.5
dir=${1:?usage: spdx-validator.sh DIR}

die() { echo "spdx-validator: $*" >&2; exit 1; }

stamp=$dir/.spdx-tools-$VERSION
# Tests of several platforms call this at once: the first makes the environment while the others
# wait on the lock, then find it made.
mkdir -p "$(dirname "$dir")"
exec 9>"$dir.lock"
flock 9
if [ ! -f "$stamp" ] || [ ! -x "$dir/bin/pyspdxtools" ]; then
  command -v python3 >/dev/null || die "python3 is missing; run 'make deps'"
  # Only a folder this script made (or an empty one) is replaced.
  if [ -e "$dir" ] && [ -n "$(ls -A "$dir")" ] && [ ! -f "$dir/pyvenv.cfg" ]; then
    die "$dir exists and is not a Python virtual environment"
  fi
  rm -rf "$dir"
  python3 -m venv "$dir" || die "python3 -m venv failed (Debian's python3-venv provides it; run 'make deps')"
  "$dir/bin/pip" install --quiet --disable-pip-version-check --no-input "spdx-tools==$VERSION" ||
    die "could not install spdx-tools $VERSION from PyPI"
  touch "$stamp"
fi
echo "$dir/bin/pyspdxtools"
