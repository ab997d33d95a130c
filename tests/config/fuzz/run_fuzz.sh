#!/usr/bin/env bash
# Builds the property list reader's fuzz target with Debian's clang (libFuzzer, AddressSanitizer,
# UndefinedBehaviorSanitizer) and runs it for a bounded time. Not part of the default test run.
#
#   tests/config/fuzz/run_fuzz.sh [SECONDS]     (default 60)
#
# The build goes to build-fuzz/ in the checkout; the corpus grows in build-fuzz/plist-corpus and
# starts from an XML and a binary seed. A crash leaves its input as build-fuzz/crash-* and makes
# the script fail.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../../.." && pwd)
seconds=${1:-60}
out="$root/build-fuzz"
mkdir -p "$out/plist-corpus"

clang++ -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
    -I"$root/src" "$root/tests/config/fuzz/plist_fuzz.cpp" "$root/src/config/property_list.cpp" \
    "$root/src/base/text.cpp" "$root/src/base/error.cpp" \
    "$root/src/platform/linux/locked_memory.cpp" -lpugixml -lfmt -o "$out/plist_fuzz"

seed() { printf "$2" > "$out/plist-corpus/seed-$1"; }
seed xml '<?xml version="1.0" encoding="UTF-8"?>\n<plist version="1.0"><dict><key>Environment</key><string> staging </string><key>IdleMinutes</key><integer>-5</integer><key>AutoUpdate</key><true/><key>GpuIndex</key><integer>0x10</integer><key>X</key><array/></dict></plist>\n'
# A root dictionary: IdleMinutes = 300 (an ASCII key, a 2-byte integer) and U+00E9 = U+1F600
# (UTF-16 key and value).
seed binary 'bplist00\xd2\x01\x02\x03\x04\x5bIdleMinutes\x61\x00\xe9\x11\x01\x2c\x62\xd8\x3d\xde\x00\x08\x0d\x19\x1c\x1f\x00\x00\x00\x00\x00\x00\x01\x01\x00\x00\x00\x00\x00\x00\x00\x05\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x24'

cd "$out"
./plist_fuzz -max_total_time="$seconds" -max_len=4096 -timeout=10 -artifact_prefix="$out/" \
    plist-corpus
