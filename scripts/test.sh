#!/usr/bin/env bash
# Installs what is missing, builds the project with AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs the whole test suite.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
"$root/scripts/setup.sh"
# Includes and library links point down the layers; this takes a second, the build far longer.
python3 "$root/scripts/check_layers.py" "$root"
build="$root/build-asan"
jobs=$(nproc)
# Line tables are all a sanitizer report needs; full debug info costs a third of the build. Each
# library and test program is compiled in a few large units, which parse the heavy headers
# (Asio, Beast, GoogleTest) once where each file parsed them again.
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUIL_SANITIZE=ON \
    -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DCMAKE_C_FLAGS_DEBUG=-g1 -DCMAKE_UNITY_BUILD=ON >/dev/null
# The Release build of the Debian packages that the system tests install needs nothing of the
# sanitized build, so it runs beside it (with half the jobs, which bounds the memory of both) and
# the system tests can start with the others; system_packages then finds them up to date. Only a
# run of the whole suite needs them.
packages=""
if [ $# -eq 0 ]; then
    mkdir -p "$build"
    QUIL_PACKAGE_JOBS=$(((jobs + 1) / 2)) "$root/scripts/package.sh" --for-tests "$build/system" \
        >"$build/system-packages.log" 2>&1 &
    packages=$!
    trap 'kill "$packages" 2>/dev/null || true' EXIT
fi
cmake --build "$build" -j "$jobs"
if [ -n "$packages" ] && ! wait "$packages"; then
    echo "test: building the packages beside the test build failed; system_packages tells why" >&2
fi
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# Twice as many tests as processors: many of them spend their time waiting on a child, a peer or
# a timer rather than computing.
ctest --test-dir "$build" --output-on-failure -j "$((jobs * 2))" --timeout 600 "$@"
