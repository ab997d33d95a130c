#!/usr/bin/env bash
# The node doing its job on this machine alone: a registry and its model hub on loopback
# (tools/registry-sim/demo.js) under their real names, trusted through a certificate authority
# made here and now, and `quillon-dudo run` with a fresh data folder against them. The registry
# assigns the two demo models, sends plain and sealed tasks once the node is ready, and prints
# every task with its answer; then the node's status and two calls to its local API. Without
# --keep the node is then stopped with SIGTERM and the demo folder (its certificate authority's
# keys, the node's data, trace and logs) is removed, or, after a failure, kept without the keys;
# with --keep, the node and the registry keep running and the script says how to look at them,
# how to stop them and how to remove the folder.
#
#   scripts/demo.sh BUILD_DIR [--work DIR] [--models DIR] [--keep]
#
# BUILD_DIR holds bin/quillon-dudo; the demo models are trained into BUILD_DIR/demo-models by
# scripts/demo_models.py (once: a later run reuses them), or taken as they are from --models DIR
# (DIR/topics and DIR/chat/chat.gguf). A folder given with --work is the caller's and stays. The
# registry simulator's output is shown as it comes and kept in the demo folder's registry.log:
# nothing of this script's outlives it on its standard output. Needs root: the names are mapped to
# 127.0.0.1 in a private mount namespace (unshare -m) whose /etc/hosts is a bind mount. Exits 77
# when that cannot be done here, 0 when every task, the status and both local API calls
# succeeded, 1 otherwise.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
say() { printf 'demo: %s\n' "$*"; }

[ $# -ge 1 ] || {
    echo "usage: scripts/demo.sh BUILD_DIR [--work DIR] [--models DIR] [--keep]" >&2
    exit 2
}
build=$(cd "$1" && pwd)
shift
work=""
models=""
keep=""
while [ $# -gt 0 ]; do
    case "$1" in
        --work) work=$2; shift 2 ;;
        --models) models=$(cd "$2" && pwd); shift 2 ;;
        --keep) keep=1; shift ;;
        *) echo "demo: unknown option $1" >&2; exit 2 ;;
    esac
done

if [ -z "${QUIL_DEMO_IN_NAMESPACE:-}" ]; then
    if [ "$(id -u)" -ne 0 ] || ! command -v unshare >/dev/null; then
        say "needs root and unshare: registry.quillon.ai and huggingface.co are mapped to" \
            "127.0.0.1 in a private mount namespace"
        exit 77
    fi
    # The models come before the namespace: their training needs nothing of it.
    if [ -z "$models" ]; then
        models=$build/demo-models
        if ! QUIL_DEPS_DIR=${QUIL_DEPS_DIR:-$root/.deps} \
            /usr/bin/python3 "$root/scripts/demo_models.py" "$models"; then
            say "failed at making the demo models (scripts/demo_models.py $models)"
            exit 1
        fi
    fi
    args=("$build" --models "$models")
    [ -z "$work" ] || args+=(--work "$work")
    [ -z "$keep" ] || args+=(--keep)
    exec env QUIL_DEMO_IN_NAMESPACE=1 unshare --mount --propagation private \
        "${BASH_SOURCE[0]}" "${args[@]}"
fi

# ---- inside the private mount namespace ------------------------------------------------------
# A folder this script makes is its own to remove at the end.
own_work=""
if [ -z "$work" ]; then
    work=$(mktemp -d "${TMPDIR:-/tmp}/quillon-demo.XXXXXX")
    own_work=1
else
    mkdir -p "$work"
    work=$(cd "$work" && pwd)
fi
data=$work/data
tls=$work/tls
mkdir -p "$data" "$tls/no-cert-dir"

# A root, an issuing authority and one server certificate for both names, on P-256 keys. The
# server sends its certificate and the issuing authority's; the node trusts the root (its whole
# trust store) and pins the issuing authority's key. The pin mode stays "enforce".
(
    cd "$tls"
    key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1" 2>/dev/null; }
    key root.key
    key issuer.key
    key server.key
    openssl req -x509 -new -key root.key -days 2 -subj "/O=Quillon Dudo demo/CN=Quillon Demo Root" \
        -addext "basicConstraints=critical,CA:TRUE" \
        -addext "keyUsage=critical,keyCertSign,cRLSign" \
        -out root.pem
    printf '%s\n' "basicConstraints=critical,CA:TRUE,pathlen:0" \
        "keyUsage=critical,keyCertSign,cRLSign" \
        "subjectKeyIdentifier=hash" "authorityKeyIdentifier=keyid:always" > issuer.ext
    openssl req -new -key issuer.key -subj "/O=Quillon Dudo demo/CN=Quillon Demo Issuing CA" \
        -out issuer.csr
    openssl x509 -req -in issuer.csr -CA root.pem -CAkey root.key -CAcreateserial -days 2 \
        -extfile issuer.ext -out issuer.pem 2>/dev/null
    printf '%s\n' "basicConstraints=critical,CA:FALSE" "keyUsage=critical,digitalSignature" \
        "extendedKeyUsage=serverAuth" "subjectAltName=DNS:registry.quillon.ai,DNS:huggingface.co" \
        "subjectKeyIdentifier=hash" "authorityKeyIdentifier=keyid:always" > server.ext
    openssl req -new -key server.key -subj "/O=Quillon Dudo demo/CN=registry.quillon.ai" \
        -out server.csr
    openssl x509 -req -in server.csr -CA issuer.pem -CAkey issuer.key -CAcreateserial -days 2 \
        -extfile server.ext -out server.pem 2>/dev/null
    cat server.pem issuer.pem > chain.pem
)
pin="sha256/$(openssl x509 -in "$tls/issuer.pem" -pubkey -noout | openssl pkey -pubin -outform DER |
    openssl dgst -sha256 -binary | base64)"

printf '%s\n' "127.0.0.1 localhost" "::1 localhost" "127.0.0.1 registry.quillon.ai" \
    "127.0.0.1 huggingface.co" > "$work/hosts"
chmod 0644 "$work/hosts"
mount --bind "$work/hosts" /etc/hosts

# Loopback traffic must not be handed to a proxy configured on the machine, and settings or
# folders of another run must not leak into this one.
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY
for name in $(compgen -e); do
    case "$name" in QUIL_* | QL_*) unset "$name" ;; esac
done

operator_key="demo-$(openssl rand -hex 12)"
# The local API on a port nobody uses, with a bearer token that only root can read.
api_port=$(/usr/bin/python3 -c \
    'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
token_file=$work/local-api-token
(umask 077 && openssl rand -hex 16 > "$token_file")

# With --keep both outlive this script: a session of their own keeps the terminal's signals off.
# Neither holds this script's standard output, which may be a pipe whose reader waits for its
# end: the node writes to node.log, the simulator to registry.log, whose lines are shown here as
# they come.
detach=()
[ -z "$keep" ] || detach=(setsid)
rm -f "$work/ports" "$work/done"
registry_log=$work/registry.log
: > "$registry_log"
exec 3< "$registry_log"
pending=""
# Prints the simulator's lines that came since the last call; a line still being written waits.
show_registry() {
    local line
    while IFS= read -r -u 3 line; do
        printf '%s\n' "$pending$line"
        pending=""
    done
    pending+=$line
}
"${detach[@]}" node "$root/tools/registry-sim/demo.js" \
    --cert "$tls/chain.pem" --key "$tls/server.key" --onnx "$models/topics" --gguf "$models/chat/chat.gguf" \
    --operator-key "$operator_key" --ports "$work/ports" --done "$work/done" \
    --program "$build/bin/quillon-dudo" --data "$data" --local-api "$api_port" \
    --token-file "$token_file" < /dev/null > "$registry_log" 2>&1 3<&- &
driver=$!
for _ in $(seq 200); do
    [ -f "$work/ports" ] || ! kill -0 "$driver" 2>/dev/null && break
    sleep 0.1
done
show_registry
if [ ! -f "$work/ports" ]; then
    say "the registry did not start (its output: $registry_log)"
    kill "$driver" 2>/dev/null || true
    exit 1
fi
registry_port=$(sed -n 's/^registry=//p' "$work/ports")

node_env=(
    QUIL_DATA_DIR="$data"
    QUIL_LOG_DIR="$data/logs"
    QUIL_RUNTIME_DIR="$build/lib/quillon-dudo/runtime/x86_64"
    QUIL_OPERATOR_KEY="$operator_key"
    QUIL_REGISTRY_URL="https://registry.quillon.ai:$registry_port"
    QUIL_TLS_PIN_MODE=enforce
    QUIL_EXTRA_SPKI_PINS="$pin"
    SSL_CERT_FILE="$tls/root.pem"
    SSL_CERT_DIR="$tls/no-cert-dir"
    QUIL_LOCAL_API=on
    QUIL_LOCAL_API_PORT="$api_port"
    QUIL_LOCAL_API_TOKEN_FILE="$token_file"
)
say "starting: ${node_env[*]/QUIL_OPERATOR_KEY=*/QUIL_OPERATOR_KEY=…} $build/bin/quillon-dudo run"
"${detach[@]}" env "${node_env[@]}" "$build/bin/quillon-dudo" run < /dev/null > "$work/node.log" 2>&1 3<&- &
node_pid=$!

# Stops the node with SIGTERM and waits for it (30 s, then SIGKILL); sets node_rc.
stop_node() {
    node_rc=0
    if kill -0 "$node_pid" 2>/dev/null; then
        say "stopping the node (SIGTERM)"
        kill -TERM "$node_pid" 2>/dev/null || true
        for _ in $(seq 300); do
            kill -0 "$node_pid" 2>/dev/null || break
            sleep 0.1
        done
        if kill -0 "$node_pid" 2>/dev/null; then
            say "the node did not stop within 30 s of SIGTERM; killing it"
            kill -KILL "$node_pid" 2>/dev/null || true
        fi
    fi
    wait "$node_pid" || node_rc=$?
    say "the node stopped (exit status $node_rc)"
}
stop_driver() {
    kill -TERM "$driver" 2>/dev/null || true
    wait "$driver" 2>/dev/null || true
    show_registry
}
where() {
    say "trace: $data/public/trace.log"
    say "logs: $data/logs; the program's own output: $work/node.log; the registry's: $registry_log"
    say "data folder: $data"
}
# After a failure the folder stays for its trace and logs, without the keys of its certificate
# authority and the node's token, which nobody needs any more.
keep_without_keys() {
    rm -f "$tls"/*.key "$token_file"
    where
    [ -z "$own_work" ] || say "remove the demo folder when done: rm -rf $work"
}
interrupted() {
    trap - INT TERM
    stop_node
    stop_driver
    keep_without_keys
    exit 130
}
trap interrupted INT TERM

# The driver writes the outcome of its steps once they are over; a node or a driver that ends
# first ends the demonstration too.
while [ ! -f "$work/done" ] && kill -0 "$driver" 2>/dev/null && kill -0 "$node_pid" 2>/dev/null; do
    show_registry
    sleep 0.2
done
show_registry
outcome=$(cat "$work/done" 2>/dev/null || true)
if [ -z "$outcome" ]; then
    if ! kill -0 "$node_pid" 2>/dev/null; then
        outcome="failed: the node ended by itself"
    else
        outcome="failed: the registry simulator ended"
    fi
fi

if [ -n "$keep" ] && kill -0 "$node_pid" 2>/dev/null && kill -0 "$driver" 2>/dev/null; then
    trap - INT TERM
    [ "$outcome" = ok ] || say "$outcome; the node's trace and logs are named below"
    # The app, run by the person at the desktop, reads the public folder; the work folder itself
    # stays closed to listing (its keys and the token keep their own modes).
    chmod 0711 "$work"
    say "the node and the registry simulator keep running (--keep):"
    say "  status:     QUIL_DATA_DIR=$data $build/bin/quillon-dudo status"
    say "  local API:  http://127.0.0.1:$api_port (bearer token in $token_file)"
    if [ -x "$build/bin/quillon-dudo-app" ]; then
        say "  tray app:   QUIL_DATA_DIR=$data $build/bin/quillon-dudo-app"
        say "              (it shows the node through its public folder, $data/public; its Start"
        say "              and Stop act on the installed service, not on this node)"
    else
        say "  tray app:   not built here (it needs GTK 3, WebKitGTK 4.1 and the Ayatana indicator)"
    fi
    where
    say "  stop both:  kill -TERM $node_pid $driver"
    [ -z "$own_work" ] ||
        say "  then remove the demo folder (its keys, the node's data, trace and logs): rm -rf $work"
    if [ "$outcome" = ok ]; then exit 0; fi
    exit 1
fi

stop_node
stop_driver
trap - INT TERM
if [ "$outcome" != ok ] || [ "$node_rc" -ne 0 ]; then
    [ "$outcome" = ok ] && outcome="failed: the node's stop (exit status $node_rc)"
    keep_without_keys
    say "$outcome; the node's trace and logs are named above"
    exit 1
fi
if [ -n "$own_work" ]; then
    rm -rf "$work"
    say "removed the demo folder $work (with --keep it stays, to look at the trace, logs and data)"
else
    where
fi
