#!/usr/bin/env bash
# The real suite (the tests of tests/real/, label e2e-real) on each pinned minor of Kubernetes in
# turn: builds the minor's etcd, kube-apiserver and kubectl into build/controlplane-<minor>/ (kept
# while its module is unchanged), runs the suite of the test tree against them, and prints a table
# of minor, release, tests passed and failed, what the suite's first attach cost (its requests and
# wall time) and how long the suite took; then whatever that attach met on an older minor that it
# did not on the newest of the run (other requests or answers, other warnings). The table is also
# written to build/test-versions/table.md, each run's CTest output, the server's audit log and the
# attach's record (<minor>.attach.json) beside it.
#
#   test-versions.sh TEST_TREE [MINOR...]     (default: every pinned minor, oldest first)
#
# Exits 1 if any minor failed to build or any test failed.
set -uo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
tree=${1:?usage: test-versions.sh TEST_TREE [MINOR...]}
shift
tree=$(cd "$tree" && pwd)
minors=("$@")
if [ ${#minors[@]} -eq 0 ]; then mapfile -t minors < <(bash "$here/controlplane.sh" minors); fi
out=$root/build/test-versions
mkdir -p "$out"

rows=()
failed=0
for minor in "${minors[@]}"; do
  bin=$root/build/controlplane-$minor
  echo "== Kubernetes $minor: building into $bin" >&2
  if ! bash "$here/controlplane.sh" build "$bin" --minor "$minor" >"$out/$minor.build.log" 2>&1; then
    tail -n 20 "$out/$minor.build.log" >&2
    rows+=("| $minor | (build failed: build/test-versions/$minor.build.log) | | | | | |")
    failed=1
    continue
  fi
  release=$(cat "$bin/version")
  echo "== Kubernetes $release: the real suite" >&2
  rm -f "$tree/real-controlplane/attach.json"
  started=$SECONDS
  (cd "$tree" && ZORN_CONTROLPLANE_BIN=$bin ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 \
    UBSAN_OPTIONS=print_stacktrace=1 LSAN_OPTIONS=suppressions=$root/tests/lsan.supp \
    ctest -L e2e-real --timeout 600 --output-on-failure) >"$out/$minor.ctest.log" 2>&1
  took=$((SECONDS - started))
  # The server's record of the run, for comparing what the minors answered.
  cp "$tree/real-controlplane/audit.log" "$out/$minor.audit.log" 2>/dev/null || true
  # The suite's own tests, not the fixture's start and stop.
  passed=$(grep -E '^ *[0-9]+/[0-9]+ Test +#[0-9]+: ' "$out/$minor.ctest.log" | grep -v ' real_controlplane_' |
    grep -c ' Passed ')
  ran=$(grep -E '^ *[0-9]+/[0-9]+ Test +#[0-9]+: ' "$out/$minor.ctest.log" | grep -vc ' real_controlplane_')
  setup=$(grep -E 'Test +#[0-9]+: real_controlplane_start ' "$out/$minor.ctest.log" | grep -c ' Passed ')
  # A suite whose control plane never started ran nothing: CTest lists its tests as not run.
  [ "$setup" -eq 1 ] || ran=$(grep -cE '^ *[0-9]+ - .* \(Not Run\)' "$out/$minor.ctest.log")
  fails=$((ran - passed))
  requests="" wall=""
  if [ -f "$tree/real-controlplane/attach.json" ]; then
    cp "$tree/real-controlplane/attach.json" "$out/$minor.attach.json"
    requests=$(jq -r '.requests | length' "$out/$minor.attach.json")
    wall="$(jq -r .wall_ms "$out/$minor.attach.json") ms"
  fi
  if [ "$ran" -eq 0 ] || [ "$fails" -ne 0 ]; then
    failed=1
    grep -E '^ *[0-9]+ - ' "$out/$minor.ctest.log" >&2 || tail -n 20 "$out/$minor.ctest.log" >&2
  fi
  rows+=("| $minor | $release | $passed | $fails | $requests | $wall | $took s |")
done

# Where a minor's attach made other requests, got other answers or met other warnings than the
# newest's of this run, the difference (requests as "verb URI code", warnings as logged).
differences() {
  local newest=${minors[${#minors[@]}-1]} minor what
  [ -f "$out/$newest.attach.json" ] || return 0
  for minor in "${minors[@]}"; do
    [ "$minor" != "$newest" ] && [ -f "$out/$minor.attach.json" ] || continue
    for what in requests warnings; do
      if ! diff -q <(jq -r ".$what[]" "$out/$newest.attach.json") <(jq -r ".$what[]" "$out/$minor.attach.json") \
        >/dev/null; then
        echo
        echo "The attach's $what on $minor, against $newest's:"
        echo
        diff -u --label "$newest" --label "$minor" <(jq -r ".$what[]" "$out/$newest.attach.json") \
          <(jq -r ".$what[]" "$out/$minor.attach.json") | tail -n +3 | sed 's/^/    /'
      fi
    done
  done
}

{
  echo "| minor | release | tests passed | tests failed | attach requests | attach wall time | suite time |"
  echo "|---|---|---|---|---|---|---|"
  printf '%s\n' "${rows[@]}"
  differences
} | tee "$out/table.md"
exit $failed
