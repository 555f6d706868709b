#!/usr/bin/env bash
# Runs clang-tidy (the checks of .clang-tidy: the naming style) on every translation unit of our
# sources, tests and fuzz harnesses, and fails on any finding. The compile commands come from the
# test tree (sources and tests) and the clang tree (fuzz harnesses); only the generated
# headers of each are needed, not a build.
#   scripts/tidy.sh TEST_TREE FUZZ_TREE [JOBS]
set -euo pipefail
cd "$(dirname "$0")/.."
test_tree=$1
fuzz_tree=$2
jobs=${3:-$(nproc)}
db_dir=$(mktemp -d)
trap 'rm -rf "$db_dir"' EXIT
python3 - "$PWD" "$test_tree" "$fuzz_tree" "$db_dir/compile_commands.json" <<'PY'
import json, os, sys
root, trees, out = sys.argv[1], sys.argv[2:4], sys.argv[4]
seen, merged = set(), []
for tree in trees:
    for entry in json.load(open(os.path.join(tree, "compile_commands.json"))):
        path = os.path.relpath(entry["file"], root)
        if not path.startswith(("src/", "tests/")) or path in seen:
            continue  # generated sources, or a file the other tree already brought
        seen.add(path)
        merged.append(entry)
json.dump(merged, open(out, "w"))
print(f"clang-tidy on {len(merged)} files", file=sys.stderr)
PY
run-clang-tidy-14 -p "$db_dir" -j "$jobs" -quiet "$PWD/(src|tests)/" > "$db_dir/tidy.log" 2>&1 || {
  grep -E "(warning|error): " "$db_dir/tidy.log" | sort -u
  echo "clang-tidy found the findings above (.clang-tidy)" >&2
  exit 1
}
