#!/usr/bin/env bash
# Installs what is missing, builds the program and starts it. Without arguments the node is shown
# doing its job against a registry on this machine (scripts/demo.sh); with a command, the program
# runs it. Its own options are checked before any work: see usage below.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

usage() {
    cat <<'EOF'
Usage: sudo scripts/run.sh [--keep]
       scripts/run.sh COMMAND [ARGS]...

Without a command: installs what is missing (scripts/setup.sh --demo), builds quillon-dudo and
shows the node serving tasks from a registry on this machine (scripts/demo.sh, as root). The
demo folder under /tmp is removed at the end.

Options:
  --keep      leave the node and the registry simulator running afterwards, with the demo folder,
              and build the tray app to look at them; the last lines say how to stop them and
              remove the folder
  -h, --help  print this help

With a COMMAND (a first argument that is not an option): installs what building needs, builds,
and runs `quillon-dudo COMMAND ARGS...` (`scripts/run.sh help` lists the commands).
EOF
}

demo=()
if [ $# -eq 0 ] || [ "${1:0:1}" = - ]; then
    demo=(demo)
    for arg in "$@"; do
        case "$arg" in
            --keep) [ ${#demo[@]} -gt 1 ] || demo+=(--keep) ;;
            -h | --help) usage; exit 0 ;;
            *)
                printf "run.sh: unknown option '%s'\n\n" "$arg" >&2
                usage >&2
                exit 2
                ;;
        esac
    done
    if [ "$(id -u)" -ne 0 ]; then
        echo "run.sh: the demonstration needs root (it maps the registry's names to this machine" \
            "in a private mount namespace): sudo scripts/run.sh $*" >&2
        exit 77
    fi
fi
if [ ${#demo[@]} -gt 0 ]; then "$root/scripts/setup.sh" --demo; else "$root/scripts/setup.sh" --build; fi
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
