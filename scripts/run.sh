#!/usr/bin/env bash
# Installs what is missing, builds the program and starts it. Arguments go to the program.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
"$root/scripts/setup.sh"
build="$root/build"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUIL_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target quillon-dudo
if [ $# -eq 0 ]; then set -- --help; fi
exec "$build/bin/quillon-dudo" "$@"
