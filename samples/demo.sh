#!/usr/bin/env bash
# Builds the programs and runs them on samples/sample.bin in a fresh scratch folder under
# /tmp, so that the sample in the repository is never written to. The image is encoded once
# for an FSK device (Kadrel) and once for a QAM device (Trell).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build="$root/build/demo"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DTAVIK_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" >"$build/build.log" || { cat "$build/build.log"; exit 1; }
encoder="$build/encoder/tavik_fw_encode"

scratch=$(mktemp -d /tmp/tavik_demo.XXXXXX)
cd "$scratch"
cp "$root/samples/sample.bin" fsk.bin
cp "$root/samples/sample.bin" qam.bin
echo "== encoding in $scratch"
"$encoder" -n kadrel -v 1.0 fsk.bin
"$encoder" -n trell -v 1.0 -b 1 qam.bin

echo "== files in $scratch"
ls -l
