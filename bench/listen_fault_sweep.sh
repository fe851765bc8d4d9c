#!/usr/bin/env bash
# What one short fault costs tavik_fw_listen on a QAM transmission, wherever it falls.
#
#   bench/listen_fault_sweep.sh [-v] [-n IMAGES] [-m MODELS] [-f FAULTS] [-s STEP_MS]
#                               [-j JOBS] [-w WORK_DIR] [BUILD_DIR]
#
# Makes IMAGES (default 1) seeded random images with make_image (16 384 bytes and up), encodes
# each for every QAM model chosen (default all four) and decodes the clean file with
# tavik_fw_decode. Then puts one fault of each kind (below) at positions STEP_MS apart (default
# 100) across the whole clean file with sox, runs tavik_fw_listen on each result and compares
# its .bin with the clean decode's, 256-byte block by block. A block is touched when the fault
# reaches its start mark, the two gap cycles before it, its data or the cycle after it; the
# block after the last one touched may be lost with it. Per fault it prints how many runs cost
# only what they touched (every other block exact at its place, every damaged block named by a
# line, the .bin no longer than the clean one), how many cost more, and how many ended with
# status 0 and a .bin that is not the clean one (must be 0). A fault that reaches the header
# block is counted as costing only what it touched when it is loud. With -v, then one line per
# run that cost more.
# Not a test: it runs for minutes. Installs sox with apt-get when missing.
set -euo pipefail
export LC_ALL=C

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
repo="$(dirname "$here")"
images=1
models="Pello Zuvo Trell Mosk"
only=""
step_ms=100
verbose=0
jobs="$(nproc)"
work=""
usage="usage: $0 [-v] [-n IMAGES] [-m MODELS] [-f FAULTS] [-s STEP_MS] [-j JOBS] [-w WORK_DIR]"
usage+=" [BUILD_DIR]"
while getopts "vn:m:f:s:j:w:" opt; do
  case "$opt" in
    v) verbose=1 ;;
    n) images="$OPTARG" ;;
    m) models="$OPTARG" ;;
    f) only="$OPTARG" ;;
    s) step_ms="$OPTARG" ;;
    j) jobs="$OPTARG" ;;
    w) work="$OPTARG" ;;
    *) echo "$usage" >&2; exit 2 ;;
  esac
done
shift $((OPTIND - 1))
build="$(cd "${1:-$repo/build/default}" && pwd)"
work="${work:-$build/fault_sweep}"

# shellcheck source=bench/install_missing.sh
source "$here/install_missing.sh"
install_missing sox=sox

export encoder="$build/encoder/tavik_fw_encode"
export decoder="$build/decoder/tavik_fw_decode"
export listener="$build/listen/tavik_fw_listen"
for program in "$encoder" "$decoder" "$listener"; do
  [[ -x "$program" ]] || { echo "no program $program" >&2; exit 2; }
done
for model in $models; do
  [[ " Pello Zuvo Trell Mosk " == *" $model "* ]] ||
    { echo "unknown QAM model $model (the QAM models: Pello Zuvo Trell Mosk)" >&2; exit 2; }
done

# id | what the table calls it | frames of the clean signal it spans
faults=(
  "silence10|10 ms of silence|441"
  "silence50|50 ms of silence|2205"
  "noise10|10 ms of noise at the signal's level|441"
  "click|a click (one frame at full scale)|1"
  "dip30|a 30 ms dip of 20 dB|1323"
  "lost441|441 frames lost|441"
  "twice441|441 frames played twice|441"
  "twice2205|2 205 frames played twice|2205"
)
chosen=()
for row in "${faults[@]}"; do
  IFS='|' read -r id _ _ <<<"$row"
  [[ -z $only || " $only " == *" $id "* ]] && chosen+=("$row")
done
for id in $only; do
  [[ " ${faults[*]} " == *" $id|"* ]] || { echo "unknown fault $id" >&2; exit 2; }
done

# The recording of fault $1 at frame $2 of clean file $3, as rec.wav in the current folder; $4
# is the peak level (dBFS) of white noise at the signal's RMS level.
make_fault() {
  local f="$2" clean="$3"
  local head=(sox "$clean" -p trim 0 "${f}s")
  case "$1" in
    silence*) local n=$((${1#silence} * 441 / 10))
      sox -V1 "|${head[*]}" "|sox -r 44100 -c 2 -n -p trim 0 ${n}s" \
        "|sox $clean -p trim $((f + n))s" -b 16 rec.wav ;;
    noise10)
      sox -V1 "|${head[*]}" "|sox -R -r 44100 -c 2 -n -p synth 441s whitenoise gain -n $4" \
        "|sox $clean -p trim $((f + 441))s" -b 16 rec.wav ;;
    click)
      printf '\xff\x7f\xff\x7f' >click.raw
      sox -t raw -r 44100 -e signed -b 16 -c 2 click.raw click.wav
      sox -V1 "|${head[*]}" click.wav \
        "|sox $clean -p trim $((f + 1))s" -b 16 rec.wav ;;
    dip30)
      sox -V1 "|${head[*]}" "|sox $clean -p trim ${f}s 1323s vol 0.1" \
        "|sox $clean -p trim $((f + 1323))s" -b 16 rec.wav ;;
    lost441)
      sox -V1 "|${head[*]}" "|sox $clean -p trim $((f + 441))s" -b 16 rec.wav ;;
    twice*) local n=${1#twice}
      sox -V1 "|sox $clean -p trim 0 $((f + n))s" "|sox $clean -p trim ${f}s" -b 16 rec.wav ;;
  esac
}
export -f make_fault

# One run: prints "fault outcome clean_dir frame status", outcome only, more or wrong.
run_case() {
  local fault="$1" span="$2" f="$3" clean_dir="$4" level="$5" dir status=0 outcome
  dir="$(mktemp -d "$work/job.XXXXXX")"
  cd "$dir"
  make_fault "$fault" "$f" "$clean_dir/clean.wav" "$level"
  "$listener" -o out rec.wav >listen.out 2>&1 || status=$?
  if [[ $status == 0 ]] && ! cmp -s out.bin "$clean_dir/clean.bin"; then
    outcome=wrong
  else
    # The image blocks the lines name (record 0 is the header).
    outcome=$(grep -o 'block 0x[0-9a-f]*' listen.out | sed 's/block 0x//' | sort -u |
      while read -r h; do echo $((16#$h - 1)); done |
      awk -v f="$f" -v n="$span" -v layout="$clean_dir/layout" -v clean="$clean_dir/clean.bin" \
        -v rebuilt=out.bin '
      BEGIN {
        k = 0
        while ((getline line < layout) > 0) {
          split(line, p, " "); start[k] = p[1]; end[k] = p[2]; k++
        }
        blocks = k
        header = f < start[0] - 8000 * 8 + 8 && f + n > start[0] - 8000 * 8 - 49 * 8 - 16
      }
      {named[$1] = 1}
      END {
        if (header) { print "only"; exit }
        last = -2
        for (k = 0; k < blocks; ++k)
          if (f < end[k] + 8 && f + n > start[k] - 16) { touched[k] = 1; last = k }
        touched[last + 1] = 1
        cmd = "stat -c %s " rebuilt " 2>/dev/null"; size = -1; cmd | getline size; close(cmd)
        cmd = "stat -c %s " clean; cmd | getline clean_size; close(cmd)
        if (size < 0 || size > clean_size) { print "more"; exit }
        cmd = "cmp -l " clean " " rebuilt " 2>/dev/null"
        while ((cmd | getline line) > 0) { split(line, p, " "); bad[int((p[1] - 1) / 256)] = 1 }
        close(cmd)
        for (k = int(size / 256); k < blocks; ++k) bad[k] = 1
        for (k in bad) if (!(k in touched) || !(k in named)) { print "more"; exit }
        print "only"
      }')
  fi
  echo "$fault $outcome ${clean_dir##*/clean-} $f $status"
  cd "$work"
  rm -rf "$dir"
}
export -f run_case

mkdir -p "$work"
rm -rf "$work"/clean-* "$work"/job.* "$work/cases" "$work/results"
export work
"$here/build_make_image.sh" "$work"
make_image="$work/make_image"

echo "images: $images; models: $models; encoding and decoding the clean files ..." >&2
list="$work/cases"
: >"$list"
for ((k = 0; k < images; ++k)); do
  seed=$((k + 1))
  bytes=$((16384 + k * 12345))
  for model in $models; do
    d="$work/clean-$model-$seed-$bytes"
    mkdir -p "$d"
    "$make_image" random "$seed" "$bytes" "$d/clean.img"
    (cd "$d" && "$encoder" -n "$model" clean.img >/dev/null && "$decoder" clean.wav >/dev/null) ||
      { echo "cannot encode and decode $d" >&2; exit 1; }
    # Where each image block lies: its first frame and one past its last, from the line's
    # lengths (opening gap, header block, header gap; data blocks of 352 cycles, fill blocks
    # of 6, 35 gap cycles between).
    od -An -v -tu1 -w256 "$d/clean.bin" | awk '
      BEGIN {c = 10000 + 49 + 8000}
      {fill = 1; for (i = 2; i <= NF; ++i) if ($i != $1) fill = 0
       n = NF == 256 && fill ? 6 : 352; print c * 8, (c + n) * 8; c += n + 35}' >"$d/layout"
    # White noise of this peak (dBFS) has the signal's RMS level.
    level=$(sox "$d/clean.wav" -n stats 2>&1 | awk '/^RMS lev dB/ {printf "%.2f", $4 + 4.77}')
    frames=$(soxi -s "$d/clean.wav")
    for row in "${chosen[@]}"; do
      IFS='|' read -r id _ span <<<"$row"
      for ((f = step_ms * 441 / 10; f + span < frames; f += step_ms * 441 / 10)); do
        echo "$id $span $f $d $level" >>"$list"
      done
    done
  done
done

echo "$(wc -l <"$list") recordings in $jobs jobs ..." >&2
start=$SECONDS
xargs -P "$jobs" -L 1 bash -c 'run_case "$@"' _ <"$list" >"$work/results"
echo "done in $((SECONDS - start)) s" >&2
rm -rf "$work"/clean-*

echo "| fault | runs | costs only what it touches | costs more | status 0, wrong .bin |"
echo "|---|---|---|---|---|"
for row in "${chosen[@]}"; do
  IFS='|' read -r id label _ <<<"$row"
  awk -v id="$id" -v label="$label" '
    $1 == id {n++; c[$2]++}
    END {printf "| %s | %d | %d | %d | %d |\n", label, n, c["only"], c["more"], c["wrong"]}' \
    "$work/results"
done
if ((verbose)); then
  echo
  awk '$2 != "only" {printf "%s: %s at frame %d (status %s) cost %s\n", $3, $1, $4, $5, $2}' \
    "$work/results" | sort
fi
