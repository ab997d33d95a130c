#!/usr/bin/env bash
# Times tokenizer_bench (a release build) and the reference library on the same 1 MB text,
# alternating, in one session: timings on these machines drift, so only runs side by side compare.
#
#   tools/tokenizer-reference/bench.sh [BUILD_FOLDER]   (default build-rel, configured Release)
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root="$here/../.."
build=${1:-$root/build-rel}
[ -x "$build/bin/tokenizer_bench" ] || { echo "build $build/bin/tokenizer_bench first" >&2; exit 1; }
for round in 1 2; do
    echo "== round $round"
    (cd "$here" && node bench.mjs 10)
    "$build/bin/tokenizer_bench" --benchmark_min_time=3
done
