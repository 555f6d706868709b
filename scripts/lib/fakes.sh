# shellcheck shell=bash disable=SC2034
# Shared pieces for scripts that run zorn-bootstrapper against the project's fakes on loopback
# (the fake Kubernetes API server and the fake management service). Sourced, not run.
#
# The caller sets BIN (the folder with the built programs) and work (a scratch folder), and keeps
# the array fake_pids, which fakes_stop stops again.

fake_pids=()

# Stops every fake this shell started.
fakes_stop() {
  local p
  for p in "${fake_pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${fake_pids[@]}"; do wait "$p" 2>/dev/null || true; done
  fake_pids=()
}

# Waits for "listening on ..." in a log file and prints the address (without the scheme).
fakes_wait_listening() {
  local log=$1 pid=${2:-}
  for _ in $(seq 1 100); do
    if grep -q 'listening on' "$log" 2>/dev/null; then
      sed -n 's/.*listening on \(https:\/\/\)\{0,1\}//p' "$log" | head -n 1
      return 0
    fi
    if [ -n "$pid" ] && ! kill -0 "$pid" 2>/dev/null; then break; fi
    sleep 0.1
  done
  echo "server did not start:" >&2
  cat "$log" >&2
  return 1
}

# A root CA and a serving certificate for localhost and 127.0.0.1 in $1: ca.crt, server.crt, server.key.
fakes_make_certs() {
  local dir=$1
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 \
    -subj "/CN=Zorn Demo Root CA" -keyout "$dir/ca.key" -out "$dir/ca.crt" 2>/dev/null
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=localhost" \
    -keyout "$dir/server.key" -out "$dir/server.csr" 2>/dev/null
  printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth\n' > "$dir/server.ext"
  openssl x509 -req -in "$dir/server.csr" -CA "$dir/ca.crt" -CAkey "$dir/ca.key" -CAcreateserial \
    -days 1 -extfile "$dir/server.ext" -out "$dir/server.crt" 2>/dev/null
}

# Sets fake_token (the management service's bearer token) and fake_token_info_data (the access
# Secret's data field that carries it).
fakes_make_token() {
  fake_token="demo-$(openssl rand -hex 12)"
  local info
  info=$(printf '{"access_token":"%s"}' "$fake_token" | base64 -w0)
  fake_token_info_data=$(printf '%s' "$info" | base64 -w0)
}

# Writes the workload cluster's seed to $1: namespace $2, the stack-config, the access Secret
# (from fakes_make_token) and three Nodes. $3, when given, is a file of further items, one JSON
# object per line.
fakes_write_seed() {
  local out=$1 ns=$2 extra=${3:-}
  {
    cat <<JSON
{"apiVersion": "v1", "kind": "List", "items": [
  {"apiVersion": "v1", "kind": "Namespace", "metadata": {"name": "$ns"}},
  {"apiVersion": "v1", "kind": "ConfigMap", "metadata": {"name": "stack-config", "namespace": "$ns"},
   "data": {"cluster_name": "demo-workload", "resource_uid": "c0ffee00-demo", "org_id": "org-demo"}},
  {"apiVersion": "v1", "kind": "Secret", "metadata": {"name": "zorn-access-secret", "namespace": "$ns"},
   "type": "Opaque", "data": {"access_token_info": "$fake_token_info_data"}},
  {"apiVersion": "v1", "kind": "Node", "metadata": {"name": "control-plane-1"},
   "status": {"capacity": {"cpu": "4", "memory": "16Gi"}, "allocatable": {"cpu": "3800m", "memory": "15Gi"}}},
  {"apiVersion": "v1", "kind": "Node", "metadata": {"name": "worker-1"},
   "status": {"capacity": {"cpu": "8", "memory": "32Gi"}, "allocatable": {"cpu": "7500m", "memory": "30Gi"}}},
  {"apiVersion": "v1", "kind": "Node", "metadata": {"name": "worker-2"},
   "status": {"capacity": {"cpu": "3500m", "memory": "8Gi"}, "allocatable": {"cpu": "3", "memory": "7Gi"}}}
JSON
    if [ -n "$extra" ]; then sed 's/^/  ,/' "$extra"; fi
    echo ']}'
  } > "$out"
}

# Starts the fake Kubernetes API server with the seed $1 and the kubeconfig $2, log in $3, and
# any further flags; sets fake_kube_addr (host:port).
fakes_start_kube() {
  local seed=$1 kubeconfig=$2 log=$3
  shift 3
  "$BIN/fake-kube-apiserver" --port 0 --seed "$seed" --kubeconfig "$kubeconfig" "$@" > "$log" 2>&1 &
  local pid=$!
  fake_pids+=("$pid")
  fake_kube_addr=$(fakes_wait_listening "$log" "$pid")
}

# Starts the fake management service with the certificates of fakes_make_certs in $1, the attach
# manifest $2, the agent's JSON $3 and its state file $4, log in $5, and any further flags; sets
# fake_mgmt_addr (host:port).
fakes_start_mgmt() {
  local certs=$1 manifest=$2 agent=$3 state=$4 log=$5
  shift 5
  "$BIN/fake-management-service" --port 0 --cert "$certs/server.crt" --key "$certs/server.key" \
    --token "$fake_token" --agent-json "$agent" --manifest-file "$manifest" --state-file "$state" "$@" \
    > "$log" 2>&1 &
  local pid=$!
  fake_pids+=("$pid")
  fake_mgmt_addr=$(fakes_wait_listening "$log" "$pid")
}
