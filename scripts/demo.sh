#!/usr/bin/env bash
# The local sandbox: a fake workload cluster (the fake Kubernetes API server) and a fake
# management service on loopback, certificates made on the spot, a zorn-diagnose run and then
# one attach run of zorn-bootstrapper against them. Everything started here is stopped again at
# the end.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build}
BIN=$BUILD/bin
for b in zorn-bootstrapper zorn-diagnose fake-kube-apiserver fake-management-service; do
  [ -x "$BIN/$b" ] || { echo "demo: $BIN/$b is missing; run 'make demo'" >&2; exit 1; }
done

source scripts/lib/fakes.sh

NS=zorn-system
POD=zorn-bootstrapper-demo
work=$(mktemp -d /tmp/zorn-demo-XXXXXX)
cleanup() {
  fakes_stop
  rm -rf "$work"
}
trap cleanup EXIT

say() { printf '\n\033[1m== %s\033[0m\n' "$*"; }

say "Certificates for the management service (a root CA and a server certificate for localhost)"
fakes_make_certs "$work"
echo "root CA: $work/ca.crt"

fakes_make_token

say "Seeding the workload cluster: namespace $NS, stack-config, access Secret, three Nodes"
fakes_write_seed "$work/seed.json" "$NS"
fakes_start_kube "$work/seed.json" "$work/kubeconfig" "$work/kube.log"
kube_addr=$fake_kube_addr
echo "fake Kubernetes API server: https://$kube_addr (kubeconfig $work/kubeconfig)"

cat > "$work/manifest.yaml" <<'YAML'
apiVersion: v1
kind: ServiceAccount
metadata:
  name: zorn-agent
  namespace: {{.Namespace}}
---
apiVersion: v1
kind: ConfigMap
metadata:
  name: zorn-agent-config
  namespace: {{.Namespace}}
data:
  attached: "true"
---
apiVersion: apps/v1
kind: Deployment
metadata:
  name: zorn-agent
  namespace: {{.Namespace}}
spec:
  replicas: 1
  selector:
    matchLabels: {app: zorn-agent}
  template:
    metadata:
      labels: {app: zorn-agent}
    spec:
      serviceAccountName: zorn-agent
      containers:
      - name: agent
        image: registry.example.test/zorn/agent:v1.4.2
YAML
agent='{"fullName": {"supervisorNamespace": "org-demo", "name": "demo-workload"}, "status": {"phase": "PENDING"}}'
fakes_start_mgmt "$work" "$work/manifest.yaml" "$agent" "$work/agent.json" "$work/mgmt.log" --log-calls
mgmt_addr=$fake_mgmt_addr
echo "fake management service: $mgmt_addr (TLS, bearer token from the access Secret)"
echo "agent phase before the run: PENDING"

say "Checking every link first (zorn-diagnose: reads only, changes nothing)"
set +e
KUBECONFIG="$work/kubeconfig" POD_NAMESPACE=$NS POD_NAME=$POD HOME="$work" \
  "$BIN/zorn-diagnose" --server "$mgmt_addr" --server-name localhost --zorn-ca "$work/ca.crt"
echo "exit status: $?"
set -e

say "Running zorn-bootstrapper"
set +e
KUBECONFIG="$work/kubeconfig" POD_NAMESPACE=$NS POD_NAME=$POD HOME="$work" \
  "$BIN/zorn-bootstrapper" --server "$mgmt_addr" --server-name localhost --zorn-ca "$work/ca.crt" \
  --log-format text
status=$?
set -e
echo "exit status: $status"

say "Calls the management service received, with the agent phase after each"
grep '^call' "$work/mgmt.log" || true

say "Events in namespace $NS (kubectl get events)"
KUBECONFIG="$work/kubeconfig" kubectl get events -n "$NS" || true

say "Objects the attach manifest created (kubectl get serviceaccounts,configmaps,deployments)"
KUBECONFIG="$work/kubeconfig" kubectl get serviceaccounts,configmaps,deployments -n "$NS" || true

say "The agent as the management service holds it now"
cat "$work/agent.json"; echo
exit "$status"
