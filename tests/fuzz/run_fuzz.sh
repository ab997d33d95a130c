#!/usr/bin/env bash
# Builds one fuzz target with Debian's clang and libFuzzer (AddressSanitizer and
# UndefinedBehaviorSanitizer on every library it uses) and runs it on one core for a bounded time.
# Not part of the test suite: the suite replays each target's committed seeds once instead.
#
#   tests/fuzz/run_fuzz.sh TARGET [SECONDS] [LIBFUZZER OPTION...]    (default 60 seconds)
#   tests/fuzz/run_fuzz.sh                                            (lists the targets)
#
# The build goes to build-fuzz/ in the checkout. The corpus grows in build-fuzz/corpus/TARGET and
# starts from the target's committed seeds, which are only read. A crash leaves its input as
# build-fuzz/crash-* (or leak-*, timeout-*, oom-*) and makes the script fail; put that input
# among the seeds once the fault is fixed. Options after SECONDS go to libFuzzer as they are,
# for example -max_len=65536 or -runs=1000000.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
out="$root/build-fuzz"

CC=clang CXX=clang++ cmake -S "$root" -B "$out" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DQUIL_SANITIZE=ON -DQUIL_LIBFUZZER=ON >/dev/null

if [[ $# -lt 1 ]]; then
    echo "usage: $0 TARGET [SECONDS] [LIBFUZZER OPTION...]" >&2
    echo "targets:" >&2
    for f in "$out"/fuzz/*.seeds; do basename "$f" .seeds; done | sort | sed 's/^/  /' >&2
    exit 2
fi
target=$1
seconds=${2:-60}
shift $(($# < 2 ? $# : 2))
if [[ ! -f "$out/fuzz/$target.seeds" ]]; then
    echo "no fuzz target $target (run without arguments for the list)" >&2
    exit 2
fi
seeds=$(cat "$out/fuzz/$target.seeds")

cmake --build "$out" --target "$target" -j "${QUIL_FUZZ_BUILD_JOBS:-4}"
mkdir -p "$out/corpus/$target"
cd "$out"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
exec "$out/fuzz/$target" -max_total_time="$seconds" -max_len=4096 -timeout=10 \
    -artifact_prefix="$out/" -print_final_stats=1 "$@" "$out/corpus/$target" "$seeds"
