#!/usr/bin/env bash
# Checks the bash completion of the three programs under bash-completion, as a user's shell
# loads it: what each offers after each option, which files it offers, and that every option
# the listener's help names is offered.
# Usage: test_completion.sh COMPLETION_DIR LISTENER
set -uo pipefail
export LC_ALL=C

completions=$1 listener=$2
library=/usr/share/bash-completion/bash_completion
[ -f "$library" ] || { echo "FAIL: $library not found (Debian: apt-get install bash-completion)" >&2; exit 1; }
# shellcheck source=/dev/null
source "$library"
for program in tavik_fw_encode tavik_fw_decode tavik_fw_listen; do
  # shellcheck source=/dev/null
  source "$completions/$program" || { echo "FAIL: $completions/$program" >&2; exit 1; }
done
# No sound server to ask for its sources, so the offer is the same everywhere.
export PULSE_SERVER=unix:/nonexistent

scratch=$(mktemp -d /tmp/tavik_completion.XXXXXX)
trap 'rm -rf "$scratch"' EXIT
cd "$scratch" || exit 1
mkdir takes
touch fw.bin rec.wav REC2.WAV rec.flac memo.m4a clip.webm notes.txt report.svg

# The words bash offers for LINE, completed at its end, sorted, on one line. bash breaks
# words at = too, and so does this.
offers() {
  local line=$1 function
  COMP_LINE=$line
  COMP_POINT=${#line}
  read -ra COMP_WORDS <<<"${line//=/ = }"
  [[ $line == *[\ =] ]] && COMP_WORDS+=("")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMPREPLY=()
  function=$(complete -p "${COMP_WORDS[0]}" | sed -n 's/.*-F \([^ ]*\).*/\1/p')
  "$function" "${COMP_WORDS[0]}" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
  [ ${#COMPREPLY[@]} -eq 0 ] || printf '%s\n' "${COMPREPLY[@]}" | sort | paste -sd ' '
}

failures=0
passes=0
check() {
  local line=$1 expected=$2 got
  got=$(offers "$line")
  if [ "$got" = "$expected" ]; then
    passes=$((passes + 1))
  else
    echo "FAIL: '$line' offers '$got', not '$expected'"
    failures=$((failures + 1))
  fi
}

# line                                   offered
check 'tavik_fw_encode -'                '-b -d -h -n -v'
check 'tavik_fw_encode -n '              'durn fenwa kadrel mosk ollis pello trell zuvo'
check 'tavik_fw_encode -n T'             'trell'
check 'tavik_fw_encode -v '              ''
check 'tavik_fw_encode -d '              ''
check 'tavik_fw_encode -b '              ''
check 'tavik_fw_encode -n kadrel '       'REC2.WAV clip.webm fw.bin memo.m4a notes.txt rec.flac rec.wav report.svg takes'
check 'tavik_fw_decode '                 'REC2.WAV rec.wav takes'
check 'tavik_fw_decode rec.wav r'        'rec.wav'
check 'tavik_fw_listen --'               '--capture --capture= --count --for --help --list-sources --report --stream --version'
check 'tavik_fw_listen -'                '--capture --capture= --count --for --help --list-sources --report --stream --version -f -h -o -q'
check 'tavik_fw_listen '                 'REC2.WAV clip.webm memo.m4a rec.flac rec.wav takes'
check 'tavik_fw_listen -f -o takes/ r'   'rec.flac rec.wav'
check 'tavik_fw_listen -o '              'REC2.WAV clip.webm fw.bin memo.m4a notes.txt rec.flac rec.wav report.svg takes'
check 'tavik_fw_listen --report '        'report.svg takes'
check 'tavik_fw_listen --report=r'       'report.svg'
check 'tavik_fw_listen --capture='       '@DEFAULT_MONITOR@ @DEFAULT_SOURCE@'
check 'tavik_fw_listen --capture=@DEFAULT_M' '@DEFAULT_MONITOR@'
check 'tavik_fw_listen --capture m'      ''
check 'tavik_fw_listen --capture --c'    '--count'
check 'tavik_fw_listen --count '         ''
check 'tavik_fw_listen --for '           ''
check 'tavik_fw_listen --stream '        ''
check 'tavik_fw_listen --version '       ''

# Every option the help names, and nothing the completion would miss once an option is added.
all=" $(offers 'tavik_fw_listen -') "
help=$("$listener" --help) || { echo "FAIL: $listener --help: status $?"; exit 1; }
help_options=$(grep -oE '(^|[ [])--?[a-z][a-z-]*' <<<"$help" | sed 's/^[ []//' | sort -u)
[ -n "$help_options" ] || { echo "FAIL: no option found in the help"; exit 1; }
for option in $help_options; do
  if [[ $all == *" $option "* ]]; then
    passes=$((passes + 1))
  else
    echo "FAIL: tavik_fw_listen --help names $option, which the completion does not offer"
    failures=$((failures + 1))
  fi
done

echo "$passes passed, $failures failed"
[ "$failures" -eq 0 ]
