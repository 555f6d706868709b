#!/usr/bin/env bash
# Runs clang-tidy (the checks of .clang-tidy: the naming style) on every translation unit of our
# sources, tests and fuzz harnesses, and fails on any finding. The compile commands come from the
# test tree, which compiles all three; only its generated headers are needed, not a build.
#   scripts/tidy.sh TEST_TREE [JOBS]
set -euo pipefail
cd "$(dirname "$0")/.."
test_tree=$1
jobs=${2:-$(nproc)}
db_dir=$(mktemp -d)
trap 'rm -rf "$db_dir"' EXIT
python3 - "$PWD" "$test_tree" "$db_dir/compile_commands.json" <<'PY'
import json, os, sys
root, tree, out = sys.argv[1:4]
seen, kept = set(), []
for entry in json.load(open(os.path.join(tree, "compile_commands.json"))):
    path = os.path.relpath(entry["file"], root)
    if not path.startswith(("src/", "tests/")) or path in seen:
        continue  # generated sources, or a file already listed
    seen.add(path)
    kept.append(entry)
if not any(p.startswith("tests/fuzz/") for p in seen):
    sys.exit(f"{tree} compiles no fuzz harness: configure it with -DZORN_FUZZ=ON")
json.dump(kept, open(out, "w"))
print(f"clang-tidy on {len(kept)} files", file=sys.stderr)
PY
run-clang-tidy-14 -p "$db_dir" -j "$jobs" -quiet "$PWD/(src|tests)/" > "$db_dir/tidy.log" 2>&1 || {
  grep -E "(warning|error): " "$db_dir/tidy.log" | sort -u
  echo "clang-tidy found the findings above (.clang-tidy)" >&2
  exit 1
}
