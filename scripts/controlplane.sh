#!/usr/bin/env bash
# The real Kubernetes control plane the `real` test suite and `make bench` run against: etcd and
# kube-apiserver, built from the pinned Go modules of tests/controlplane/, on loopback.
#
#   controlplane.sh build BIN            builds etcd and kube-apiserver into BIN, and the node of
#                                        scripts/cluster.sh (kubelet, kube-controller-manager,
#                                        kube-scheduler, kube-proxy, the pause program)
#   controlplane.sh start DIR [--bin BIN] [--owner PID|parent]
#                                        starts both with data under DIR; prints the API server's URL
#   controlplane.sh stop DIR             ends every process `start DIR` started
#
# `start` makes a CA and a serving certificate (127.0.0.1, localhost, kubernetes.default.svc), an
# admin client certificate (system:masters), a service-account issuer and signing key (TokenRequest
# works), runs kube-apiserver with --authorization-mode=Node,RBAC and its default admission
# plugins, waits for /readyz and writes:
#   DIR/admin.kubeconfig  the admin credential
#   DIR/ca.crt            the CA of the serving certificate
#   DIR/server            the API server's URL
#   DIR/audit.log         one JSON line for each request a ServiceAccount made
#   DIR/pids              the processes to end on stop
# With --owner, a watchdog stops everything once that process (or, for `parent`, the caller) has
# gone, so a test run that dies never leaves a control plane behind.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
# The oldest Go that builds the pinned release (its go.mod's go line).
go_min=1.24

die() { echo "controlplane: $*" >&2; exit 1; }

check_go() {
  command -v go >/dev/null || die "go not found (Go $go_min or newer builds the control plane)"
  local v
  v=$(go env GOVERSION | sed 's/^go//')
  if ! printf '%s\n%s\n' "$go_min" "$v" | sort -V -C; then
    die "Go $v is too old: the control plane needs Go $go_min or newer"
  fi
}

cmd_build() {
  local bin=${1:?usage: controlplane.sh build BIN}
  check_go
  mkdir -p "$bin"
  bin=$(cd "$bin" && pwd)
  # The version the API server reports (/version), as a release build stamps it: clients such as
  # kubectl pick their behaviour by its minor number.
  local mod=$root/tests/controlplane version pkg=k8s.io/component-base/version
  version=$(cd "$mod" && go list -m -f '{{.Version}}' k8s.io/kubernetes)
  local minor=${version#v1.}
  minor=${minor%%.*}
  local stamp="-X $pkg.gitVersion=$version -X $pkg.gitMajor=1 -X $pkg.gitMinor=$minor -X $pkg.gitTreeState=clean"
  stamp+=" -X $pkg.buildDate=1970-01-01T00:00:00Z"
  # One build for the control plane and the node of scripts/cluster.sh (the kubelet, the controller
  # manager, the scheduler and kube-proxy share most of their packages with the API server).
  (cd "$mod" &&
    go build -trimpath -ldflags="-s -w $stamp" -o "$bin/" go.etcd.io/etcd/server/v3 k8s.io/kubernetes/cmd/kube-apiserver \
      k8s.io/kubernetes/cmd/kubelet k8s.io/kubernetes/cmd/kube-controller-manager k8s.io/kubernetes/cmd/kube-scheduler \
      k8s.io/kubernetes/cmd/kube-proxy)
  # Go names the etcd binary after its module path (".../server/v3" gives "server").
  if [ -f "$bin/server" ]; then mv -f "$bin/server" "$bin/etcd"; fi
  # The Pod sandbox ("pause") program, from the source the pinned release carries.
  local pause_src
  pause_src=$(cd "$mod" && go list -m -f '{{.Dir}}' k8s.io/kubernetes)/build/pause/linux/pause.c
  gcc -Os -static -DVERSION="$version" -o "$bin/pause" "$pause_src"
  local b
  for b in etcd kube-apiserver kubelet kube-controller-manager kube-scheduler kube-proxy pause; do
    [ -x "$bin/$b" ] || die "build left no $b in $bin"
  done
}

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

make_pki() {
  local pki=$1
  mkdir -p "$pki"
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=zorn-test-kubernetes-ca" \
    -keyout "$pki/ca.key" -out "$pki/ca.crt" 2>/dev/null
  openssl req -newkey rsa:2048 -nodes -subj "/CN=kube-apiserver" \
    -keyout "$pki/apiserver.key" -out "$pki/apiserver.csr" 2>/dev/null
  printf '%s\n' \
    "subjectAltName=IP:127.0.0.1,IP:10.0.0.1,DNS:localhost,DNS:kubernetes,DNS:kubernetes.default,DNS:kubernetes.default.svc,DNS:kubernetes.default.svc.cluster.local" \
    "extendedKeyUsage=serverAuth" >"$pki/apiserver.ext"
  openssl x509 -req -in "$pki/apiserver.csr" -CA "$pki/ca.crt" -CAkey "$pki/ca.key" -CAcreateserial \
    -days 2 -extfile "$pki/apiserver.ext" -out "$pki/apiserver.crt" 2>/dev/null
  openssl req -newkey rsa:2048 -nodes -subj "/O=system:masters/CN=zorn-test-admin" \
    -keyout "$pki/admin.key" -out "$pki/admin.csr" 2>/dev/null
  printf 'extendedKeyUsage=clientAuth\n' >"$pki/admin.ext"
  openssl x509 -req -in "$pki/admin.csr" -CA "$pki/ca.crt" -CAkey "$pki/ca.key" -CAcreateserial \
    -days 2 -extfile "$pki/admin.ext" -out "$pki/admin.crt" 2>/dev/null
  openssl genrsa -out "$pki/sa.key" 2048 2>/dev/null
  openssl rsa -in "$pki/sa.key" -pubout -out "$pki/sa.pub" 2>/dev/null
}

write_kubeconfig() {
  local dir=$1 server=$2 pki=$1/pki
  local ca cert key
  ca=$(base64 -w0 <"$pki/ca.crt")
  cert=$(base64 -w0 <"$pki/admin.crt")
  key=$(base64 -w0 <"$pki/admin.key")
  cat >"$dir/admin.kubeconfig" <<EOF
apiVersion: v1
kind: Config
clusters:
- name: real
  cluster:
    server: $server
    certificate-authority-data: $ca
users:
- name: admin
  user:
    client-certificate-data: $cert
    client-key-data: $key
contexts:
- name: real
  context: {cluster: real, user: admin}
current-context: real
EOF
  chmod 600 "$dir/admin.kubeconfig"
}

# Starts "$@" in its own session with output to $log and records its pid.
spawn() {
  local dir=$1 log=$2
  shift 2
  setsid "$@" </dev/null >"$log" 2>&1 &
  echo $! >>"$dir/pids"
}

wait_ready() {
  local dir=$1 server=$2 pid=$3
  local pki=$dir/pki
  for _ in $(seq 1 600); do
    if curl -sf --cacert "$pki/ca.crt" --cert "$pki/admin.crt" --key "$pki/admin.key" \
      "$server/readyz" >/dev/null 2>&1; then
      return 0
    fi
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "controlplane: kube-apiserver did not become ready; the end of its log:" >&2
  tail -n 30 "$dir/kube-apiserver.log" >&2 || true
  return 1
}

cmd_start() {
  local dir=${1:?usage: controlplane.sh start DIR [--bin BIN] [--owner PID|parent]}
  shift
  local bin=$root/build/controlplane owner=""
  while [ $# -gt 0 ]; do
    case $1 in
      --bin) bin=$2; shift 2 ;;
      --owner) owner=$2; shift 2 ;;
      *) die "unknown argument $1" ;;
    esac
  done
  [ "$owner" = parent ] && owner=$PPID
  [ -x "$bin/etcd" ] && [ -x "$bin/kube-apiserver" ] || die "no etcd or kube-apiserver in $bin (make controlplane)"
  if [ -s "$dir/pids" ]; then cmd_stop "$dir"; fi
  rm -rf "$dir"
  mkdir -p "$dir"
  dir=$(cd "$dir" && pwd)
  : >"$dir/pids"
  make_pki "$dir/pki"
  cp "$dir/pki/ca.crt" "$dir/ca.crt"

  local etcd_port peer_port api_port
  etcd_port=$(free_port)
  peer_port=$(free_port)
  api_port=$(free_port)
  spawn "$dir" "$dir/etcd.log" "$bin/etcd" --name real --data-dir "$dir/etcd" \
    --listen-client-urls "http://127.0.0.1:$etcd_port" --advertise-client-urls "http://127.0.0.1:$etcd_port" \
    --listen-peer-urls "http://127.0.0.1:$peer_port" --initial-advertise-peer-urls "http://127.0.0.1:$peer_port" \
    --initial-cluster "real=http://127.0.0.1:$peer_port" --unsafe-no-fsync --log-level warn

  local pki=$dir/pki server="https://127.0.0.1:$api_port"
  # Every request of a ServiceAccount is audited (user, verb, resource, answer): the tests read
  # which requests the programs made and which the authorizer refused.
  printf '%s\n' 'apiVersion: audit.k8s.io/v1' 'kind: Policy' 'omitStages: ["RequestReceived"]' 'rules:' \
    '  - level: Metadata' '    userGroups: ["system:serviceaccounts"]' '  - level: None' >"$dir/audit-policy.yaml"
  # The endpoint reconciler is off: the `kubernetes` Service may not point at a loopback address.
  spawn "$dir" "$dir/kube-apiserver.log" "$bin/kube-apiserver" \
    --etcd-servers "http://127.0.0.1:$etcd_port" \
    --bind-address 127.0.0.1 --advertise-address 127.0.0.1 --secure-port "$api_port" \
    --cert-dir "$dir/cert" --tls-cert-file "$pki/apiserver.crt" --tls-private-key-file "$pki/apiserver.key" \
    --client-ca-file "$pki/ca.crt" \
    --authorization-mode Node,RBAC \
    --service-account-issuer https://kubernetes.default.svc \
    --service-account-key-file "$pki/sa.pub" --service-account-signing-key-file "$pki/sa.key" \
    --service-cluster-ip-range 10.0.0.0/24 \
    --endpoint-reconciler-type none \
    --audit-policy-file "$dir/audit-policy.yaml" --audit-log-path "$dir/audit.log" --audit-log-format json \
    --profiling=false --v 1
  local api_pid
  api_pid=$(tail -n 1 "$dir/pids")
  if [ -n "$owner" ]; then
    # The watchdog: stops the control plane once the owner has gone.
    setsid bash -c 'while kill -0 "$1" 2>/dev/null; do sleep 1; done; exec bash "$2" stop "$3"' \
      watchdog "$owner" "$here/controlplane.sh" "$dir" </dev/null >/dev/null 2>&1 &
    echo $! >"$dir/watchdog.pid"
  fi
  write_kubeconfig "$dir" "$server"
  echo "$server" >"$dir/server"
  if ! wait_ready "$dir" "$server" "$api_pid"; then
    cmd_stop "$dir"
    exit 1
  fi
  echo "$server"
}

cmd_stop() {
  local dir=${1:?usage: controlplane.sh stop DIR}
  local p pids=()
  if [ -f "$dir/watchdog.pid" ]; then
    p=$(cat "$dir/watchdog.pid")
    # Not the watchdog itself when it is the one stopping.
    if [ "$p" != "$$" ] && [ "$p" != "$PPID" ]; then kill "$p" 2>/dev/null || true; fi
    rm -f "$dir/watchdog.pid"
  fi
  [ -f "$dir/pids" ] || return 0
  mapfile -t pids <"$dir/pids"
  # kube-apiserver (started last) first, then etcd.
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill "${pids[i]}" 2>/dev/null || true; done
  for _ in $(seq 1 100); do
    local alive=0
    for p in "${pids[@]}"; do kill -0 "$p" 2>/dev/null && alive=1; done
    [ $alive -eq 0 ] && break
    sleep 0.1
  done
  for p in "${pids[@]}"; do kill -9 "$p" 2>/dev/null || true; done
  rm -f "$dir/pids"
}

case ${1:-} in
  build) shift; cmd_build "$@" ;;
  start) shift; cmd_start "$@" ;;
  stop) shift; cmd_stop "$@" ;;
  check-go) check_go ;;
  *) die "usage: controlplane.sh build BIN | start DIR [--bin BIN] [--owner PID|parent] | stop DIR" ;;
esac
