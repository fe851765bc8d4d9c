#!/usr/bin/env bash
# Makes the README's picture of tavik_fw_listen --report: samples/sample.bin sent as a QAM
# transmission (Trell), white noise added about 15 dB below the signal, and 70 ms of it
# silenced at 6.0 s, inside a block; the listener's report of that recording is written as
# docs/report_demo.svg and, through rsvg-convert, docs/report_demo.png. Needs sox and
# rsvg-convert (Debian: sox, librsvg2-bin) besides what builds the programs. Give another
# folder as the first argument to leave docs/ alone.
set -euo pipefail

for tool in sox soxi rsvg-convert; do
  if ! command -v "$tool" >/dev/null; then
    echo "$tool not found (Debian: apt-get install sox librsvg2-bin)" >&2
    exit 1
  fi
done

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
out=$(realpath -m "${1:-$root/docs}")
build=$("$root/samples/build_demo.sh")
encoder="$build/encoder/tavik_fw_encode"
listener="$build/listen/tavik_fw_listen"

scratch=$(mktemp -d /tmp/tavik_report_demo.XXXXXX)
cd "$scratch"
cp "$root/samples/sample.bin" qam.bin
"$encoder" -n trell -v 1.0 -b 1 qam.bin >/dev/null
# -R: the same noise on every run, so the picture only changes when the program does.
length=$(soxi -D qam.wav)
sox -R -n -r 44100 -c 2 -b 16 noise.wav synth "$length" whitenoise vol 0.13
sox -R -m -v 1 qam.wav -v 1 noise.wav noisy.wav
sox -n -r 44100 -c 2 -b 16 silence.wav trim 0 0.07
sox noisy.wav before.wav trim 0 6.0
sox noisy.wav after.wav trim 6.07
sox before.wav silence.wav after.wav recording.wav

mkdir -p "$out"
# The blocks the drop-out took fail their checks: the listener's status is 1.
"$listener" -f -o rebuilt --report "$out/report_demo.svg" recording.wav || true
rsvg-convert "$out/report_demo.svg" -o "$out/report_demo.png"
echo "== recording and outputs in $scratch; report in $out"
