#!/usr/bin/env bash
# Builds the fuzz preset and runs every fuzz target for SECONDS from its seed corpus. Each
# target works on a scratch copy of its corpus, so the committed seeds do not grow. Fails on
# any crash, leak, sanitizer report, out-of-memory or timeout; the input that caused it is
# kept in build/fuzz/artifacts/ and replays with: build/fuzz/fuzz/<target>_fuzz FILE
#
# Usage: fuzz/run.sh SECONDS
set -euo pipefail

if [[ $# -ne 1 || ! $1 =~ ^[1-9][0-9]*$ ]]; then
  echo "Usage: $0 SECONDS" >&2
  exit 2
fi
seconds=$1
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz --target wav_decoder_fuzz splitter_reassembly_fuzz demodulators_fuzz \
  encoder_fuzz listen_fuzz

scratch="$(mktemp -d "${TMPDIR:-/tmp}/tavik_fuzz.XXXXXX")"
trap 'rm -rf "$scratch"' EXIT
artifacts="$root/build/fuzz/artifacts"
mkdir -p "$artifacts"

# What a sanitizer or libFuzzer prints when it stops a run on a fault.
fault='==[0-9]+==ERROR|runtime error:|SUMMARY: [A-Za-z]+Sanitizer|ERROR: libFuzzer|fuzz check failed'
# libFuzzer makes no input longer than the largest seed unless told, and grows its limit only
# slowly towards -max_len: the listener's inputs may run at once to about three seconds of
# 16-bit stereo audio (half that as floats, far more as FLAC), long enough for a whole QAM
# opening gap with a fault in it.
listen_max_len=524288
status=0
for target in wav_decoder splitter_reassembly demodulators encoder listen; do
  corpus="$scratch/corpus/$target"
  mkdir -p "$corpus" "$scratch/tmp/$target"
  cp fuzz/corpus/"$target"/* "$corpus"/
  log="$scratch/$target.log"
  rc=0
  options=()
  [[ $target == listen ]] && options=(-max_len="$listen_max_len" -len_control=0)
  TMPDIR="$scratch/tmp/$target" "build/fuzz/fuzz/${target}_fuzz" "${options[@]}" \
    -max_total_time="$seconds" -rss_limit_mb=4096 -timeout=10 -print_final_stats=1 \
    -artifact_prefix="$artifacts/$target-" "$corpus" >"$log" 2>&1 || rc=$?
  runs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)"
  if [[ $rc -ne 0 ]] || grep -qE "$fault" "$log" || [[ -z $runs ]]; then
    echo "$target: FAILED (exit status $rc)"
    tail -n 80 "$log"
    status=1
  else
    echo "$target: $runs executions in ${seconds} s, corpus $(ls "$corpus" | wc -l) inputs, 0 crashes"
  fi
done
exit $status
