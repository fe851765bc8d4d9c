#!/usr/bin/env bash
# Makes the speed workloads, runs both programs on them once and checks every output against
# the hashes the current programs must reproduce.
#
#   bench/make_workloads.sh BUILD_DIR WORK_DIR [--record]
#
# BUILD_DIR is a CMake build folder holding encoder/tavik_fw_encode and
# decoder/tavik_fw_decode. WORK_DIR receives one folder per
# workload (w1, w2, w3f, w3q) holding the image, the WAV file, the decoder's .txt, .fw and
# .bin and both programs' standard output, and a folder vectors/ with the reference vectors.
# The hashes of all of them go to WORK_DIR/hashes.txt, which is compared with
# bench/expected.sha256 (--record writes that file instead). The reference vectors are also
# checked against the expected files beside them (TAVIK_VECTORS, default ../shared/vectors
# next to the repository). Exits non-zero on any difference.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
repo="$(dirname "$here")"
build="$(cd "$1" && pwd)"
encoder="$build/encoder/tavik_fw_encode"
decoder="$build/decoder/tavik_fw_decode"
for program in "$encoder" "$decoder"; do
  [[ -x "$program" ]] || { echo "no program $program" >&2; exit 2; }
done
mkdir -p "$2"
work="$(cd "$2" && pwd)"
record="${3:-}"
vectors="${TAVIK_VECTORS:-$repo/../shared/vectors}"
expected="$here/expected.sha256"

"$here/build_make_image.sh" "$work"
make_image="$work/make_image"

# name  seed  bytes  encoder options
workloads=(
  "w1  1 266240  -n kadrel"
  "w2  2 1048576 -n trell"
  "w3f 3 16384   -n kadrel"
  "w3q 4 16384   -n trell"
)

# Runs one program in the current folder; its standard output and exit status are kept.
run_logged() {
  local log="$1"
  shift
  local status=0
  "$@" >"$log" 2>&1 || status=$?
  echo "exit $status" >>"$log"
}

encode_decode() {
  local dir="$1" name="$2"
  shift 2
  (
    cd "$dir"
    run_logged "$name.enc.out" "$encoder" "$@" "$name.img"
    run_logged "$name.dec.out" "$decoder" "$name.wav"
  )
}

for row in "${workloads[@]}"; do
  read -r name seed bytes options <<<"$row"
  rm -rf "${work:?}/$name"
  mkdir -p "$work/$name"
  "$make_image" random "$seed" "$bytes" "$work/$name/$name.img"
  # shellcheck disable=SC2086
  encode_decode "$work/$name" "$name" $options
done

vector_options=("-n kadrel -v 1.3 -b 0" "-n trell -v 2.7 -b 300" "-n ollis" "-d ff0033ba -b 7")
rm -rf "$work/vectors"
mkdir -p "$work/vectors"
for n in 1 2 3 4; do
  "$make_image" vector "$n" "$work/vectors/v$n.img"
  # shellcheck disable=SC2086
  encode_decode "$work/vectors" "v$n" ${vector_options[$((n - 1))]}
done

(
  cd "$work"
  shopt -s nullglob
  for f in */*.img */*.wav */*.txt */*.fw */*.bin */*.out; do
    printf '%s  %s  %s\n' "$(sha256sum <"$f" | cut -d' ' -f1)" "$(stat -c %s "$f")" "$f"
  done | sort -k3 >hashes.txt
)

status=0
if [[ -d "$vectors" ]]; then
  for n in 1 2 3 4; do
    for ext in txt fw; do
      if ! cmp -s "$work/vectors/v$n.$ext" "$vectors/v$n.$ext"; then
        echo "reference vector v$n.$ext differs from $vectors/v$n.$ext" >&2
        status=1
      fi
    done
  done
else
  echo "note: no reference vectors at $vectors; checked the recorded hashes only" >&2
fi

if [[ "$record" == "--record" ]]; then
  cp "$work/hashes.txt" "$expected"
  echo "recorded $(wc -l <"$expected") hashes in $expected"
elif ! diff -u "$expected" "$work/hashes.txt" >&2; then
  echo "outputs differ from $expected" >&2
  status=1
fi
exit $status
