#!/usr/bin/env bash
# The local sandbox: a fake workload cluster (the fake Kubernetes API server) and a fake
# management service on loopback, certificates made on the spot, and one attach run of
# zorn-bootstrapper against them. Everything started here is stopped again at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build}
BIN=$BUILD/bin
for b in zorn-bootstrapper fake-kube-apiserver fake-management-service; do
  [ -x "$BIN/$b" ] || { echo "demo: $BIN/$b is missing; run 'make demo'" >&2; exit 1; }
done

NS=zorn-system
POD=zorn-bootstrapper-demo
work=$(mktemp -d /tmp/zorn-demo-XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

say() { printf '\n\033[1m== %s\033[0m\n' "$*"; }

# Waits for "listening on ..." in a log file and prints the address.
wait_listening() {
  local log=$1
  for _ in $(seq 1 100); do
    if grep -q 'listening on' "$log" 2>/dev/null; then
      sed -n 's/.*listening on \(https:\/\/\)\{0,1\}//p' "$log" | head -n 1
      return 0
    fi
    sleep 0.1
  done
  echo "demo: server did not start:" >&2
  cat "$log" >&2
  return 1
}

say "Certificates for the management service (a root CA and a server certificate for localhost)"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 \
  -subj "/CN=Zorn Demo Root CA" -keyout "$work/ca.key" -out "$work/ca.crt" 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=localhost" \
  -keyout "$work/server.key" -out "$work/server.csr" 2>/dev/null
printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth\n' > "$work/server.ext"
openssl x509 -req -in "$work/server.csr" -CA "$work/ca.crt" -CAkey "$work/ca.key" -CAcreateserial \
  -days 1 -extfile "$work/server.ext" -out "$work/server.crt" 2>/dev/null
echo "root CA: $work/ca.crt"

token="demo-$(openssl rand -hex 12)"
token_info=$(printf '{"access_token":"%s"}' "$token" | base64 -w0)
token_info_data=$(printf '%s' "$token_info" | base64 -w0)

say "Seeding the workload cluster: namespace $NS, stack-config, access Secret, three Nodes"
cat > "$work/seed.json" <<JSON
{"apiVersion": "v1", "kind": "List", "items": [
  {"apiVersion": "v1", "kind": "Namespace", "metadata": {"name": "$NS"}},
  {"apiVersion": "v1", "kind": "ConfigMap", "metadata": {"name": "stack-config", "namespace": "$NS"},
   "data": {"cluster_name": "demo-workload", "resource_uid": "c0ffee00-demo", "org_id": "org-demo"}},
  {"apiVersion": "v1", "kind": "Secret", "metadata": {"name": "zorn-access-secret", "namespace": "$NS"},
   "type": "Opaque", "data": {"access_token_info": "$token_info_data"}},
  {"apiVersion": "v1", "kind": "Node", "metadata": {"name": "control-plane-1"},
   "status": {"capacity": {"cpu": "4", "memory": "16Gi"}, "allocatable": {"cpu": "3800m", "memory": "15Gi"}}},
  {"apiVersion": "v1", "kind": "Node", "metadata": {"name": "worker-1"},
   "status": {"capacity": {"cpu": "8", "memory": "32Gi"}, "allocatable": {"cpu": "7500m", "memory": "30Gi"}}},
  {"apiVersion": "v1", "kind": "Node", "metadata": {"name": "worker-2"},
   "status": {"capacity": {"cpu": "3500m", "memory": "8Gi"}, "allocatable": {"cpu": "3", "memory": "7Gi"}}}
]}
JSON
"$BIN/fake-kube-apiserver" --port 0 --seed "$work/seed.json" --kubeconfig "$work/kubeconfig" \
  > "$work/kube.log" 2>&1 &
pids+=($!)
kube_addr=$(wait_listening "$work/kube.log")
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
"$BIN/fake-management-service" --port 0 --cert "$work/server.crt" --key "$work/server.key" \
  --token "$token" --agent-json "$agent" --manifest-file "$work/manifest.yaml" \
  --state-file "$work/agent.json" --log-calls > "$work/mgmt.log" 2>&1 &
pids+=($!)
mgmt_addr=$(wait_listening "$work/mgmt.log")
echo "fake management service: $mgmt_addr (TLS, bearer token from the access Secret)"
echo "agent phase before the run: PENDING"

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
