#!/usr/bin/env bash
# Builds the programs and runs them on samples/sample.bin in a fresh scratch folder under
# /tmp, so that the sample in the repository is never written to. The image is encoded once
# for an FSK device (Kadrel) and once for a QAM device (Trell), both WAV files are decoded
# again, and the rebuilt images are compared with the sample.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$("$root/samples/build_demo.sh")
encoder="$build/encoder/tavik_fw_encode"
decoder="$build/decoder/tavik_fw_decode"

scratch=$(mktemp -d /tmp/tavik_demo.XXXXXX)
cd "$scratch"
cp "$root/samples/sample.bin" fsk.bin
cp "$root/samples/sample.bin" qam.bin
echo "== encoding in $scratch"
"$encoder" -n kadrel -v 1.0 fsk.bin
"$encoder" -n trell -v 1.0 -b 1 qam.bin

# Decoding fsk.wav writes fsk.bin beside it, which would replace the image it came from:
# the WAV files are decoded in a folder of their own.
echo "== decoding in $scratch/decoded"
mkdir decoded
mv fsk.wav qam.wav decoded/
(cd decoded && "$decoder" fsk.wav qam.wav)

# The FSK image comes back as it was; the QAM one padded with zero bytes to a multiple of 256.
echo "== comparing"
cmp decoded/fsk.bin fsk.bin && echo "fsk.bin: rebuilt image matches the sample"
size=$(stat -c %s qam.bin)
padded=$(( (size + 255) / 256 * 256 ))
{ cat qam.bin; head -c $(( padded - size )) /dev/zero; } | cmp - decoded/qam.bin &&
  echo "qam.bin: rebuilt image matches the sample (zero-padded to $padded bytes)"

echo "== files in $scratch"
ls -l . decoded
