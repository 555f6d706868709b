#!/usr/bin/env bash
# The demo: for now, the program's usage. `make demo` has built build/bin/zorn-bootstrapper.
set -uo pipefail
cd "$(dirname "$0")/.."
bin=build/bin/zorn-bootstrapper
if [ ! -x "$bin" ]; then
  echo "demo: $bin is missing; run 'make build' first" >&2
  exit 1
fi
echo "== $bin --help"
"$bin" --help
status=$?
echo "== exit status $status (2: help was requested)"
echo
echo "The local sandbox (a fake Kubernetes API server and a fake management service to attach"
echo "against) is not there yet; this demo only shows the command line."
