#!/usr/bin/env bash
# Builds the fuzz targets of the property list reader and of the config.toml reader with Debian's
# clang (libFuzzer, AddressSanitizer, UndefinedBehaviorSanitizer) and runs each for a bounded
# time. Not part of the default test run.
#
#   tests/config/fuzz/run_fuzz.sh [SECONDS]     (default 60, for each target)
#
# The build goes to build-fuzz/ in the checkout; the corpora grow in build-fuzz/plist-corpus and
# build-fuzz/toml-corpus and start from a few seeds. A crash leaves its input as
# build-fuzz/crash-* and makes the script fail.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../../.." && pwd)
seconds=${1:-60}
out="$root/build-fuzz"
mkdir -p "$out/plist-corpus" "$out/toml-corpus"

clang++ -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
    -I"$root/src" "$root/tests/config/fuzz/plist_fuzz.cpp" "$root/src/config/property_list.cpp" \
    "$root/src/base/text.cpp" "$root/src/base/error.cpp" \
    "$root/src/platform/linux/locked_memory.cpp" -lpugixml -lfmt -o "$out/plist_fuzz"
toml_sources=("$root"/src/config/settings_toml.cpp "$root"/src/config/toml_*.cpp
              "$root/src/config/number_text.cpp" "$root/src/config/settings.cpp"
              "$root/src/base/text.cpp" "$root/src/base/error.cpp" "$root/src/base/common.cpp"
              "$root/src/platform/linux/locked_memory.cpp")
clang++ -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
    -I"$root/src" "$root/tests/config/fuzz/toml_fuzz.cpp" "${toml_sources[@]}" -lfmt \
    -o "$out/toml_fuzz"

seed() { printf "$2" > "$out/plist-corpus/seed-$1"; }
seed xml '<?xml version="1.0" encoding="UTF-8"?>\n<plist version="1.0"><dict><key>Environment</key><string> staging </string><key>IdleMinutes</key><integer>-5</integer><key>AutoUpdate</key><true/><key>GpuIndex</key><integer>0x10</integer><key>X</key><array/></dict></plist>\n'
# A root dictionary: IdleMinutes = 300 (an ASCII key, a 2-byte integer) and U+00E9 = U+1F600
# (UTF-16 key and value).
seed binary 'bplist00\xd2\x01\x02\x03\x04\x5bIdleMinutes\x61\x00\xe9\x11\x01\x2c\x62\xd8\x3d\xde\x00\x08\x0d\x19\x1c\x1f\x00\x00\x00\x00\x00\x00\x01\x01\x00\x00\x00\x00\x00\x00\x00\x05\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x24'

printf 'environment = "staging"\npinned_models = [\n    "a",\n]\n[t]\nx = {a = 1.5e3}\n' \
    > "$out/toml-corpus/seed-settings"
printf 'operator_kye = """\nquil-key-0123456789\n"""\nidle_minutes = "quil-key-x"\n' \
    > "$out/toml-corpus/seed-misspelt"

cd "$out"
./plist_fuzz -max_total_time="$seconds" -max_len=4096 -timeout=10 -artifact_prefix="$out/" \
    plist-corpus
./toml_fuzz -max_total_time="$seconds" -max_len=4096 -timeout=10 -artifact_prefix="$out/" \
    toml-corpus
