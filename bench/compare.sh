#!/usr/bin/env bash
# Whole-process speed comparison of both programs against the disk floors and a peer.
#
#   bench/compare.sh [-r REPETITIONS] [-b BUILD_DIR] [-w WORK_DIR] [-i]
#
# Builds both programs (Release, no tests) into build/compare unless -b names a build folder,
# makes the workloads with bench/make_workloads.sh and stops unless every output hash and
# the reference vectors match. Then, REPETITIONS times (default 9) and interleaved, it times:
#   - each encoder run against `dd if=/dev/zero bs=1M` writing as many bytes into the same
#     folder (the write floor);
#   - each decoder run against `cat FILE > /dev/null` (the read floor) and against
#     `sox FILE -n stat`, which reads and analyses the whole WAV file;
# measures the peak memory of each program run with /usr/bin/time -v, and that of one decoder
# run on a WAV file of about 1 GB (W4, a 21 MB Trell image, made, checked and removed again),
# checks the output hashes again and prints one Markdown table: medians with [min, max] in
# milliseconds, the ratios of the medians and the goals. Installs sox and time with apt-get
# when missing.
# -i: also counts the instructions of one run of each listener case and of minimodem under
# valgrind --tool=callgrind, a measure that the load of a shared machine does not change (each
# such run takes about fifty times as long as a plain one; installs valgrind when missing).
# Not a test: the numbers depend on the machine.
set -euo pipefail
export LC_ALL=C

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
repo="$(dirname "$here")"
repetitions=9
build=""
work="$repo/build/compare/work"
count_instructions=0
while getopts "r:b:w:i" opt; do
  case "$opt" in
    r) repetitions="$OPTARG" ;;
    b) build="$OPTARG" ;;
    w) work="$OPTARG" ;;
    i) count_instructions=1 ;;
    *) echo "usage: $0 [-r REPETITIONS] [-b BUILD_DIR] [-w WORK_DIR] [-i]" >&2; exit 2 ;;
  esac
done

# shellcheck source=bench/install_missing.sh
source "$here/install_missing.sh"
install_missing sox=sox /usr/bin/time=time minimodem=minimodem
((count_instructions)) && install_missing valgrind=valgrind

if [[ -z "$build" ]]; then
  build="$repo/build/compare"
  cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=Release -DTAVIK_BUILD_TESTS=OFF \
    -DTAVIK_STATIC_PROGRAMS=ON >/dev/null
  cmake --build "$build" -j"$(nproc)" --target tavik_fw_encode tavik_fw_decode tavik_fw_listen \
    >/dev/null
fi
build="$(cd "$build" && pwd)"
encoder="$build/encoder/tavik_fw_encode"
decoder="$build/decoder/tavik_fw_decode"
listener="$build/listen/tavik_fw_listen"

echo "checking outputs ..." >&2
"$here/make_workloads.sh" "$build" "$work"
echo "outputs match the recorded hashes and the reference vectors" >&2

# name  bytes  channels  encoder options (the images are those make_workloads.sh made)
workloads=(
  "w1  266240  1 -n kadrel"
  "w2  1048576 2 -n trell"
  "w3f 16384   1 -n kadrel"
  "w3q 16384   2 -n trell"
)

# Elapsed microseconds of one run of the command, its output discarded.
elapsed_us() {
  local t0 t1
  t0=$EPOCHREALTIME
  "$@" >/dev/null 2>&1
  t1=$EPOCHREALTIME
  echo $((${t1/./} - ${t0/./}))
}

# Peak resident memory of one run, in KiB.
peak_kib() {
  /usr/bin/time -v "$@" 2>&1 >/dev/null | awk -F: '/Maximum resident set size/ { print $2 + 0 }'
}

# "median min max" in milliseconds of the microsecond values given.
stats() {
  printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 }
    END { m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
          printf "%.1f %.1f %.1f\n", m / 1000, v[1] / 1000, v[NR] / 1000 }'
}

declare -A times
add_time() { times[$1]+="$2 "; }

echo "timing $repetitions repetitions ..." >&2
for ((rep = 0; rep < repetitions; ++rep)); do
  for row in "${workloads[@]}"; do
    read -r name bytes channels options <<<"$row"
    dir="$work/$name"
    wav_bytes=$(stat -c %s "$dir/$name.wav")
    cd "$dir"
    rm -f "$name.wav" floor.dat
    # shellcheck disable=SC2086
    add_time "$name.enc" "$(elapsed_us "$encoder" $options "$name.img")"
    add_time "$name.dd" "$(elapsed_us dd if=/dev/zero of=floor.dat bs=1M count="$wav_bytes" \
      iflag=count_bytes)"
    rm -f floor.dat "$name.txt" "$name.fw" "$name.bin"
    add_time "$name.dec" "$(elapsed_us "$decoder" "$name.wav")"
    add_time "$name.cat" "$(elapsed_us sh -c 'cat "$1" >/dev/null' sh "$name.wav")"
    add_time "$name.sox" "$(elapsed_us sox "$name.wav" -n stat)"
  done
done

declare -A peak
for row in "${workloads[@]}"; do
  read -r name bytes channels options <<<"$row"
  cd "$work/$name"
  # shellcheck disable=SC2086
  peak[$name.enc]=$(peak_kib "$encoder" $options "$name.img")
  peak[$name.dec]=$(peak_kib "$decoder" "$name.wav")
done

# W4: the decoder's peak on a WAV file of about 1 GB, whose image must come back whole.
w4="$work/w4"
mkdir -p "$w4"
"$work/make_image" random 4 21000000 "$w4/w4.img"
(cd "$w4" && "$encoder" -n trell w4.img >/dev/null)
w4_wav_bytes=$(stat -c %s "$w4/w4.wav")
peak[w4.dec]=$(cd "$w4" && peak_kib "$decoder" w4.wav)
cmp -n 21000000 "$w4/w4.img" "$w4/w4.bin" >/dev/null ||
  { echo "W4: the rebuilt image differs" >&2; exit 1; }
rm -rf "$w4"

# The listener on recordings of W1 and W2, at 44 100 and at 48 000 Hz (made with sox), each
# run checked against the image, beside minimodem --rx 1200 on a 48 kHz recording of the same
# length as W1's. "elapsed CPU" is user + system time of the whole process.
listen_dir="$work.listen"  # beside the hashed workloads, not among them
rm -rf "$listen_dir"
mkdir -p "$listen_dir"
cp "$work/w1/w1.wav" "$listen_dir/l1.wav"
cp "$work/w2/w2.wav" "$listen_dir/l2.wav"
sox -v 0.9 "$listen_dir/l1.wav" -r 48000 "$listen_dir/l1k48.wav" 2>/dev/null
sox -v 0.9 "$listen_dir/l2.wav" -r 48000 "$listen_dir/l2k48.wav" 2>/dev/null
declare -A listen_time listen_cpu
for ((rep = 0; rep < repetitions; ++rep)); do
  for name in l1 l1k48 l2 l2k48; do
    read -r e c <<<"$(cd "$listen_dir" && /usr/bin/time -f '%e %U %S' "$listener" -f -o "$name" \
      "$name.wav" 2>&1 >/dev/null | awk 'END { print $1, $2 + $3 }')"
    listen_time[$name]+="$e "
    listen_cpu[$name]+="$c "
  done
done
for name in l1 l1k48; do
  cmp -s "$listen_dir/$name.bin" "$work/w1/w1.img" ||
    { echo "listener: $name.bin differs from the image" >&2; exit 1; }
done
for name in l2 l2k48; do
  cmp -s -n 1048576 "$listen_dir/$name.bin" "$work/w2/w2.img" ||
    { echo "listener: $name.bin differs from the image" >&2; exit 1; }
done
l1_seconds=$(soxi -D "$listen_dir/l1.wav")
minimodem_bytes=$(awk -v s="$l1_seconds" 'BEGIN { printf "%d", s * 120 }')  # 8-N-1 at 1200 baud
head -c "$minimodem_bytes" /dev/urandom >"$listen_dir/mm.dat"
minimodem --tx 1200 -R 48000 -f "$listen_dir/mm.wav" <"$listen_dir/mm.dat"
declare -a mm_time mm_cpu
for ((rep = 0; rep < repetitions; ++rep)); do
  read -r e c <<<"$(/usr/bin/time -f '%e %U %S' minimodem --rx 1200 -q -f "$listen_dir/mm.wav" \
    2>&1 >"$listen_dir/mm.out" | awk 'END { print $1, $2 + $3 }')"
  mm_time+=("$e")
  mm_cpu+=("$c")
done
mm_received=$(stat -c %s "$listen_dir/mm.out")

# The timed runs wrote the outputs again: they must still be the recorded ones.
(
  cd "$work"
  for row in "${workloads[@]}"; do
    read -r name _ <<<"$row"
    grep "  $name/" "$here/expected.sha256" | while read -r sum size file; do
      [[ "$(sha256sum <"$file" | cut -d' ' -f1)" == "$sum" ]] ||
        { echo "timed run changed $file" >&2; exit 1; }
    done
  done
)

ratio_row() {  # case, program key, reference key, reference label, goal text, goal test (awk)
  local pm pmin pmax rm rmin rmax
  read -r pm pmin pmax <<<"$(stats ${times[$2]})"
  read -r rm rmin rmax <<<"$(stats ${times[$3]})"
  awk -v c="$1" -v pm="$pm" -v pmin="$pmin" -v pmax="$pmax" -v rl="$4" -v rm="$rm" \
    -v rmin="$rmin" -v rmax="$rmax" -v goal="$5" -v limit="$6" 'BEGIN {
      ratio = pm / rm
      printf "| %s | %.1f [%.1f, %.1f] | %s %.1f [%.1f, %.1f] | %.2f | %s | %s |\n", c, pm, pmin,
             pmax, rl, rm, rmin, rmax, ratio, goal, ratio < limit ? "yes" : "no" }'
}

absolute_row() {  # case, program key, limit in ms
  read -r pm pmin pmax <<<"$(stats ${times[$2]})"
  awk -v c="$1" -v pm="$pm" -v pmin="$pmin" -v pmax="$pmax" -v limit="$3" 'BEGIN {
      printf "| %s | %.1f [%.1f, %.1f] | - | - | under %d ms | %s |\n", c, pm, pmin, pmax, limit,
             pm < limit ? "yes" : "no" }'
}

memory_row() {  # case, peak KiB, limit bytes, limit text
  awk -v c="$1" -v kib="$2" -v limit="$3" -v text="$4" 'BEGIN {
      mib = kib / 1024; lim = limit / 1048576
      printf "| %s | %.1f MiB | %s = %.1f MiB | %.2f | at most 1 | %s |\n", c, mib, text, lim,
             mib / lim, mib <= lim ? "yes" : "no" }'
}

# The decoder holds at most 16 MiB besides the demodulated stream, one byte per 8 frames.
decode_limit() {  # case, peak KiB, WAV bytes, channels
  memory_row "$1" "$2" "$(( ($3 - 44) / (2 * $4) / 8 + 16 * 1048576 ))" "16 MiB + frames / 8"
}

echo
echo "$(nproc) cores, $(awk -F': ' '/model name/ { print $2; exit }' /proc/cpuinfo)," \
  "Linux $(uname -r), transparent huge pages $(sed 's/.*\[\(.*\)\].*/\1/' \
  /sys/kernel/mm/transparent_hugepage/enabled 2>/dev/null || echo unknown)," \
  "$repetitions repetitions, times in ms: median [min, max]"
echo
echo "| case | program | against | ratio | goal | met |"
echo "|---|---|---|---|---|---|"
for row in "${workloads[@]}"; do
  read -r name bytes channels options <<<"$row"
  label="${name^^}"
  if [[ "$name" == w3* ]]; then
    absolute_row "$label encode" "$name.enc" 10
    absolute_row "$label decode" "$name.dec" 10
  else
    ratio_row "$label encode" "$name.enc" "$name.dd" "dd write" "at most 1.5" 1.5000001
    ratio_row "$label decode" "$name.dec" "$name.cat" "cat read" "at most 5" 5.0000001
    ratio_row "$label decode" "$name.dec" "$name.sox" "sox stat" "under 0.25" 0.25
  fi
done
for row in "${workloads[@]}"; do
  read -r name bytes channels options <<<"$row"
  label="${name^^}"
  wav_bytes=$(stat -c %s "$work/$name/$name.wav")
  memory_row "$label encode peak" "${peak[$name.enc]}" $((wav_bytes + bytes + 16 * 1048576)) \
    "WAV + image + 16 MiB"
  decode_limit "$label decode peak" "${peak[$name.dec]}" "$wav_bytes" "$channels"
done
decode_limit "W4 decode peak" "${peak[w4.dec]}" "$w4_wav_bytes" 2

# median of the values given
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

echo
echo "| listener case | seconds of audio | elapsed s | CPU s | real-time factor | goal | payload bytes per CPU second |"
echo "|---|---|---|---|---|---|---|"
listen_row() {  # label, name, seconds, payload bytes, goal
  local e c
  e=$(median ${listen_time[$2]})
  c=$(median ${listen_cpu[$2]})
  awk -v l="$1" -v s="$3" -v e="$e" -v c="$c" -v b="$4" -v g="$5" 'BEGIN {
    e = e > 0.005 ? e : 0.005; c = c > 0.005 ? c : 0.005
    printf "| %s | %.1f | %.2f | %.2f | %.0f | at least %d: %s | %.0f |\n", l, s, e, c, s / e, g,
           (s / e >= g ? "yes" : "no"), b / c }'
}
l2_seconds=$(soxi -D "$listen_dir/l2.wav")
listen_row "W1 FSK, 44.1 kHz" l1 "$l1_seconds" 266240 600
listen_row "W1 FSK, 48 kHz" l1k48 "$l1_seconds" 266240 400
listen_row "W2 QAM, 44.1 kHz" l2 "$l2_seconds" 1048576 100
listen_row "W2 QAM, 48 kHz" l2k48 "$l2_seconds" 1048576 60
awk -v s="$l1_seconds" -v e="$(median "${mm_time[@]}")" -v c="$(median "${mm_cpu[@]}")" \
    -v b="$mm_received" 'BEGIN {
  e = e > 0.005 ? e : 0.005; c = c > 0.005 ? c : 0.005
  printf "| minimodem --rx 1200, 48 kHz | %.1f | %.2f | %.2f | %.0f | - | %.0f |\n", s, e, c, s / e, b / c }'

if ((count_instructions)); then
  echo "counting instructions ..." >&2
  # The instructions one run executes, its outputs discarded.
  instructions() {
    valgrind --tool=callgrind --callgrind-out-file=/dev/null "$@" 2>&1 >/dev/null |
      awk '/Collected :/ { print $4 }'
  }
  instruction_row() {  # label, instructions, payload bytes
    awk -v l="$1" -v n="$2" -v b="$3" 'BEGIN {
      printf "| %s | %.0f | %.1f |\n", l, n / 1e6, b / (n / 1e6) }'
  }
  echo
  echo "| listener case | million instructions | payload bytes per million instructions |"
  echo "|---|---|---|"
  for row in "l1 W1 FSK, 44.1 kHz 266240" "l1k48 W1 FSK, 48 kHz 266240" \
             "l2 W2 QAM, 44.1 kHz 1048576" "l2k48 W2 QAM, 48 kHz 1048576"; do
    read -r name label <<<"$row"
    n=$(cd "$listen_dir" && instructions "$listener" -f -o "$name" "$name.wav")
    instruction_row "${label% *}" "$n" "${label##* }"
  done
  instruction_row "minimodem --rx 1200, 48 kHz" \
    "$(instructions minimodem --rx 1200 -q -f "$listen_dir/mm.wav")" "$mm_received"
fi
rm -rf "$listen_dir"
