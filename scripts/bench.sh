#!/usr/bin/env bash
# The benchmark: zorn-bootstrapper side by side with kubectl against the project's fakes on
# loopback. Every case runs BENCH_RUNS times (default 5), ours and kubectl alternating, each run
# against freshly started fakes so that every create succeeds. Then one more run of each, untimed,
# goes through counting relays for the number of TLS connections per peer and of API requests.
#
#   bash scripts/bench.sh [BUILD_DIR]        (make bench builds first)
#   BENCH_RUNS=3 BENCH_CASES="attach3 nodes5000" bash scripts/bench.sh
#
# Cases: attach3 attach30 attach3-crd60 attach30-crd60 nodes5000 objects1000 against the fakes,
# and real-attach3 real-attach30 real-nodes5000 against the real control plane of the tests
# (scripts/controlplane.sh; `make bench` builds it). The real cases share one control plane, each
# run in a namespace of its own with the admin credential for both programs; its 5,000 Nodes are
# made before real-nodes5000 and removed after it.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build}
BIN=$BUILD/bin
RUNS=${BENCH_RUNS:-5}
CASES=${BENCH_CASES:-"attach3 attach30 attach3-crd60 attach30-crd60 nodes5000 objects1000 real-attach3 real-attach30 real-nodes5000"}
CONTROLPLANE_BIN=${CONTROLPLANE_BIN:-build/controlplane}
RUN_TIMEOUT=${BENCH_RUN_TIMEOUT:-300}
NS=zorn-system
POD=zorn-bootstrapper-bench

for b in zorn-bootstrapper fake-kube-apiserver fake-management-service; do
  [ -x "$BIN/$b" ] || { echo "bench: $BIN/$b is missing; run 'make bench'" >&2; exit 1; }
done
for t in /usr/bin/time kubectl python3 openssl timeout; do
  command -v "$t" >/dev/null || { echo "bench: $t is missing (scripts/install-deps.sh)" >&2; exit 1; }
done
[[ $RUNS =~ ^[1-9][0-9]?$ ]] || { echo "bench: BENCH_RUNS must be 1..99" >&2; exit 1; }

source scripts/lib/fakes.sh

work=$(mktemp -d /tmp/zorn-bench-XXXXXX)
relay_pids=()
cp_dir=""
stop_all() {
  local p
  for p in "${relay_pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${relay_pids[@]}"; do wait "$p" 2>/dev/null || true; done
  relay_pids=()
  fakes_stop
}
cleanup() {
  stop_all
  if [ -n "$cp_dir" ]; then bash scripts/controlplane.sh stop "$cp_dir"; fi
  if [ -n "${BENCH_KEEP:-}" ]; then echo "bench: scratch kept in $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT

fakes_make_certs "$work"
fakes_make_token
agent='{"fullName": {"supervisorNamespace": "org-demo", "name": "bench-workload"}, "status": {"phase": "PENDING"}}'

# ---- inputs ----------------------------------------------------------------------------------

# An attach manifest of $1 objects (ServiceAccounts, ConfigMaps and Deployments in turn) in $2,
# and the same rendered for kubectl in $3.
make_manifest() {
  python3 - "$1" "$2" <<'PY'
import sys
n, out = int(sys.argv[1]), sys.argv[2]
docs = []
for i in range(n):
    k = i % 3
    if k == 0:
        docs.append(f"apiVersion: v1\nkind: ServiceAccount\nmetadata:\n  name: bench-sa-{i}\n  namespace: {{{{.Namespace}}}}\n")
    elif k == 1:
        docs.append(f"apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: bench-cm-{i}\n  namespace: {{{{.Namespace}}}}\n"
                    f"data:\n  index: \"{i}\"\n  attached: \"true\"\n")
    else:
        docs.append(f"apiVersion: apps/v1\nkind: Deployment\nmetadata:\n  name: bench-deploy-{i}\n  namespace: {{{{.Namespace}}}}\n"
                    f"spec:\n  replicas: 1\n  selector:\n    matchLabels: {{app: bench-{i}}}\n  template:\n"
                    f"    metadata:\n      labels: {{app: bench-{i}}}\n    spec:\n      containers:\n"
                    f"      - name: agent\n        image: registry.example.test/zorn/agent:v1.4.2\n")
open(out, "w").write("---\n".join(docs))
PY
  sed "s/{{.Namespace}}/$NS/g" "$2" > "$3"
}

# $1 more Nodes, one JSON object a line, in $2.
make_nodes() {
  python3 - "$1" "$2" <<'PY'
import json, sys
n, out = int(sys.argv[1]), sys.argv[2]
with open(out, "w") as f:
    for i in range(n):
        f.write(json.dumps({"apiVersion": "v1", "kind": "Node", "metadata": {"name": f"bench-node-{i:05d}"},
                            "status": {"capacity": {"cpu": "4", "memory": "16Gi"},
                                       "allocatable": {"cpu": "3800m", "memory": "15Gi"}}}) + "\n")
PY
}

for n in 3 30 1000; do make_manifest "$n" "$work/manifest-$n.yaml" "$work/kubectl-$n.yaml"; done
fakes_write_seed "$work/seed-small.json" "$NS"
make_nodes 4997 "$work/nodes.jsonl"
fakes_write_seed "$work/seed-nodes.json" "$NS" "$work/nodes.jsonl"

# Does the fake API server take --crd-groups?
crd_ok=1
if ! ( fake_pids=(); fakes_start_kube "$work/seed-small.json" "$work/probe.kubeconfig" \
        "$work/probe.log" --crd-groups 60 >/dev/null 2>&1; rc=$?; fakes_stop; exit $rc ); then
  crd_ok=0
fi

# case -> "manifest-size seed fake-flags kubectl-command"
case_manifest() {
  case $1 in
    attach3|attach3-crd60|nodes5000|real-attach3|real-nodes5000) echo 3 ;;
    attach30|attach30-crd60|real-attach30) echo 30 ;;
    objects1000) echo 1000 ;;
  esac
}
case_seed() { case $1 in nodes5000) echo "$work/seed-nodes.json" ;; *) echo "$work/seed-small.json" ;; esac; }
case_kube_flags() { case $1 in *-crd60) echo "--crd-groups 60" ;; *) echo "" ;; esac; }
# The request count of a limit-bound case is compared with the client rate limit's floor.
case_limit_bound() { case $1 in nodes5000|objects1000|real-nodes5000) echo 1 ;; *) echo 0 ;; esac; }

# ---- the real control plane ------------------------------------------------------------------

# Starts it once (its address in cp_server, its admin kubeconfig in cp_dir).
real_start() {
  [ -n "$cp_dir" ] && return 0
  cp_dir=$work/controlplane
  cp_server=$(bash scripts/controlplane.sh start "$cp_dir" --bin "$CONTROLPLANE_BIN" --owner $$)
}

kubectl_admin() { KUBECONFIG="$cp_dir/admin.kubeconfig" HOME="$work" kubectl "$@"; }

# The workload's objects of one run's namespace $1 (made untimed, before the run).
real_prepare_namespace() {
  local ns=$1 seed
  seed=$(mktemp "$work/seed-XXXXXX.json")
  fakes_write_seed "$seed" "$ns"
  python3 - "$seed" "$ns" <<'PY' | kubectl_admin create -f - >/dev/null
import json, sys
seed, ns = json.load(open(sys.argv[1])), sys.argv[2]
# The namespace and its objects; the seed's Nodes are made once for all runs.
items = [i for i in seed["items"] if i["kind"] != "Node"]
print(json.dumps({"apiVersion": "v1", "kind": "List", "items": items}))
PY
}

# The Nodes of the real cluster: 3 for the attach cases, 5,000 for real-nodes5000.
real_nodes() {
  local want=$1 have
  have=$(kubectl_admin get nodes -o name 2>/dev/null | wc -l)
  [ "$have" -eq "$want" ] && return 0
  kubectl_admin delete nodes --all --wait=false >/dev/null 2>&1 || true
  python3 - "$work/seed-small.json" "$work/nodes.jsonl" "$want" <<'PY' > "$work/real-nodes.json"
import json, sys
nodes = [i for i in json.load(open(sys.argv[1]))["items"] if i["kind"] == "Node"]
if int(sys.argv[3]) > len(nodes):
    nodes += [json.loads(l) for l in open(sys.argv[2])]
print(json.dumps({"apiVersion": "v1", "kind": "List", "items": nodes}))
PY
  echo "bench: making $want Nodes on the real control plane" >&2
  kubectl_admin create -f "$work/real-nodes.json" >/dev/null
}

# ---- one run ---------------------------------------------------------------------------------

# run_one CASE PROG RUN COUNT: fresh fakes, one run of PROG (ours|kubectl) under /usr/bin/time;
# with COUNT=1 through counting relays. Appends a line to $work/results.
run_one() {
  local cse=$1 prog=$2 run=$3 count=$4
  local d="$work/run-$cse-$prog-$run"
  mkdir -p "$d/home"
  local size; size=$(case_manifest "$cse")
  local ns=$NS kube relay_cert=$work/server.crt relay_key=$work/server.key mgmt=""
  local -a relay_upstream=()
  if [[ $cse == real-* ]]; then
    # A namespace of its own on the shared control plane, with the admin credential.
    ns="bench-$cse-$prog-$run"
    real_prepare_namespace "$ns"
    cp "$cp_dir/admin.kubeconfig" "$d/kubeconfig"
    kube=${cp_server#https://}
    relay_cert=$cp_dir/pki/apiserver.crt
    relay_key=$cp_dir/pki/apiserver.key
    # The clients' admin certificate ends at the relay, which presents it again upstream.
    relay_upstream=(--upstream-cert "$cp_dir/pki/admin.crt" --upstream-key "$cp_dir/pki/admin.key")
    sed "s/{{.Namespace}}/$ns/g" "$work/manifest-$size.yaml" > "$d/kubectl.yaml"
  else
    # shellcheck disable=SC2046
    fakes_start_kube "$(case_seed "$cse")" "$d/kubeconfig" "$d/kube.log" \
      --cert "$work/server.crt" --key "$work/server.key" --ca "$work/ca.crt" $(case_kube_flags "$cse")
    kube=$fake_kube_addr
    cp "$work/kubectl-$size.yaml" "$d/kubectl.yaml"
  fi
  if [ "$prog" = ours ]; then
    fakes_start_mgmt "$work" "$work/manifest-$size.yaml" "$agent" "$d/agent.json" "$d/mgmt.log"
    mgmt=$fake_mgmt_addr
  fi
  if [ "$count" = 1 ]; then
    python3 scripts/bench_relay.py --mode tls --upstream "$kube" --cert "$relay_cert" \
      --key "$relay_key" "${relay_upstream[@]}" --counts "$d/kube.counts" --request-log "$d/kube.requests" \
      > "$d/relay-kube.log" 2>&1 &
    relay_pids+=($!)
    local rk; rk=$(fakes_wait_listening "$d/relay-kube.log" $!)
    sed -i "s#server: https://$kube#server: https://$rk#" "$d/kubeconfig"
    if [ -n "$mgmt" ]; then
      python3 scripts/bench_relay.py --mode tcp --upstream "$mgmt" --counts "$d/mgmt.counts" \
        > "$d/relay-mgmt.log" 2>&1 &
      relay_pids+=($!)
      mgmt=$(fakes_wait_listening "$d/relay-mgmt.log" $!)
    fi
  fi

  local -a cmd
  if [ "$prog" = ours ]; then
    cmd=(env KUBECONFIG="$d/kubeconfig" POD_NAMESPACE="$ns" POD_NAME="$POD" HOME="$d/home"
         "$BIN/zorn-bootstrapper" --server "$mgmt" --server-name localhost --zorn-ca "$work/ca.crt"
         --log-format text)
  else
    case $cse in
      nodes5000|real-nodes5000) cmd=(env KUBECONFIG="$d/kubeconfig" HOME="$d/home" kubectl get nodes --chunk-size=20) ;;
      objects1000) cmd=(env KUBECONFIG="$d/kubeconfig" HOME="$d/home" kubectl create --validate=false
                        -f "$d/kubectl.yaml") ;;
      *) cmd=(env KUBECONFIG="$d/kubeconfig" HOME="$d/home" kubectl create -f "$d/kubectl.yaml") ;;
    esac
  fi
  local rc=0
  timeout "$RUN_TIMEOUT" /usr/bin/time -f '%e %U %S %M' -o "$d/time" "${cmd[@]}" > "$d/out.log" 2>&1 || rc=$?
  stop_all
  if [ "$rc" -ne 0 ]; then
    echo "bench: $cse $prog run $run failed with status $rc; last lines:" >&2
    tail -n 5 "$d/out.log" >&2
  fi
  local t; t=$(tail -n 1 "$d/time" 2>/dev/null || echo "- - - -")
  local kc=- kr=- mc=-
  if [ "$count" = 1 ]; then
    kc=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["connections"])' "$d/kube.counts" 2>/dev/null || echo -)
    kr=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["requests"])' "$d/kube.counts" 2>/dev/null || echo -)
    if [ -f "$d/mgmt.counts" ]; then
      mc=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["connections"])' "$d/mgmt.counts" 2>/dev/null || echo -)
    fi
  fi
  echo "$cse $prog $run $count $rc $t $kc $kr $mc $(case_limit_bound "$cse")" >> "$work/results"
}

# ---- the runs --------------------------------------------------------------------------------

: > "$work/results"
for cse in $CASES; do
  case $cse in
    attach3|attach30|attach3-crd60|attach30-crd60|nodes5000|objects1000) ;;
    real-attach3|real-attach30|real-nodes5000)
      if [ ! -x "$CONTROLPLANE_BIN/kube-apiserver" ]; then
        echo "bench: skipping $cse: no control plane in $CONTROLPLANE_BIN (make controlplane)" >&2
        continue
      fi
      real_start
      if [ "$cse" = real-nodes5000 ]; then real_nodes 5000; else real_nodes 3; fi ;;
    *) echo "bench: unknown case $cse" >&2; exit 1 ;;
  esac
  if [[ $cse == *-crd60 ]] && [ "$crd_ok" = 0 ]; then
    echo "bench: skipping $cse: this fake-kube-apiserver does not take --crd-groups" >&2
    continue
  fi
  echo "bench: $cse ($RUNS runs each, alternating)" >&2
  for run in $(seq 1 "$RUNS"); do
    if [ $((run % 2)) -eq 1 ]; then order="ours kubectl"; else order="kubectl ours"; fi
    for prog in $order; do run_one "$cse" "$prog" "$run" 0; done
  done
  for prog in ours kubectl; do run_one "$cse" "$prog" count 1; done
done

# The program itself: the shared objects it loads (ldd's count: the loader and the vDSO
# included) and what `--help`, which loads them all and does nothing else, costs.
help_runs=()
for run in $(seq 1 "$RUNS"); do
  /usr/bin/time -f "%e %M" -o "$work/help.time" "$BIN/zorn-bootstrapper" --help >/dev/null 2>&1 || true
  help_runs+=("$(tail -n 1 "$work/help.time")")
done
echo "program $(ldd "$BIN/zorn-bootstrapper" | wc -l) ${help_runs[*]}" > "$work/program"

python3 scripts/bench_report.py "$work/results" "$work/program"
