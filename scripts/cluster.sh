#!/usr/bin/env bash
# A real one-node Kubernetes cluster for tests, inside a network namespace of its own: etcd,
# kube-apiserver, kube-controller-manager, kube-scheduler, kube-proxy and a kubelet (built from the
# pinned Go modules of tests/controlplane/ by `make cluster`), containerd and runc (Debian's), the
# CNI bridge, host-local and loopback plugins (Debian's).
#
#   cluster.sh start DIR [--bin BIN] [--owner PID|parent]
#                                      starts the cluster with its state under DIR
#   cluster.sh stop DIR                ends every process `start DIR` started, removes its cgroups,
#                                      mounts, network namespace and containerd state
#   cluster.sh exec DIR CMD...         runs CMD inside the cluster's namespaces
#   cluster.sh import DIR ARCHIVE NAME imports the OCI archive of an image (every platform) into
#                                      containerd as NAME:<its tag>, as if it had been pulled
#
# The network: the cluster lives in a network namespace whose only interfaces are its loopback
# (carrying the node's address, $node_ip/32) and the Pods' bridge with its veth pairs. It has no
# link and no route to the machine's own interfaces, so nothing in it can send a packet off the
# machine; Service and Pod addresses exist only inside it. `start` checks this before it starts
# anything. From outside, the API server is reached through a forward on the machine's loopback
# (DIR/server names it).
#
# `start` writes:
#   DIR/admin.kubeconfig  the admin credential, for the loopback forward
#   DIR/ca.crt            the cluster's CA
#   DIR/server            the forward's URL
#   DIR/inside.kubeconfig the admin credential, for use inside the cluster's network namespace
#   DIR/inside.server     the API server's URL there
#   DIR/containerd/certs.d/<host:port>/hosts.toml
#                         (made by tests) how containerd reaches a registry: its CA, for example
#   DIR/anchor.pid        the process holding the namespaces
#   DIR/pids              the processes to end on stop
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")

# Addresses inside the cluster's network namespace only.
node_ip=10.200.0.1
service_range=10.201.0.0/24
kubernetes_service_ip=10.201.0.1
pod_range=10.202.0.0/24
pod_gateway=10.202.0.1
node_name=zorn-node
pause_image=registry.k8s.io/pause:3.10

die() { echo "cluster: $*" >&2; exit 1; }

# Runs "$@" in the cluster's network and mount namespaces.
in_cluster() {
  local dir=$1
  shift
  nsenter -t "$(cat "$dir/anchor.pid")" -n -m -- "$@"
}

# Starts "$@" inside the cluster, in its own session, with output to $log, and records its pid.
spawn() {
  local dir=$1 log=$2
  shift 2
  setsid nsenter -t "$(cat "$dir/anchor.pid")" -n -m -- "$@" </dev/null >"$log" 2>&1 &
  echo $! >>"$dir/pids"
}

make_cert() {
  local pki=$1 name=$2 subject=$3 ext=$4
  openssl req -newkey rsa:2048 -nodes -subj "$subject" -keyout "$pki/$name.key" -out "$pki/$name.csr" 2>/dev/null
  printf '%s\n' "$ext" >"$pki/$name.ext"
  openssl x509 -req -in "$pki/$name.csr" -CA "$pki/ca.crt" -CAkey "$pki/ca.key" -CAcreateserial -days 2 \
    -extfile "$pki/$name.ext" -out "$pki/$name.crt" 2>/dev/null
}

make_pki() {
  local pki=$1
  mkdir -p "$pki"
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=zorn-test-cluster-ca" \
    -keyout "$pki/ca.key" -out "$pki/ca.crt" 2>/dev/null
  make_cert "$pki" apiserver "/CN=kube-apiserver" "$(printf '%s\n%s' \
    "subjectAltName=IP:$node_ip,IP:$kubernetes_service_ip,IP:127.0.0.1,DNS:localhost,DNS:kubernetes,DNS:kubernetes.default,DNS:kubernetes.default.svc,DNS:kubernetes.default.svc.cluster.local" \
    "extendedKeyUsage=serverAuth")"
  make_cert "$pki" admin "/O=system:masters/CN=zorn-test-admin" "extendedKeyUsage=clientAuth"
  make_cert "$pki" apiserver-kubelet "/O=system:masters/CN=kube-apiserver-kubelet-client" "extendedKeyUsage=clientAuth"
  make_cert "$pki" node "/O=system:nodes/CN=system:node:$node_name" "extendedKeyUsage=clientAuth"
  make_cert "$pki" kubelet-serving "/CN=$node_name" "$(printf '%s\n%s' "subjectAltName=IP:$node_ip,DNS:$node_name" \
    "extendedKeyUsage=serverAuth")"
  make_cert "$pki" controller-manager "/CN=system:kube-controller-manager" "extendedKeyUsage=clientAuth"
  make_cert "$pki" scheduler "/CN=system:kube-scheduler" "extendedKeyUsage=clientAuth"
  make_cert "$pki" proxy "/CN=system:kube-proxy" "extendedKeyUsage=clientAuth"
  openssl genrsa -out "$pki/sa.key" 2048 2>/dev/null
  openssl rsa -in "$pki/sa.key" -pubout -out "$pki/sa.pub" 2>/dev/null
}

# A kubeconfig for the client certificate `name` of the PKI, to `server`.
write_kubeconfig() {
  local file=$1 pki=$2 name=$3 server=$4
  cat >"$file" <<EOF
apiVersion: v1
kind: Config
clusters:
- name: cluster
  cluster:
    server: $server
    certificate-authority: $pki/ca.crt
users:
- name: user
  user:
    client-certificate: $pki/$name.crt
    client-key: $pki/$name.key
contexts:
- name: cluster
  context: {cluster: cluster, user: user}
current-context: cluster
EOF
  chmod 600 "$file"
}

# The cluster's network namespace must reach nothing outside: no interface but loopback and the
# Pods' bridge and veths, and no route but through those.
check_isolated() {
  local dir=$1 links routes
  links=$(in_cluster "$dir" ip -o link show | awk -F': ' '{print $2}' | sed 's/@.*//')
  while read -r l; do
    case $l in
      lo | cni0 | veth*) ;;
      *) die "the cluster's network namespace has an interface $l; refusing to start" ;;
    esac
  done <<<"$links"
  routes=$(in_cluster "$dir" ip -o route show table all 2>/dev/null | grep -v -e ' dev lo ' -e ' dev cni0 ' -e ' dev veth' || true)
  [ -z "$routes" ] || die "the cluster's network namespace has a route off its own interfaces: $routes"
}

# A one-layer OCI archive holding the pause program, named $pause_image.
pause_archive() {
  local bin=$1 out=$2
  python3 - "$bin/pause" "$out" "$pause_image" <<'EOF'
import hashlib, io, json, sys, tarfile
pause, out, name = sys.argv[1:4]
layer = io.BytesIO()
with tarfile.open(fileobj=layer, mode="w", format=tarfile.PAX_FORMAT) as t:
    info = t.gettarinfo(pause, arcname="pause")
    info.uid = info.gid = 0
    info.uname = info.gname = ""
    info.mtime = 0
    with open(pause, "rb") as f:
        t.addfile(info, f)
layer = layer.getvalue()
def digest(b):
    return "sha256:" + hashlib.sha256(b).hexdigest()
arch = {"x86_64": "amd64", "aarch64": "arm64"}.get(__import__("platform").machine(), "amd64")
config = json.dumps({"architecture": arch, "os": "linux",
                     "config": {"Entrypoint": ["/pause"], "User": "65535:65535"},
                     "rootfs": {"type": "layers", "diff_ids": [digest(layer)]}}).encode()
manifest = json.dumps({"schemaVersion": 2, "mediaType": "application/vnd.oci.image.manifest.v1+json",
                       "config": {"mediaType": "application/vnd.oci.image.config.v1+json", "digest": digest(config), "size": len(config)},
                       "layers": [{"mediaType": "application/vnd.oci.image.layer.v1.tar", "digest": digest(layer), "size": len(layer)}]}).encode()
index = json.dumps({"schemaVersion": 2, "manifests": [{"mediaType": "application/vnd.oci.image.manifest.v1+json",
                    "digest": digest(manifest), "size": len(manifest),
                    "annotations": {"io.containerd.image.name": name, "org.opencontainers.image.ref.name": name.rsplit(":", 1)[1]}}]}).encode()
with tarfile.open(out, "w") as t:
    def add(path, data):
        info = tarfile.TarInfo(path)
        info.size = len(data)
        t.addfile(info, io.BytesIO(data))
    add("oci-layout", b'{"imageLayoutVersion":"1.0.0"}')
    add("index.json", index)
    for b in (layer, config, manifest):
        add("blobs/sha256/" + digest(b).split(":")[1], b)
EOF
}

write_configs() {
  local dir=$1 pki=$1/pki
  mkdir -p "$dir/containerd/certs.d" "$dir/cni/net.d" "$dir/cni/ipam" "$dir/kubelet" "$dir/log/pods" "$dir/log/containers" \
    "$dir/sys"
  cat >"$dir/containerd/config.toml" <<EOF
version = 2
root = "$dir/containerd/root"
state = "$dir/containerd/state"
disabled_plugins = ["io.containerd.snapshotter.v1.aufs", "io.containerd.snapshotter.v1.btrfs",
  "io.containerd.snapshotter.v1.devmapper", "io.containerd.snapshotter.v1.zfs", "io.containerd.tracing.processor.v1.otlp",
  "io.containerd.internal.v1.tracing"]
[grpc]
  address = "$dir/containerd/containerd.sock"
[ttrpc]
  address = "$dir/containerd/containerd.sock.ttrpc"
[debug]
  address = ""
[metrics]
  address = ""
[plugins."io.containerd.grpc.v1.cri"]
  sandbox_image = "$pause_image"
  restrict_oom_score_adj = true
  enable_selinux = false
  [plugins."io.containerd.grpc.v1.cri".containerd]
    snapshotter = "overlayfs"
    default_runtime_name = "runc"
    [plugins."io.containerd.grpc.v1.cri".containerd.runtimes.runc]
      runtime_type = "io.containerd.runc.v2"
      [plugins."io.containerd.grpc.v1.cri".containerd.runtimes.runc.options]
        SystemdCgroup = false
  [plugins."io.containerd.grpc.v1.cri".registry]
    config_path = "$dir/containerd/certs.d"
  [plugins."io.containerd.grpc.v1.cri".cni]
    bin_dir = "/usr/lib/cni"
    conf_dir = "$dir/cni/net.d"
EOF
  cat >"$dir/cni/net.d/10-zorn.conflist" <<EOF
{"cniVersion": "1.0.0", "name": "zorn", "plugins": [
  {"type": "bridge", "bridge": "cni0", "isGateway": true, "ipMasq": false, "hairpinMode": true,
   "ipam": {"type": "host-local", "dataDir": "$dir/cni/ipam",
            "ranges": [[{"subnet": "$pod_range", "gateway": "$pod_gateway"}]],
            "routes": [{"dst": "0.0.0.0/0"}]}},
  {"type": "portmap", "capabilities": {"portMappings": true}}]}
EOF
  # The Pods' resolver: none outside the cluster.
  printf 'nameserver 127.0.0.1\n' >"$dir/resolv.conf"
  cat >"$dir/kubelet/config.yaml" <<EOF
apiVersion: kubelet.config.k8s.io/v1beta1
kind: KubeletConfiguration
address: $node_ip
port: 10250
readOnlyPort: 0
healthzBindAddress: 127.0.0.1
healthzPort: 10248
authentication:
  anonymous: {enabled: false}
  webhook: {enabled: true}
  x509: {clientCAFile: $pki/ca.crt}
authorization: {mode: Webhook}
tlsCertFile: $pki/kubelet-serving.crt
tlsPrivateKeyFile: $pki/kubelet-serving.key
cgroupDriver: cgroupfs
cgroupRoot: /$(cgroup_name "$dir")
cgroupsPerQOS: true
failSwapOn: false
failCgroupV1: false
oomScoreAdj: 0
containerRuntimeEndpoint: unix://$dir/containerd/containerd.sock
resolvConf: $dir/resolv.conf
podLogsDir: $dir/log/pods
serializeImagePulls: false
imageGCHighThresholdPercent: 100
imageGCLowThresholdPercent: 99
evictionHard: {memory.available: "100Mi", nodefs.available: "1%", imagefs.available: "1%", nodefs.inodesFree: "1%"}
syncFrequency: 5s
fileCheckFrequency: 5s
nodeStatusUpdateFrequency: 5s
protectKernelDefaults: false
EOF
  cat >"$dir/kube-proxy.yaml" <<EOF
apiVersion: kubeproxy.config.k8s.io/v1alpha1
kind: KubeProxyConfiguration
mode: iptables
clusterCIDR: $pod_range
hostnameOverride: $node_name
bindAddress: $node_ip
healthzBindAddress: 127.0.0.1:10256
metricsBindAddress: 127.0.0.1:10249
oomScoreAdj: 0
clientConnection: {kubeconfig: $dir/proxy.kubeconfig}
conntrack: {maxPerCore: 0, min: 0, tcpEstablishedTimeout: 0s, tcpCloseWaitTimeout: 0s}
EOF
  # The kubelet leaves the kernel's settings alone when they already hold its values.
  printf '10\n' >"$dir/sys/panic"
  printf '1\n' >"$dir/sys/panic_on_oops"
  printf '1\n' >"$dir/sys/overcommit_memory"
}

# The namespaces: a network namespace with only loopback up, carrying the node's address, and a
# mount namespace with the private mounts containerd and the kubelet need.
make_anchor() {
  local dir=$1
  mkdir -p /run/containerd /run/netns /var/log/pods /var/log/containers
  setsid unshare --net --mount --propagation private --fork -- sleep infinity </dev/null >/dev/null 2>&1 &
  local launcher=$!
  local anchor=""
  for _ in $(seq 1 50); do
    anchor=$(pgrep -P "$launcher" -x sleep || true)
    [ -n "$anchor" ] && break
    sleep 0.05
  done
  [ -n "$anchor" ] || die "the namespace anchor did not start"
  echo "$anchor" >"$dir/anchor.pid"
  echo "$launcher" >>"$dir/pids"
  in_cluster "$dir" sh -ec "
    ip link set lo up
    ip addr add $node_ip/32 dev lo
    mount -t tmpfs tmpfs /run/containerd
    mount -t tmpfs tmpfs /run/netns
    mount --bind '$dir/log/pods' /var/log/pods
    mount --bind '$dir/log/containers' /var/log/containers
    mount --bind '$dir/sys/panic' /proc/sys/kernel/panic
    mount --bind '$dir/sys/panic_on_oops' /proc/sys/kernel/panic_on_oops
    mount --bind '$dir/sys/overcommit_memory' /proc/sys/vm/overcommit_memory
  "
}

# A TCP forward from the machine's loopback into the cluster's namespace: the listening socket is
# made in the machine's namespace, every outgoing one inside the cluster's.
start_forward() {
  local dir=$1 target=$2
  local port
  port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  setsid python3 - "$port" "$(cat "$dir/anchor.pid")" "$target" </dev/null >"$dir/forward.log" 2>&1 <<'EOF' &
import ctypes, os, socket, sys, threading
port, anchor, target = int(sys.argv[1]), sys.argv[2], sys.argv[3]
listener = socket.socket()
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
listener.bind(("127.0.0.1", port))
listener.listen(64)
fd = os.open("/proc/%s/ns/net" % anchor, os.O_RDONLY)
if ctypes.CDLL("libc.so.6", use_errno=True).setns(fd, 0x40000000) != 0:
    sys.exit("setns failed")
host, tport = target.rsplit(":", 1)
def pipe(a, b):
    try:
        while True:
            data = a.recv(65536)
            if not data:
                break
            b.sendall(data)
    except OSError:
        pass
    finally:
        try:
            b.shutdown(socket.SHUT_WR)
        except OSError:
            pass
while True:
    c, _ = listener.accept()
    try:
        s = socket.create_connection((host, int(tport)), timeout=10)
        s.settimeout(None)
    except OSError:
        c.close()
        continue
    threading.Thread(target=pipe, args=(c, s), daemon=True).start()
    threading.Thread(target=pipe, args=(s, c), daemon=True).start()
EOF
  echo $! >>"$dir/pids"
  echo "$port"
}

wait_for() {
  local what=$1 tries=$2
  shift 2
  for _ in $(seq 1 "$tries"); do
    if "$@" >/dev/null 2>&1; then return 0; fi
    sleep 0.2
  done
  echo "cluster: $what did not come up" >&2
  return 1
}

# The cluster's own cgroup, in every hierarchy: the folder's name and a hash of its whole path, so
# that the clusters of two checkouts (both .../build-test/node-cluster) never share one, and one's
# stop never ends the other's processes.
cgroup_name() { echo "zorn-cluster-$(basename "$1")-$(printf '%s' "$1" | sha256sum | cut -c1-8)"; }

cmd_start() {
  local dir=${1:?usage: cluster.sh start DIR [--bin BIN] [--owner PID|parent]}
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
  local b
  for b in etcd kube-apiserver kube-controller-manager kube-scheduler kube-proxy kubelet pause; do
    [ -x "$bin/$b" ] || die "no $b in $bin (make cluster)"
  done
  for b in containerd containerd-shim-runc-v2 runc; do
    command -v "$b" >/dev/null || die "$b is not installed (scripts/install-deps.sh)"
  done
  [ -x /usr/lib/cni/bridge ] && [ -x /usr/lib/cni/host-local ] && [ -x /usr/lib/cni/loopback ] ||
    die "the CNI plugins are not installed in /usr/lib/cni (containernetworking-plugins)"
  if [ -s "$dir/pids" ]; then cmd_stop "$dir"; fi
  rm -rf "$dir"
  mkdir -p "$dir"
  dir=$(cd "$dir" && pwd)
  : >"$dir/pids"
  local started=$SECONDS
  make_pki "$dir/pki"
  cp "$dir/pki/ca.crt" "$dir/ca.crt"
  # The release's kubectl beside the cluster's files, where the tests take it.
  local kubectl=kubectl
  if [ -x "$bin/kubectl" ]; then ln -sf "$bin/kubectl" "$dir/kubectl"; kubectl=$dir/kubectl; fi
  write_configs "$dir"
  make_anchor "$dir"
  check_isolated "$dir"
  if [ -n "$owner" ]; then
    setsid bash -c 'while kill -0 "$1" 2>/dev/null; do sleep 1; done; exec bash "$2" stop "$3"' \
      watchdog "$owner" "$here/cluster.sh" "$dir" </dev/null >/dev/null 2>&1 &
    echo $! >"$dir/watchdog.pid"
  fi

  local pki=$dir/pki server="https://$node_ip:6443"
  spawn "$dir" "$dir/etcd.log" "$bin/etcd" --name node --data-dir "$dir/etcd" \
    --listen-client-urls http://127.0.0.1:2379 --advertise-client-urls http://127.0.0.1:2379 \
    --listen-peer-urls http://127.0.0.1:2380 --initial-advertise-peer-urls http://127.0.0.1:2380 \
    --initial-cluster node=http://127.0.0.1:2380 --unsafe-no-fsync --log-level warn
  spawn "$dir" "$dir/containerd.log" containerd --config "$dir/containerd/config.toml"
  spawn "$dir" "$dir/kube-apiserver.log" "$bin/kube-apiserver" \
    --etcd-servers http://127.0.0.1:2379 \
    --bind-address 0.0.0.0 --advertise-address "$node_ip" --secure-port 6443 \
    --cert-dir "$dir/cert" --tls-cert-file "$pki/apiserver.crt" --tls-private-key-file "$pki/apiserver.key" \
    --client-ca-file "$pki/ca.crt" \
    --kubelet-client-certificate "$pki/apiserver-kubelet.crt" --kubelet-client-key "$pki/apiserver-kubelet.key" \
    --kubelet-certificate-authority "$pki/ca.crt" --kubelet-preferred-address-types InternalIP \
    --authorization-mode Node,RBAC --enable-admission-plugins NodeRestriction \
    --service-account-issuer https://kubernetes.default.svc \
    --service-account-key-file "$pki/sa.pub" --service-account-signing-key-file "$pki/sa.key" \
    --service-cluster-ip-range "$service_range" \
    --profiling=false --v 1

  write_kubeconfig "$dir/inside.kubeconfig" "$pki" admin "$server"
  echo "$server" >"$dir/inside.server"
  write_kubeconfig "$dir/node.kubeconfig" "$pki" node "$server"
  write_kubeconfig "$dir/controller-manager.kubeconfig" "$pki" controller-manager "$server"
  write_kubeconfig "$dir/scheduler.kubeconfig" "$pki" scheduler "$server"
  write_kubeconfig "$dir/proxy.kubeconfig" "$pki" proxy "$server"
  wait_for "kube-apiserver" 300 in_cluster "$dir" curl -sf --cacert "$pki/ca.crt" --cert "$pki/admin.crt" \
    --key "$pki/admin.key" "$server/readyz" || { tail -n 20 "$dir/kube-apiserver.log" >&2; cmd_stop "$dir"; exit 1; }

  # No node IP ranges and no cloud; the cloud's node controller is gone from the newer releases,
  # which refuse its name.
  local off=-node-ipam-controller
  if "$bin/kube-controller-manager" --help 2>&1 | grep -q 'cloud-node-lifecycle-controller,'; then
    off+=,-cloud-node-lifecycle-controller
  fi
  spawn "$dir" "$dir/kube-controller-manager.log" "$bin/kube-controller-manager" \
    --kubeconfig "$dir/controller-manager.kubeconfig" --authentication-kubeconfig "$dir/controller-manager.kubeconfig" \
    --authorization-kubeconfig "$dir/controller-manager.kubeconfig" \
    --use-service-account-credentials --service-account-private-key-file "$pki/sa.key" \
    --root-ca-file "$pki/ca.crt" --leader-elect=false --bind-address 127.0.0.1 --profiling=false \
    --controllers "*,$off"
  spawn "$dir" "$dir/kube-scheduler.log" "$bin/kube-scheduler" \
    --kubeconfig "$dir/scheduler.kubeconfig" --authentication-kubeconfig "$dir/scheduler.kubeconfig" \
    --authorization-kubeconfig "$dir/scheduler.kubeconfig" --leader-elect=false --bind-address 127.0.0.1 \
    --profiling=false
  wait_for "containerd" 100 test -S "$dir/containerd/containerd.sock" || { cmd_stop "$dir"; exit 1; }
  local archive=$dir/pause.tar
  pause_archive "$bin" "$archive"
  in_cluster "$dir" ctr --address "$dir/containerd/containerd.sock" -n k8s.io images import "$archive" >/dev/null
  # The cluster's own cgroup in every hierarchy (cgroup v1, no systemd): the kubelet makes the
  # Pods' cgroups below it, and stop removes it whole.
  local h cgroup_root
  cgroup_root=$(cgroup_name "$dir")
  for h in /sys/fs/cgroup/*/; do
    [ -f "$h/cgroup.procs" ] || continue
    mkdir -p "$h$cgroup_root"
    if [ -f "$h/cpuset.cpus" ]; then
      cat "$h/cpuset.cpus" >"$h$cgroup_root/cpuset.cpus"
      cat "$h/cpuset.mems" >"$h$cgroup_root/cpuset.mems"
    fi
  done
  spawn "$dir" "$dir/kubelet.log" "$bin/kubelet" --config "$dir/kubelet/config.yaml" \
    --kubeconfig "$dir/node.kubeconfig" --hostname-override "$node_name" --node-ip "$node_ip" \
    --root-dir "$dir/kubelet/root" --cert-dir "$dir/kubelet/pki" --v 1
  spawn "$dir" "$dir/kube-proxy.log" "$bin/kube-proxy" --config "$dir/kube-proxy.yaml"

  local port
  port=$(start_forward "$dir" "$node_ip:6443")
  write_kubeconfig "$dir/admin.kubeconfig" "$pki" admin "https://127.0.0.1:$port"
  echo "https://127.0.0.1:$port" >"$dir/server"
  wait_for "the node" 300 sh -c "'$kubectl' --kubeconfig '$dir/admin.kubeconfig' get node '$node_name' \
    -o jsonpath='{.status.conditions[?(@.type==\"Ready\")].status}' | grep -qx True" ||
    { tail -n 20 "$dir/kubelet.log" >&2; cmd_stop "$dir"; exit 1; }
  # Pods can be made once the default ServiceAccount and the root CA ConfigMap exist.
  wait_for "the default ServiceAccount" 300 "$kubectl" --kubeconfig "$dir/admin.kubeconfig" -n default \
    get serviceaccount default || { cmd_stop "$dir"; exit 1; }
  check_isolated "$dir"
  echo "cluster: ready in $((SECONDS - started)) s" >&2
  cat "$dir/server"
}

cmd_stop() {
  local dir=${1:?usage: cluster.sh stop DIR}
  [ -d "$dir" ] || return 0
  dir=$(cd "$dir" && pwd)
  local p pids=()
  if [ -f "$dir/watchdog.pid" ]; then
    p=$(cat "$dir/watchdog.pid")
    if [ "$p" != "$$" ] && [ "$p" != "$PPID" ]; then kill "$p" 2>/dev/null || true; fi
    rm -f "$dir/watchdog.pid"
  fi
  # The containers first: their shims live outside containerd.
  if [ -f "$dir/anchor.pid" ] && kill -0 "$(cat "$dir/anchor.pid")" 2>/dev/null; then
    local anchor
    anchor=$(cat "$dir/anchor.pid")
    pkill -TERM -f "containerd-shim-runc-v2 .*-address $dir/containerd/containerd.sock" 2>/dev/null || true
    for p in $(pgrep -f "containerd-shim-runc-v2 .*-address $dir/containerd/containerd.sock" || true); do
      kill -9 "$p" 2>/dev/null || true
    done
  fi
  if [ -f "$dir/pids" ]; then
    mapfile -t pids <"$dir/pids"
    for ((i = ${#pids[@]} - 1; i >= 0; i--)); do pkill -TERM -s "${pids[i]}" 2>/dev/null || kill "${pids[i]}" 2>/dev/null || true; done
    for _ in $(seq 1 100); do
      local alive=0
      for p in "${pids[@]}"; do pgrep -s "$p" >/dev/null 2>&1 && alive=1; done
      [ $alive -eq 0 ] && break
      sleep 0.1
    done
    for p in "${pids[@]}"; do pkill -KILL -s "$p" 2>/dev/null || true; done
    rm -f "$dir/pids"
  fi
  # Every process in the cluster's cgroups, then the cgroups themselves.
  local cg
  for cg in /sys/fs/cgroup/*/"$(cgroup_name "$dir")"; do
    [ -d "$cg" ] || continue
    find "$cg" -depth -type d | while read -r d; do
      while read -r p; do kill -9 "$p" 2>/dev/null || true; done <"$d/cgroup.procs" 2>/dev/null || true
      rmdir "$d" 2>/dev/null || true
    done
  done
  rm -f "$dir/anchor.pid"
  # Mounts the kubelet and containerd made under DIR (they live in the anchor's namespace, gone
  # with it; any that leaked into the machine's are undone here).
  { grep -F " $dir/" /proc/self/mounts || true; } | awk '{print $2}' | sort -r | while read -r m; do
    umount -l "$m" 2>/dev/null || true
  done
  rm -rf "$dir/containerd" "$dir/kubelet/root" 2>/dev/null || true
}

cmd_import() {
  local dir=${1:?usage: cluster.sh import DIR ARCHIVE NAME} archive=${2:?usage: cluster.sh import DIR ARCHIVE NAME}
  local name=${3:?usage: cluster.sh import DIR ARCHIVE NAME}
  in_cluster "$dir" ctr --address "$dir/containerd/containerd.sock" -n k8s.io images import --all-platforms \
    --base-name "$name" "$archive"
}

cmd_exec() {
  local dir=${1:?usage: cluster.sh exec DIR CMD...}
  shift
  in_cluster "$dir" "$@"
}

case ${1:-} in
  start) shift; cmd_start "$@" ;;
  stop) shift; cmd_stop "$@" ;;
  exec) shift; cmd_exec "$@" ;;
  import) shift; cmd_import "$@" ;;
  *) die "usage: cluster.sh start DIR [--bin BIN] [--owner PID|parent] | stop DIR | exec DIR CMD... | import DIR ARCHIVE NAME" ;;
esac
