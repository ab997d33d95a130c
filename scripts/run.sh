#!/usr/bin/env bash
# Installs what is missing, builds the program and starts it. Arguments go to the program; without
# any, the node is shown doing its job against a registry on this machine (scripts/demo.sh).
#
#   scripts/run.sh            the demonstration; the node is stopped at its end
#   scripts/run.sh --keep     the same, but the node and the registry keep running afterwards, and
#                             the tray app is built to look at them
#   scripts/run.sh ARGS...    quillon-dudo ARGS...
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
demo=()
if [ $# -eq 0 ]; then
    demo=(demo)
elif [ $# -eq 1 ] && [ "$1" = --keep ]; then
    demo=(demo --keep)
fi
if [ ${#demo[@]} -gt 0 ]; then "$root/scripts/setup.sh" --demo; else "$root/scripts/setup.sh"; fi
build="$root/build"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUIL_BUILD_TESTS=OFF >/dev/null
targets=(quillon-dudo)
# The tray app exists where its toolkit is installed.
if [ "${demo[1]:-}" = --keep ] &&
    cmake --build "$build" --target help | grep -q '^quillon-dudo-app:'; then
    targets+=(quillon-dudo-app)
fi
cmake --build "$build" -j "$(nproc)" --target "${targets[@]}"
if [ ${#demo[@]} -gt 0 ]; then exec "$root/scripts/demo.sh" "$build" "${demo[@]:1}"; fi
exec "$build/bin/quillon-dudo" "$@"
