#!/usr/bin/env bash
# Builds the programs and runs them on samples/sample.bin in a fresh scratch folder under
# /tmp, so that the sample in the repository is never written to. The image is encoded once
# for an FSK device (Kadrel) and once for a QAM device (Trell), both WAV files are decoded
# again, and the rebuilt images are compared with the sample. Then both WAV files are made into
# recordings as a sound card might give them (resampled to 48 kHz by sox, 6 dB quieter), and
# tavik_fw_listen gets the images back from those.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$("$root/samples/build_demo.sh")
encoder="$build/encoder/tavik_fw_encode"
decoder="$build/decoder/tavik_fw_decode"
listener="$build/listen/tavik_fw_listen"
command -v sox >/dev/null || { echo "sox not found (Debian: apt-get install sox)" >&2; exit 1; }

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
same_as_sample() {
  local rebuilt=$1 size padded
  size=$(stat -c %s "$root/samples/sample.bin")
  padded=$(( (size + 255) / 256 * 256 ))
  if cmp -s "$rebuilt" "$root/samples/sample.bin"; then
    echo "$rebuilt: rebuilt image matches the sample"
  elif { cat "$root/samples/sample.bin"; head -c $(( padded - size )) /dev/zero; } |
       cmp -s - "$rebuilt"; then
    echo "$rebuilt: rebuilt image matches the sample (zero-padded to $padded bytes)"
  else
    echo "$rebuilt: rebuilt image differs from the sample" >&2
    return 1
  fi
}
echo "== comparing"
same_as_sample decoded/fsk.bin
same_as_sample decoded/qam.bin

echo "== listening in $scratch/heard"
mkdir heard
for kind in fsk qam; do
  sox "decoded/$kind.wav" -r 48000 "heard/$kind-48k.wav" gain -6
done
# The outputs are named after each recording, beside it: heard/fsk-48k.bin...
"$listener" heard/fsk-48k.wav heard/qam-48k.wav
same_as_sample heard/fsk-48k.bin
same_as_sample heard/qam-48k.bin

echo "== files in $scratch"
ls -l . decoded heard
