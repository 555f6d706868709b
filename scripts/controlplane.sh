#!/usr/bin/env bash
# The real Kubernetes control plane the `real` test suite and `make bench` run against: etcd and
# kube-apiserver, built from the pinned Go modules of tests/controlplane/, on loopback.
#
#   controlplane.sh build BIN [--minor MINOR] [--node]
#                                        builds etcd, kube-apiserver and kubectl of Kubernetes MINOR
#                                        (default: the newest pinned) into BIN, and with --node the
#                                        node of scripts/cluster.sh (kubelet, kube-controller-manager,
#                                        kube-scheduler, kube-proxy, the pause program)
#   controlplane.sh pin VERSION          pins release VERSION (v1.37.3) as tests/controlplane/<minor>/
#   controlplane.sh minors               lists the pinned minors, oldest first
#   controlplane.sh start DIR [--bin BIN] [--owner PID|parent]
#                                        starts both with data under DIR; prints the API server's URL
#   controlplane.sh stop DIR             ends every process `start DIR` started
#
# `start` makes a CA and a serving certificate (127.0.0.1, localhost, kubernetes.default.svc), an
# admin client certificate (system:masters), a service-account issuer and signing key (TokenRequest
# works), runs kube-apiserver with --authorization-mode=Node,RBAC and its default admission
# plugins, waits for /readyz and writes:
#   DIR/admin.kubeconfig  the admin credential
#   DIR/kubectl           the release's kubectl (a link into BIN), DIR/version its version
#   DIR/ca.crt            the CA of the serving certificate
#   DIR/server            the API server's URL
#   DIR/audit.log         one JSON line for each request a ServiceAccount made
#   DIR/pids              the processes to end on stop
# With --owner, a watchdog stops everything once that process (or, for `parent`, the caller) has
# gone, so a test run that dies never leaves a control plane behind.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
# The oldest Go that builds the pinned modules (the `tool` directive's); a module's own go line
# raises it.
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

# The Go of every pinned module: the newest module's go line is the highest.
check_go_all() {
  local minor
  for minor in $(minors); do
    go_min=$(sed -n 's/^go \([0-9.]*\)$/\1/p' "$root/tests/controlplane/$minor/go.mod")
    check_go
  done
}

# The pinned minors: one Go module each under tests/controlplane/<minor>/.
minors() { (cd "$root/tests/controlplane" && ls -d 1.* | sort -V); }
# The minor a folder of binaries is built from when none is named: the newest pinned.
newest_minor() { minors | tail -n 1; }

module_dir() {
  local minor=$1 mod=$root/tests/controlplane/$1
  [ -f "$mod/go.mod" ] || die "no pinned module for Kubernetes $minor (tests/controlplane/$minor/go.mod; pinned: $(minors | tr '\n' ' '))"
  echo "$mod"
}

# The tools every pinned module carries: etcd of the release's own pin, the API server, kubectl of
# the same minor, and the node of scripts/cluster.sh.
tools=(go.etcd.io/etcd/server/v3 k8s.io/kubernetes/cmd/kube-apiserver k8s.io/kubernetes/cmd/kubectl
  k8s.io/kubernetes/cmd/kubelet k8s.io/kubernetes/cmd/kube-controller-manager
  k8s.io/kubernetes/cmd/kube-scheduler k8s.io/kubernetes/cmd/kube-proxy)

# Writes tests/controlplane/<minor>/go.mod for release VERSION (v1.37.3): k8s.io/kubernetes at that
# version, each of its staging modules at the matching v0 version (the release's own go.mod points
# them at its source tree, which a dependant cannot follow), and the tools above.
cmd_pin() {
  local version=${1:?usage: controlplane.sh pin VERSION (v1.37.3)}
  [[ $version =~ ^v1\.([0-9]+)\.([0-9]+)$ ]] || die "pin: '$version' is not a release version such as v1.37.3"
  check_go
  local minor=1.${BASH_REMATCH[1]} staging_version=v0.${BASH_REMATCH[1]}.${BASH_REMATCH[2]}
  local gomod
  gomod=$(cd /tmp && go mod download -json "k8s.io/kubernetes@$version" | jq -r .GoMod)
  local go_line staging
  go_line=$(sed -n 's/^go \([0-9.]*\)$/\1/p' "$gomod")
  # The `tool` directive needs 1.24.
  printf '%s\n%s\n' "$go_line" 1.24 | sort -V -C && go_line=1.24.0
  staging=$(sed -n 's|^[[:space:]]*\(k8s.io/[^ ]*\) => ./staging/.*|\1|p' "$gomod" | sort -u)
  [ -n "$staging" ] || die "pin: the go.mod of k8s.io/kubernetes@$version names no staging module"
  local mod=$root/tests/controlplane/$minor t m
  mkdir -p "$mod"
  {
    echo "// Kubernetes $minor for the real test suite (scripts/controlplane.sh; written by"
    echo "// \`controlplane.sh pin $version\`). Nothing here is shipped; the module only pins versions."
    echo "module zorn.test/controlplane/v${minor/./_}"
    echo
    echo "go $go_line"
    echo
    echo "require k8s.io/kubernetes $version"
    echo
    echo "tool ("
    for t in "${tools[@]}"; do printf '\t%s\n' "$t"; done
    echo ")"
    echo
    echo "replace ("
    for m in $staging; do printf '\t%s => %s %s\n' "$m" "$m" "$staging_version"; done
    echo ")"
  } >"$mod/go.mod"
  rm -f "$mod/go.sum"
  (cd "$mod" && go mod tidy)
  echo "pinned Kubernetes $version in tests/controlplane/$minor"
}

# Builds the binaries of one pinned minor into BIN: etcd, kube-apiserver and kubectl, and with
# --node the node of scripts/cluster.sh (kubelet, kube-controller-manager, kube-scheduler,
# kube-proxy, the pause program).
cmd_build() {
  local bin=${1:?usage: controlplane.sh build BIN [--minor MINOR] [--node]}
  shift
  local minor node=0
  minor=$(newest_minor)
  while [ $# -gt 0 ]; do
    case $1 in
      --minor) minor=$2; shift 2 ;;
      --node) node=1; shift ;;
      *) die "unknown argument $1" ;;
    esac
  done
  local mod
  mod=$(module_dir "$minor")
  go_min=$(sed -n 's/^go \([0-9.]*\)$/\1/p' "$mod/go.mod")
  check_go
  mkdir -p "$bin"
  bin=$(cd "$bin" && pwd)
  local pkgs=(go.etcd.io/etcd/server/v3 k8s.io/kubernetes/cmd/kube-apiserver k8s.io/kubernetes/cmd/kubectl)
  local want=(etcd kube-apiserver kubectl)
  # One build for the control plane and the node (the kubelet, the controller manager, the
  # scheduler and kube-proxy share most of their packages with the API server).
  if [ $node -eq 1 ]; then
    pkgs+=(k8s.io/kubernetes/cmd/kubelet k8s.io/kubernetes/cmd/kube-controller-manager
      k8s.io/kubernetes/cmd/kube-scheduler k8s.io/kubernetes/cmd/kube-proxy)
    want+=(kubelet kube-controller-manager kube-scheduler kube-proxy pause)
  fi
  # A folder built from the same module with the same binaries is kept as it is: linking the API
  # server again costs half a minute even with Go's build cache.
  local stamp_now
  stamp_now=$({ cat "$mod/go.mod" "$mod/go.sum"; declare -f cmd_build; } | sha256sum | cut -d" " -f1)-$minor-$node
  local b present=1
  for b in "${want[@]}"; do [ -x "$bin/$b" ] || present=0; done
  if [ $present -eq 1 ] && [ -f "$bin/.stamp" ] && [ "$(cat "$bin/.stamp")" = "$stamp_now" ]; then
    echo "controlplane: $bin is up to date (Kubernetes $(cat "$bin/version"))"
    return 0
  fi
  rm -f "$bin/.stamp"
  # The version the API server reports (/version), as a release build stamps it: clients such as
  # kubectl pick their behaviour by its minor number.
  local version pkg=k8s.io/component-base/version
  version=$(cd "$mod" && go list -m -f '{{.Version}}' k8s.io/kubernetes)
  local stamp="-X $pkg.gitVersion=$version -X $pkg.gitMajor=1 -X $pkg.gitMinor=${minor#1.} -X $pkg.gitTreeState=clean"
  stamp+=" -X $pkg.buildDate=1970-01-01T00:00:00Z"
  (cd "$mod" && go build -trimpath -ldflags="-s -w $stamp" -o "$bin/" "${pkgs[@]}")
  # Go names the etcd binary after its module path (".../server/v3" gives "server").
  if [ -f "$bin/server" ]; then mv -f "$bin/server" "$bin/etcd"; fi
  if [ $node -eq 1 ]; then
    # The Pod sandbox ("pause") program, from the source the pinned release carries.
    local pause_src
    pause_src=$(cd "$mod" && go list -m -f '{{.Dir}}' k8s.io/kubernetes)/build/pause/linux/pause.c
    gcc -Os -static -DVERSION="$version" -o "$bin/pause" "$pause_src"
  fi
  echo "$version" >"$bin/version"
  for b in "${want[@]}"; do
    [ -x "$bin/$b" ] || die "build left no $b in $bin"
  done
  echo "$stamp_now" >"$bin/.stamp"
}

# The release's kubectl and version beside a running cluster's files, where the tests take them.
link_release() {
  local bin=$1 dir=$2
  if [ -x "$bin/kubectl" ]; then ln -sf "$bin/kubectl" "$dir/kubectl"; fi
  if [ -f "$bin/version" ]; then cp "$bin/version" "$dir/version"; fi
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
  link_release "$bin" "$dir"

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
  pin) shift; cmd_pin "$@" ;;
  minors) minors ;;
  start) shift; cmd_start "$@" ;;
  stop) shift; cmd_stop "$@" ;;
  check-go) check_go_all ;;
  *) die "usage: controlplane.sh build BIN [--minor MINOR] [--node] | pin VERSION | minors | start DIR [--bin BIN] [--owner PID|parent] | stop DIR" ;;
esac
