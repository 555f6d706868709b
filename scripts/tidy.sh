#!/usr/bin/env bash
# Runs clang-tidy (the checks of .clang-tidy: the naming style and the bug-finding checks) on every
# translation unit of our sources, tests and fuzz harnesses, and fails on any finding. The compile
# commands come from the test tree, which compiles all three; only its generated headers are needed,
# not a build. A unity build's tree (CMAKE_UNITY_BUILD, as CI's) lists its batches instead of the
# files: each batch is read once, and the files it includes are checked as the header filter's own.
#   scripts/tidy.sh TEST_TREE [JOBS]
set -euo pipefail
cd "$(dirname "$0")/.."
test_tree=$1
jobs=${2:-$(nproc)}
db_dir=$(mktemp -d)
trap 'rm -rf "$db_dir"' EXIT
python3 - "$PWD" "$test_tree" "$db_dir/compile_commands.json" <<'PY'
import json, os, re, sys
root, tree, out = sys.argv[1:4]
ours = ("src/", "tests/")

def covered(entry):
    """The files of ours an entry compiles: the file itself, or the files a unity batch includes."""
    path = os.path.normpath(os.path.join(entry["directory"], entry["file"]))
    if re.fullmatch(r"unity_\d+_cxx\.cxx", os.path.basename(path)):
        with open(path) as batch:
            files = re.findall(r'^#include "([^"]+)"', batch.read(), re.M)
    else:
        files = [path]
    return [f for f in (os.path.relpath(f, root) for f in files) if f.startswith(ours)]

seen, kept = set(), []
for entry in json.load(open(os.path.join(tree, "compile_commands.json"))):
    files = [f for f in covered(entry) if f not in seen]
    if not files:
        continue  # generated sources, or files already listed
    seen.update(files)
    kept.append(entry)
if not any(f.startswith("tests/fuzz/") for f in seen):
    sys.exit(f"{tree} compiles no fuzz harness: configure it with -DZORN_FUZZ=ON")
json.dump(kept, open(out, "w"))
print(f"clang-tidy on {len(seen)} files in {len(kept)} translation units", file=sys.stderr)
PY
run-clang-tidy-14 -p "$db_dir" -j "$jobs" -quiet > "$db_dir/tidy.log" 2>&1 || {
  grep -E "(warning|error): " "$db_dir/tidy.log" | sort -u
  echo "clang-tidy found the findings above (.clang-tidy)" >&2
  exit 1
}
