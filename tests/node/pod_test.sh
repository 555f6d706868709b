#!/usr/bin/env bash
# The one-node cluster runs a Pod: the scheduler places it, the kubelet has containerd start its
# sandbox and container from the locally built pause image, the CNI bridge gives it an address of
# the Pod range, and the cluster's network namespace still has no way off the machine.
set -euo pipefail
dir=${1:?usage: pod_test.sh CLUSTER_DIR}
here=$(cd "$(dirname "$0")" && pwd)
cluster=$here/../../scripts/cluster.sh
export KUBECONFIG=$dir/admin.kubeconfig
fail() { echo "FAIL: $*" >&2; kubectl get pods -A -o wide >&2 || true; exit 1; }

ns=node-test-$$
kubectl create namespace "$ns" >/dev/null
trap 'kubectl delete namespace "$ns" --wait=false >/dev/null 2>&1 || true' EXIT
kubectl -n "$ns" apply -f - >/dev/null <<YAML
apiVersion: v1
kind: Pod
metadata: {name: sleeper}
spec:
  automountServiceAccountToken: false
  containers:
  - name: pause
    image: registry.k8s.io/pause:3.10
    imagePullPolicy: Never
    securityContext: {runAsNonRoot: true, runAsUser: 65535, allowPrivilegeEscalation: false, capabilities: {drop: [ALL]}}
YAML
kubectl -n "$ns" wait --for=condition=Ready pod/sleeper --timeout=120s >/dev/null || fail "the Pod did not become Ready"

node=$(kubectl -n "$ns" get pod sleeper -o jsonpath='{.spec.nodeName}')
[ "$node" = zorn-node ] || fail "the Pod runs on '$node', not on zorn-node"
ip=$(kubectl -n "$ns" get pod sleeper -o jsonpath='{.status.podIP}')
case $ip in 10.202.0.*) ;; *) fail "the Pod's address '$ip' is not in the Pod range 10.202.0.0/24" ;; esac

# Only loopback, the bridge and the Pods' veths; routes only through them.
links=$(bash "$cluster" exec "$dir" ip -o link show | awk -F': ' '{print $2}' | sed 's/@.*//' | sort | tr '\n' ' ')
for l in $links; do
  case $l in lo | cni0 | veth*) ;; *) fail "the cluster's network namespace has an interface $l" ;; esac
done
case " $links " in *" cni0 "*) ;; *) fail "no Pod bridge in the cluster's network namespace: $links" ;; esac
routes=$(bash "$cluster" exec "$dir" ip -o route show table all | grep -v -e ' dev lo ' -e ' dev cni0 ' -e ' dev veth' || true)
[ -z "$routes" ] || fail "a route off the cluster's interfaces: $routes"

kubectl -n "$ns" delete pod sleeper --wait=true --timeout=60s >/dev/null || fail "the Pod was not deleted"
