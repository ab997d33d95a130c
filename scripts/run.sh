#!/usr/bin/env bash
# Installs what is missing, builds the program and starts it. Arguments go to the program; without
# any, the node is shown doing its job against a registry on this machine (scripts/demo.sh).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
"$root/scripts/setup.sh"
build="$root/build"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUIL_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target quillon-dudo
if [ $# -eq 0 ]; then exec "$root/scripts/demo.sh" "$build"; fi
exec "$build/bin/quillon-dudo" "$@"
