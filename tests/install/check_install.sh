#!/bin/sh
# `cmake --install` of a build into a temporary DESTDIR, under two prefixes (one with a blank in
# it): exactly the program, its resource folder, the desktop entry and AppStream metadata named by
# the application's identifier and the configured icons, no page extension module; the entry
# starts the installed program; the desktop's own validators pass both files (the entry without
# so much as a hint).
#   check_install.sh <build-dir> <identifier>
set -eu
build=$1
id=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# A PNG's width and height from its header.
png_size() { od -An -tu1 -j16 -N8 "$1" | awk '{ printf "%dx%d", $1*16777216+$2*65536+$3*256+$4, $5*16777216+$6*65536+$7*256+$8 }'; }

for prefix in /opt/velmora "/opt/Velmora Apps"; do
  dest=$work/dest
  rm -rf "$dest"
  DESTDIR=$dest cmake --install "$build" --prefix "$prefix" >"$work/install.log" 2>&1 || { cat "$work/install.log"; fail "cmake --install"; }
  root=$dest$prefix
  seed=
  if [ -f "$(dirname "$0")/../../resources/vrim-envelope-signing-seed.hex" ]; then seed="share/velmora/vrim-envelope-signing-seed.hex"; fi
  expected=$(printf '%s\n' bin/velmora share/applications/$id.desktop share/icons/hicolor/128x128/apps/$id.png \
    "share/icons/hicolor/128x128@2/apps/$id.png" share/icons/hicolor/32x32/apps/$id.png share/metainfo/$id.metainfo.xml \
    share/velmora/ $seed | sed '/^$/d' | LC_ALL=C sort)
  found=$(cd "$root" && { find . -type f; find . -type d -empty | sed 's|$|/|'; } | sed 's|^\./||' | LC_ALL=C sort)
  [ "$found" = "$expected" ] || fail "installed under $prefix:
$found
expected:
$expected"
  [ -x "$root/bin/velmora" ] || fail "the program is not executable"
  [ -d "$root/share/velmora" ] || fail "no resource folder"
  for icon in 32x32:32x32 128x128:128x128 128x128@2:256x256; do
    folder=${icon%%:*}
    size=$(png_size "$root/share/icons/hicolor/$folder/apps/$id.png")
    [ "$size" = "${icon#*:}" ] || fail "the $folder icon is $size"
  done

  entry=$root/share/applications/$id.desktop
  exec_line=$(grep '^Exec=' "$entry")
  case $prefix in
    *" "*) want="Exec=\"$prefix/bin/velmora\"" ;;
    *) want="Exec=$prefix/bin/velmora" ;;
  esac
  [ "$exec_line" = "$want" ] || fail "$exec_line, not $want"
  [ "$(grep '^Icon=' "$entry")" = "Icon=$id" ] || fail "the entry's icon is not $id"
  grep -q '^Categories=' "$entry" || fail "the entry has no categories"
  out=$(desktop-file-validate "$entry" 2>&1) || fail "desktop-file-validate: $out"
  [ -z "$out" ] || fail "desktop-file-validate: $out"
  # The metadata alone, then with the tree it was installed in (its launchable names the entry).
  out=$(appstreamcli validate --no-net --pedantic "$root/share/metainfo/$id.metainfo.xml" 2>&1) || fail "appstreamcli: $out"
  out=$(appstreamcli validate-tree --no-net --pedantic "$root" 2>&1) || fail "appstreamcli validate-tree: $out"
done
echo "1 passed, 0 failed"
