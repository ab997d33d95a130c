#!/usr/bin/env bash
# The node doing its job on this machine alone: a registry and its model hub on loopback
# (tools/registry-sim/demo.js) under their real names, trusted through a certificate authority
# made here and now, and `quillon-dudo run` with a fresh data folder against them. The registry
# assigns the generated ONNX and GGUF test models, sends plain and sealed tasks once the node is
# ready, and prints every task with its answer; then the node is stopped with SIGTERM.
#
#   scripts/demo.sh BUILD_DIR [--work DIR]
#
# BUILD_DIR holds bin/quillon-dudo and test-models/ (onnx/ and gguf/, written by the test model
# generators when missing). Needs root: the names are mapped to 127.0.0.1 in a private mount
# namespace (unshare -m) whose /etc/hosts is a bind mount. Exits 77 when that cannot be done here.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
say() { printf 'demo: %s\n' "$*"; }

[ $# -ge 1 ] || { echo "usage: scripts/demo.sh BUILD_DIR [--work DIR]" >&2; exit 2; }
build=$(cd "$1" && pwd)
shift
work=""
while [ $# -gt 0 ]; do
    case "$1" in
        --work) work=$2; shift 2 ;;
        *) echo "demo: unknown option $1" >&2; exit 2 ;;
    esac
done

if [ -z "${QUIL_DEMO_IN_NAMESPACE:-}" ]; then
    if [ "$(id -u)" -ne 0 ] || ! command -v unshare >/dev/null; then
        say "needs root and unshare: registry.quillon.ai and huggingface.co are mapped to" \
            "127.0.0.1 in a private mount namespace"
        exit 77
    fi
    # The models come before the namespace: the generators need nothing of it.
    models=$build/test-models
    if [ ! -f "$models/onnx/seqcls/onnx/model.onnx" ]; then
        say "writing the ONNX test models into $models/onnx"
        /usr/bin/python3 "$root/tests/engine/onnx/make_bundles.py" "$models/onnx" >/dev/null
    fi
    if [ ! -f "$models/gguf/chat.gguf" ]; then
        say "writing the GGUF test models into $models/gguf"
        QUIL_DEPS_DIR=${QUIL_DEPS_DIR:-$root/.deps} \
            /usr/bin/python3 "$root/tests/engine/llama/make_gguf.py" "$models/gguf" >/dev/null
    fi
    args=("$build")
    [ -z "$work" ] || args+=(--work "$work")
    exec env QUIL_DEMO_IN_NAMESPACE=1 unshare --mount --propagation private \
        "${BASH_SOURCE[0]}" "${args[@]}"
fi

# ---- inside the private mount namespace ------------------------------------------------------
if [ -z "$work" ]; then
    work=$(mktemp -d "${TMPDIR:-/tmp}/quillon-demo.XXXXXX")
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
rm -f "$work/ports"
node "$root/tools/registry-sim/demo.js" --cert "$tls/chain.pem" --key "$tls/server.key" \
    --onnx "$build/test-models/onnx/seqcls" --gguf "$build/test-models/gguf/chat.gguf" \
    --operator-key "$operator_key" --ports "$work/ports" &
driver=$!
for _ in $(seq 200); do
    [ -f "$work/ports" ] || ! kill -0 "$driver" 2>/dev/null && break
    sleep 0.1
done
if [ ! -f "$work/ports" ]; then
    say "the registry did not start"
    kill "$driver" 2>/dev/null || true
    exit 1
fi
registry_port=$(sed -n 's/^registry=//p' "$work/ports")

node_env=(
    QUIL_DATA_DIR="$data"
    QUIL_OPERATOR_KEY="$operator_key"
    QUIL_REGISTRY_URL="https://registry.quillon.ai:$registry_port"
    QUIL_TLS_PIN_MODE=enforce
    QUIL_EXTRA_SPKI_PINS="$pin"
    SSL_CERT_FILE="$tls/root.pem"
    SSL_CERT_DIR="$tls/no-cert-dir"
)
say "starting: ${node_env[*]/QUIL_OPERATOR_KEY=*/QUIL_OPERATOR_KEY=…} $build/bin/quillon-dudo run"
env "${node_env[@]}" "$build/bin/quillon-dudo" run > "$work/node.log" 2>&1 &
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
where() {
    say "trace: $data/public/trace.log"
    say "logs: $data/logs; the program's own output: $work/node.log"
    say "data folder: $data"
}
interrupted() {
    trap - INT TERM
    kill "$driver" 2>/dev/null || true
    stop_node
    where
    exit 130
}
trap interrupted INT TERM

# The driver ends the demonstration; a node that ends first ends it too.
while kill -0 "$driver" 2>/dev/null && kill -0 "$node_pid" 2>/dev/null; do
    sleep 0.2
done
if ! kill -0 "$node_pid" 2>/dev/null && kill -0 "$driver" 2>/dev/null; then
    say "the node ended by itself"
    kill "$driver" 2>/dev/null || true
fi
driver_rc=0
wait "$driver" || driver_rc=$?
trap - INT TERM
stop_node
where
[ "$driver_rc" -eq 0 ] && [ "$node_rc" -eq 0 ]
