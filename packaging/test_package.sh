#!/usr/bin/env bash
# Checks the Debian package that cpack made in a build tree: its name, version and files, that
# its dependencies hold every shared library the programs link, and that the programs unpacked
# from it run with this machine's libraries: an image encoded for an FSK and a QAM model comes
# back whole from the decoder and from the listener.
# Usage: test_package.sh BUILD_DIR VERSION SOURCE_DIR ENCODER DECODER LISTENER
# (the last three: the programs built in BUILD_DIR, which the package must be newer than).
set -euo pipefail

build=$1 version=$2 source=$3
shift 3
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

deb="$build/tavik-fw_${version}_$(dpkg --print-architecture).deb"
[ -f "$deb" ] || fail "no $deb: run cpack in $build (cmake --workflow --preset package)"
for built in "$@"; do
  [ "$deb" -nt "$built" ] || fail "$deb is older than $built: run cpack in $build again"
done

scratch=$(mktemp -d /tmp/tavik_package.XXXXXX)
trap 'rm -rf "$scratch"' EXIT

echo "== fields"
field() { dpkg-deb --field "$deb" "$1"; }
[ "$(field Package)" = tavik-fw ] || fail "Package is '$(field Package)', not tavik-fw"
[ "$(field Version)" = "$version" ] || fail "Version is '$(field Version)', not $version"
for name in Maintainer Description Section; do
  [ -n "$(field "$name")" ] || fail "no $name field"
done
depends=$(field Depends)
echo "Depends: $depends"
# The package names alone, one a line: "libc6 (>= 2.35), a | b" gives libc6, a, b.
depends_names=$(tr ',|' '\n\n' <<<"$depends" | sed 's/(.*)//; s/:.*//; s/ //g' | sed '/^$/d')
for needed in libsndfile1 libsoxr0; do
  grep -qx "$needed" <<<"$depends_names" || fail "Depends lacks $needed"
done

echo "== files"
programs="tavik_fw_encode tavik_fw_decode tavik_fw_listen"
expected=$(for p in $programs; do
  echo "./usr/bin/$p"
  echo "./usr/share/man/man1/$p.1.gz"
  echo "./usr/share/bash-completion/completions/$p"
done
if dpkg-deb --contents "$deb" | grep -q ' ./usr/share/lintian/overrides/tavik-fw$'; then
  echo ./usr/share/lintian/overrides/tavik-fw
fi)
# Every file root's, none writable but by its owner.
listing=$(dpkg-deb --contents "$deb")
files=$(awk '$1 !~ /^d/ { print $6 }' <<<"$listing")
diff <(sort <<<"$expected") <(sort <<<"$files") || fail "the package holds other files than these"
awk '$2 != "root/root" || $1 ~ /^.....w|^........w/ { bad = 1; print } END { exit bad }' \
  <<<"$listing" || fail "files not root's, or writable by others"

root="$scratch/root"
dpkg-deb --extract "$deb" "$root"
for p in $programs; do
  case $p in
    *encode) folder=encoder ;;
    *decode) folder=decoder ;;
    *) folder=listen ;;
  esac
  zcat "$root/usr/share/man/man1/$p.1.gz" | cmp -s - "$source/$folder/$p.1" ||
    fail "the manual page of $p is not $folder/$p.1"
  cmp -s "$root/usr/share/bash-completion/completions/$p" "$source/packaging/bash-completion/$p" ||
    fail "the completion of $p is not packaging/bash-completion/$p"
done

echo "== libraries"
# Each library a program names must come from a package that Depends lists, so that apt
# installs it on a machine that lacks it.
for p in $programs; do
  exe="$root/usr/bin/$p"
  while read -r soname; do
    path=$(ldd "$exe" | awk -v lib="$soname" '$1 == lib { print $3 }')
    [ -n "$path" ] || fail "$p: $soname not found"
    owner=""
    # A merged /usr has the library under two names; dpkg knows one of them.
    for candidate in "$path" "$(realpath "$path")" "/usr$path" "${path#/usr}"; do
      owner=$(dpkg-query --search "$candidate" 2>/dev/null | sed -n '1s/[:,].*//p') &&
        [ -n "$owner" ] && break
    done
    [ -n "$owner" ] || fail "$p: no package holds $path"
    grep -qx "$owner" <<<"$depends_names" || fail "$p links $soname from $owner, not in Depends"
    echo "$p: $soname from $owner"
  done < <(readelf --dynamic "$exe" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
done

echo "== running the installed programs"
bin="$root/usr/bin"
[ "$("$bin/tavik_fw_listen" --version)" = "tavik_fw_listen $version" ] ||
  fail "tavik_fw_listen --version printed '$("$bin/tavik_fw_listen" --version)'"
"$bin/tavik_fw_encode" -h >/dev/null 2>&1 || fail "tavik_fw_encode -h: status $?"
cd "$scratch"
# 16 KiB, every byte value 64 times.
for _ in $(seq 64); do
  printf "$(printf '\\%03o' $(seq 0 255))"
done >image.bin
for model in kadrel trell; do
  mkdir "$model" "$model/heard"
  cp image.bin "$model/fw.bin"
  (cd "$model" && "$bin/tavik_fw_encode" -n "$model" fw.bin >/dev/null && mv fw.bin image.bin &&
    "$bin/tavik_fw_decode" fw.wav >/dev/null) || fail "$model: encoding or decoding failed"
  cmp image.bin "$model/fw.bin" || fail "$model: the decoder's image is not the one sent"
  "$bin/tavik_fw_listen" -q -o "$model/heard/fw" "$model/fw.wav" ||
    fail "$model: the listener's status is $?"
  cmp image.bin "$model/heard/fw.bin" || fail "$model: the listener's image is not the one sent"
  echo "$model: the image came back from the decoder and the listener"
done
echo "the package is sound"
