#!/usr/bin/env bash
# Builds the JSON reader's fuzz target with Debian's clang (libFuzzer, AddressSanitizer,
# UndefinedBehaviorSanitizer) and runs it for a bounded time. Not part of the default test run.
#
#   tests/records/fuzz/run_fuzz.sh [SECONDS]     (default 60)
#
# The build goes to build-fuzz/ in the checkout; the corpus grows in build-fuzz/corpus and
# starts from a few seed documents. A crash leaves its input as build-fuzz/crash-* and makes
# the script fail.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../../.." && pwd)
seconds=${1:-60}
out="$root/build-fuzz"
mkdir -p "$out/corpus"

sources=("$root"/src/records/json/*.cpp "$root"/src/records/status_parts.cpp
         "$root"/src/records/accelerator.cpp "$root"/src/base/error.cpp "$root"/src/base/text.cpp
         "$root"/src/platform/linux/locked_memory.cpp)
clang++ -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
    -I"$root/src" "$root/tests/records/fuzz/json_reader_fuzz.cpp" "${sources[@]}" -lfmt \
    -o "$out/json_reader_fuzz"

seed() { printf '%s' "$2" > "$out/corpus/seed-$1"; }
seed object '{"code":"x","detail":{"b":[1,{"c":2.5}]},"unfit":[{"modelId":"m"}]}'
seed models '[{"modelId":"m","modelVersion":"1","taskType":"t","status":"s","contextTokens":7}]'
seed probe '[{"ok":true,"variant":"cuda","accelerator":{"device":1,"ep":"cuda"},"ms":1,"max_abs_err":null}]'
seed trial '["true",null,1e-7,"\u0070\ud83d\ude00"]'
seed word '{"loading":null}'
seed numbers '[18446744073709551616,-0,1e400,-9223372036854775809,0.1]'

cd "$out"
./json_reader_fuzz -max_total_time="$seconds" -max_len=4096 -timeout=10 \
    -artifact_prefix="$out/" corpus
