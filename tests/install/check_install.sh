#!/usr/bin/env bash
# Installs the build with `cmake --install --prefix <tmp>` and builds the Debian package with
# CPack, unpacks it with dpkg-deb -x, and checks both trees: the files where the framework
# search and the desktop launcher expect them, the launcher valid, run paths relative to the
# executable, every library resolved inside the tree, the pelmora command (through PATH and
# through a link) finding the tree's own framework. The package must also satisfy lintian
# (no error, no warning), carry no maintainer scripts, and its unpacked tree must start
# under Xvfb with a PipeWire session and publish the empty board (packaged_app.py).
# Usage: check_install.sh <build folder>
set -uo pipefail
build=$(cd "${1:?usage: $0 <build folder>}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
# Resolved: the pelmora command names its framework by its real path.
tmp=$(cd "$(mktemp -d "${TMPDIR:-/tmp}/pelmora-install.XXXXXX")" && pwd -P)
trap 'rm -rf "$tmp"' EXIT
unset LD_LIBRARY_PATH
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

app_id=org.pelmora.Pelmora
want_runpath='$ORIGIN/../Frameworks/Syphon.framework:$ORIGIN/../lib'
want_framework_runpath='$ORIGIN/../../lib'
loaded_from="Successfully loaded Syphon framework dynamically from: "

# The icon step's pictures, drawn again here: the files kept in the repository must be its own.
icons=$tmp/icons
python3 "$here/../../native/icons/make-icons.py" "$icons" || fail "native/icons/make-icons.py failed"
icon_file() { if [ "$1" = 256 ]; then echo "128x128@2x.png"; else echo "${1}x${1}.png"; fi; }
for f in "$icons"/*; do
  cmp -s "$f" "$here/../../native/icons/${f##*/}" \
    || fail "native/icons/${f##*/} is not what native/icons/make-icons.py draws: run it again"
done

# Every native object of the build is compiled with Debian's hardening flags (what lintian's
# fortify check cannot see where no call has a size known at compile time).
while IFS= read -r flags; do
  for want in -D_FORTIFY_SOURCE=2 -fstack-protector-strong -Werror=format-security; do
    grep -q -- "$want" "$flags" || fail "${flags#$build/}: compiled without $want"
  done
done < <(find "$build/native" -name flags.make)
[ -n "$(find "$build/native" -name flags.make)" ] || fail "no compile flags found in $build/native"

runpath_of() { readelf -d "$1" | sed -n 's/.*(RUNPATH).*\[\(.*\)\]/\1/p'; }
rpath_of() { readelf -d "$1" | sed -n 's/.*(RPATH).*\[\(.*\)\]/\1/p'; }

# One installed tree, rooted at the prefix $1. The application lives in its own folder
# lib/pelmora (executable, framework, runtime); bin/pelmora is the command that starts it.
check_tree() {
  local p=$1 what=$2
  local app=$p/lib/pelmora
  local f
  for f in bin/pelmora lib/pelmora/bin/pelmora lib/pelmora/Frameworks/Syphon.framework/Syphon \
           lib/pelmora/lib/libpelmora_objc.so share/applications/$app_id.desktop \
           share/man/man1/pelmora.1.gz share/doc/pelmora/copyright share/doc/pelmora/changelog.gz; do
    [ -f "$p/$f" ] || fail "$what: missing $f"
  done
  [ -x "$p/bin/pelmora" ] || fail "$what: bin/pelmora is not executable"
  [ -x "$app/bin/pelmora" ] || fail "$what: lib/pelmora/bin/pelmora is not executable"
  [ -e "$p/Frameworks" ] && fail "$what: a Frameworks folder directly in the prefix"

  # The manual page renders without a complaint from man.
  local warnings
  warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 "$p/share/man/man1/pelmora.1.gz" 2>&1 >/dev/null)
  [ -z "$warnings" ] || fail "$what: man warns about pelmora.1: $warnings"

  # Icons in the hicolor sizes, each really of its size and the picture of the icon step, and
  # the same picture scalable.
  local size
  for size in 16 24 32 48 64 128 256; do
    f=$p/share/icons/hicolor/${size}x${size}/apps/$app_id.png
    if [ ! -f "$f" ]; then
      fail "$what: missing icon ${size}x${size}"
    else
      file -b "$f" | grep -q "^PNG image data, $size x $size," || fail "$what: $f is $(file -b "$f")"
      cmp -s "$f" "$icons/$(icon_file "$size")" || fail "$what: $f differs from what the icon step draws"
    fi
  done
  f=$p/share/icons/hicolor/scalable/apps/$app_id.svg
  if [ ! -f "$f" ]; then
    fail "$what: missing the scalable icon"
  else
    xmllint --noout "$f" 2>"$tmp/xmllint.err" || fail "$what: $f is no well-formed XML: $(cat "$tmp/xmllint.err")"
    grep -q '<svg xmlns="http://www.w3.org/2000/svg"' "$f" || fail "$what: $f is no SVG drawing"
    cmp -s "$f" "$icons/icon.svg" || fail "$what: $f differs from what the icon step draws"
  fi

  # The launcher: valid, and the values desktop environments match on; in Spanish too.
  local desktop=$p/share/applications/$app_id.desktop
  if [ -f "$desktop" ]; then
    local report
    report=$(desktop-file-validate "$desktop" 2>&1) || fail "$what: desktop-file-validate: $report"
    [ -z "$report" ] || fail "$what: desktop-file-validate says: $report"
    local line
    for line in "Type=Application" "Name=Pelmora" "Name[es]=Pelmora" "Exec=pelmora" "Icon=$app_id" \
                "Categories=AudioVideo;Video;" "StartupWMClass=$app_id" \
                "Comment[es]=Canta los números del bingo y comparte el tablero como fuente de vídeo en directo"; do
      grep -qxF "$line" "$desktop" || fail "$what: launcher lacks the line $line"
    done
    local key
    for key in Keywords 'Keywords\[es\]'; do
      grep -Eq "^$key=([^;]+;){3,}\$" "$desktop" || fail "$what: launcher lacks $key (a few words, each ended by ;)"
    done
  fi

  # What software centres read: valid AppStream (no network: the validator does not fetch the
  # home page), naming the launcher, in English and Spanish.
  local metainfo=$p/share/metainfo/$app_id.metainfo.xml
  if [ ! -f "$metainfo" ]; then
    fail "$what: missing share/metainfo/$app_id.metainfo.xml"
  else
    local verdict
    verdict=$(appstreamcli validate --no-net --explain "$metainfo" 2>&1) \
      || fail "$what: appstreamcli validate --no-net:"$'\n'"$verdict"
    grep -qF "<launchable type=\"desktop-id\">$app_id.desktop</launchable>" "$metainfo" \
      || fail "$what: the metainfo names no launcher $app_id.desktop"
    local tag
    for tag in '<summary xml:lang="es">' '<p xml:lang="es">' '<content_rating type="oars-1.1"' \
               '<project_license>' '<release version="0.1.0" date="'; do
      grep -qF "$tag" "$metainfo" || fail "$what: the metainfo lacks $tag"
    done
  fi

  # Run paths: only relative to the file itself, no RPATH of the old kind.
  local exe=$app/bin/pelmora fw=$app/Frameworks/Syphon.framework/Syphon
  [ "$(runpath_of "$exe")" = "$want_runpath" ] || fail "$what: executable run paths '$(runpath_of "$exe")'"
  [ "$(runpath_of "$fw")" = "$want_framework_runpath" ] || fail "$what: framework run paths '$(runpath_of "$fw")'"
  [ -z "$(rpath_of "$exe")$(rpath_of "$fw")" ] || fail "$what: an RPATH entry is set"
  readelf -d "$exe" | grep -q 'NEEDED.*\[Syphon\]' || fail "$what: the executable does not require Syphon"

  # Hardened as dpkg-buildflags builds: read-only relocations bound at load, a position-
  # independent executable, fortified C library calls and the stack protector in use.
  local elf headers
  for elf in "$exe" "$fw" "$app/lib/libpelmora_objc.so"; do
    headers=$(readelf -W -l -d "$elf" 2>&1)
    grep -q 'GNU_RELRO' <<<"$headers" || fail "$what: ${elf#$p/} has no read-only relocations"
    grep -Eq '\(FLAGS\).*BIND_NOW|\(FLAGS_1\).*NOW' <<<"$headers" || fail "$what: ${elf#$p/} is not bound at load (no BIND_NOW)"
  done
  readelf -W -d "$exe" | grep -Eq '\(FLAGS_1\).*PIE' || fail "$what: the executable is not position-independent"
  local imported
  imported=$(readelf -W --dyn-syms "$exe" | awk '$7 == "UND" {print $8}')
  grep -q '^__[a-z_]*_chk' <<<"$imported" || fail "$what: the executable calls no fortified function"
  grep -q '^__stack_chk_fail' <<<"$imported" || fail "$what: the executable has no stack protector"

  # Every library found, our own inside this tree (never in the build folder).
  local deps
  for f in "$exe" "$fw"; do
    deps=$(ldd "$f" 2>&1) || fail "$what: ldd $f: $deps"
    if grep -q "not found" <<<"$deps"; then
      fail "$what: unresolved libraries of $f:"$'\n'"$(grep "not found" <<<"$deps")"
    fi
    if grep -qF "$build" <<<"$deps"; then
      fail "$what: $f takes libraries from the build folder:"$'\n'"$(grep -F "$build" <<<"$deps")"
    fi
  done
  local resolved
  resolved=$(ldd "$exe" 2>&1)
  grep -qF "Syphon => $app/bin/../Frameworks/Syphon.framework/Syphon " <<<"$resolved" \
    || fail "$what: Syphon is not taken from the tree: $(grep Syphon <<<"$resolved")"
  grep -qF "libpelmora_objc.so => $app/bin/../lib/libpelmora_objc.so " <<<"$resolved" \
    || fail "$what: libpelmora_objc.so is not taken from the tree: $(grep objc <<<"$resolved")"

  # Started without a display, each start writes the framework search's line, then fails
  # with 101. The search looks beside the path the executable was started by, links left
  # unresolved: the command (through PATH, or through a link to it, as a user may make) and
  # the executable's own path find the tree's framework; a link straight to the executable
  # would not, which is why the command is a launcher and not such a link.
  mkdir -p "$tmp/links"
  ln -sfn "$p/bin/pelmora" "$tmp/links/pelmora-command"
  ln -sfn "$app/bin/pelmora" "$tmp/links/pelmora-executable"
  start_without_display "$what, through PATH" "$loaded_from$app/Frameworks/Syphon.framework/Syphon" \
    env PATH="$p/bin:/usr/bin:/bin" pelmora
  start_without_display "$what, through a link to the command" \
    "$loaded_from$app/Frameworks/Syphon.framework/Syphon" "$tmp/links/pelmora-command"
  start_without_display "$what, by the executable's path" \
    "$loaded_from$app/Frameworks/Syphon.framework/Syphon" "$app/bin/pelmora"
  start_without_display "$what, through a link to the executable" "" "$tmp/links/pelmora-executable"
  grep -qxF "Warning: Syphon framework could not be loaded dynamically via dlopen." "$tmp/stderr" \
    || fail "$what, through a link to the executable: no warning line: $(cat "$tmp/stderr")"
}

# start_without_display <what> <expected standard output> <command...>
start_without_display() {
  local what=$1 want=$2; shift 2
  local out status
  out=$(cd "$tmp" && env -u DISPLAY -u WAYLAND_DISPLAY HOME="$tmp/home" timeout 60 "$@" \
        2>"$tmp/stderr" </dev/null)
  status=$?
  [ $status -eq 101 ] || fail "$what: pelmora without a display ended with $status: $(cat "$tmp/stderr")"
  [ "$out" = "$want" ] || fail "$what: pelmora said on standard output: '$out', expected '$want'"
}

# 1. cmake --install into a prefix of our own.
prefix=$tmp/prefix
if cmake --install "$build" --prefix "$prefix" >"$tmp/install.log" 2>&1; then
  check_tree "$prefix" "cmake --install"
else
  fail "cmake --install: $(tail -n 20 "$tmp/install.log")"
fi

# 2. The Debian package, built into a temporary folder and unpacked there.
if cpack -G DEB --config "$build/CPackConfig.cmake" -B "$tmp/package" >"$tmp/cpack.log" 2>&1; then
  debs=("$tmp"/package/pelmora_*.deb)
  if [ ${#debs[@]} -ne 1 ] || [ ! -f "${debs[0]}" ]; then
    fail "cpack made no single pelmora_*.deb: $(ls "$tmp/package")"
  else
    deb=${debs[0]}
    [ "$(basename "$deb")" = "pelmora_0.1.0_$(dpkg --print-architecture).deb" ] || fail "package file $(basename "$deb")"
    [ "$(dpkg-deb -f "$deb" Package)" = pelmora ] || fail "Package: $(dpkg-deb -f "$deb" Package)"
    [ "$(dpkg-deb -f "$deb" Version)" = 0.1.0 ] || fail "Version: $(dpkg-deb -f "$deb" Version)"
    maintainer_form='^[^<]+ <[^@>]+@[^>]+>$'
    [[ "$(dpkg-deb -f "$deb" Maintainer)" =~ $maintainer_form ]] \
      || fail "Maintainer: $(dpkg-deb -f "$deb" Maintainer)"
    description=$(dpkg-deb -f "$deb" Description)
    [ "$(head -n1 <<<"$description")" = "Bingo number caller for live video production" ] \
      && tr '\n' ' ' <<<"$description" | grep -q "published as a  *PipeWire video" \
      || fail "Description: $description"
    depends=$(dpkg-deb -f "$deb" Depends)
    depends_names=$(sed 's/([^)]*)//g; s/[,|]/\n/g' <<<"$depends" | tr -d ' ')
    depends_on() { grep -qxF "$1" <<<"$depends_names"; }
    # Every library the program and its framework load from the system, under the name of the
    # package that has it on this release (Debian 13 renamed several: libwxgtk3.2-1t64,
    # libwebkit2gtk-4.1-0, ...), so that the package built here installs here.
    for bin in "$prefix/lib/pelmora/bin/pelmora" "$prefix/lib/pelmora/Frameworks/Syphon.framework/Syphon"; do
      for needed in $(readelf -d "$bin" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
        path=$(ldconfig -p | awk -v l="$needed" '$1 == l && /x86-64|x86_64/ {print $NF; exit}')
        [ -n "$path" ] || continue  # one of the package's own, in its private folder
        owner=$(dpkg -S "$(realpath "$path")" 2>/dev/null | head -n 1 | cut -d: -f1) \
          || owner=$(dpkg -S "$path" 2>/dev/null | head -n 1 | cut -d: -f1)
        [ -n "$owner" ] || { fail "no package has $path ($needed)"; continue; }
        depends_on "$owner" || fail "Depends lacks $owner (for $needed): $depends"
      done
    done
    # The face the cards are drawn in, from the package that has it on this release.
    narrow=$(fc-match -f '%{file}' 'Arial Narrow:bold')
    case "$narrow" in
      */LiberationSansNarrow-Bold.ttf)
        owner=$(dpkg -S "$narrow" | head -n 1 | cut -d: -f1)
        depends_on "$owner" || fail "Depends lacks $owner (Liberation Sans Narrow): $depends"
        ;;
      *) fail "Arial Narrow is drawn in $narrow, not Liberation Sans Narrow (scripts/install-deps)" ;;
    esac
    grep -q "pelmora\|Syphon" <<<"$depends" && fail "Depends names a library of our own: $depends"
    # And it installs here: apt finds every dependency among this release's packages
    # (simulated: nothing is installed).
    apt-get install -s "$deb" >"$tmp/apt-sim.log" 2>&1 \
      || fail "the package does not install on this release: $(grep -v '^ *$' "$tmp/apt-sim.log" | tail -n 6)"
    # Nothing outside /usr.
    outside=$(dpkg-deb -c "$deb" | awk '{print $6}' | grep -v '^\./$' | grep -v '^\./usr/' || true)
    [ -z "$outside" ] || fail "files outside /usr: $outside"
    # No maintainer scripts: nothing of ours is in the library cache's folders, and the
    # desktop and icon caches are refreshed by their own packages' triggers.
    mkdir -p "$tmp/control"
    dpkg-deb -e "$deb" "$tmp/control"
    scripts=$(cd "$tmp/control" && ls preinst postinst prerm postrm triggers 2>/dev/null)
    [ -z "$scripts" ] || fail "maintainer scripts in the package: $scripts"

    # Debian's package checker: nothing at its default level (errors and warnings), and at the
    # informational level no hardening tag (fortify, stack protector, relro, bindnow, PIE).
    tags=$(lintian --fail-on error,warning "$deb" 2>"$tmp/lintian.err")
    status=$?
    [ $status -eq 0 ] && [ -z "$tags" ] \
      || fail "lintian (status $status):"$'\n'"$tags"$'\n'"$(grep -v 'running with root privileges' "$tmp/lintian.err")"
    # One override, for a false alarm: the framework's fortified build has no call the
    # compiler could check (packaging/lintian-overrides); that it is built fortified is
    # checked on the build's flags below.
    info=$(lintian -I --show-overrides --fail-on none "$deb" 2>"$tmp/lintian-info.err")
    status=$?
    [ $status -eq 0 ] || fail "lintian -I (status $status): $(cat "$tmp/lintian-info.err")"
    grep 'hardening' <<<"$info" | grep -v '^O: ' | grep -q . \
      && fail "lintian -I reports hardening tags:"$'\n'"$(grep hardening <<<"$info")"
    overridden=$(grep '^O: ' <<<"$info")
    [ "$overridden" = "O: pelmora: hardening-no-fortify-functions [usr/lib/pelmora/Frameworks/Syphon.framework/Syphon]" ] \
      || fail "lintian overrides in use: '$overridden'"

    root=$tmp/root
    if dpkg-deb -x "$deb" "$root"; then
      check_tree "$root/usr" "dpkg-deb -x"
      # The packaged changelog names the package's version.
      changelog_version=$(zcat "$root/usr/share/doc/pelmora/changelog.gz" | dpkg-parsechangelog -l - -S Version 2>&1)
      [ "$changelog_version" = "$(dpkg-deb -f "$deb" Version)" ] \
        || fail "the changelog's latest version is $changelog_version"
      # The unpacked tree, started as a user would, publishes the empty board.
      bash "$here/../operator/run.sh" "$here/packaged_app.py" "$root/usr/bin" -- "$root/usr" "$build" \
        || fail "the packaged application under Xvfb (above)"
    else
      fail "dpkg-deb -x failed"
    fi
  fi
else
  fail "cpack: $(tail -n 30 "$tmp/cpack.log")"
fi

if [ $failures -ne 0 ]; then
  echo "$failures failure(s)"
  exit 1
fi
echo "PASS"
