#!/usr/bin/env bash
# Times tokenizer_bench (a release build) and the reference library on the same texts, in
# turns, in one session, and prints our time over the reference's for each round: timings on
# these machines drift, so only runs side by side compare. The 250,000-piece Unigram file is
# made on first use (about a minute) and kept in the build folder, out of the repository.
# The reference runs on one thread (TOKENIZERS_PARALLELISM=false), as ours does.
#
#   tools/tokenizer-reference/bench.sh [BUILD_FOLDER] [ROUNDS]  (default build-rel, 3 rounds)
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root="$here/../.."
build=$(cd "${1:-$root/build-rel}" && pwd)
rounds=${2:-3}
[ -x "$build/bin/tokenizer_bench" ] || { echo "build $build/bin/tokenizer_bench first" >&2; exit 1; }
export QUIL_LARGE_UNIGRAM="$build/xlmr-style-unigram.json"
[ -s "$QUIL_LARGE_UNIGRAM" ] || node --max-old-space-size=4096 "$here/make-large-unigram.mjs" "$QUIL_LARGE_UNIGRAM"
export TOKENIZERS_PARALLELISM=false
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for round in $(seq "$rounds"); do
    echo "== round $round (ours / reference; below 1 is faster)"
    (cd "$here" && node bench.mjs 10 --json) > "$work/reference.json"
    "$build/bin/tokenizer_bench" --benchmark_min_time=2 --benchmark_format=json > "$work/ours.json"
    node "$here/bench.mjs" compare "$work/reference.json" "$work/ours.json"
done
