#!/usr/bin/env bash
# Installs the build with `cmake --install --prefix <tmp>` and builds the Debian package with
# CPack, unpacks it with dpkg-deb -x, and checks both trees: the files where the framework
# search and the launcher expect them, the launcher valid, run paths relative to the
# executable, every library resolved inside the tree, the package's dependencies, and the
# unpacked executable started through PATH finding its own framework.
# Usage: check_install.sh <build folder>
set -uo pipefail
build=$(cd "${1:?usage: $0 <build folder>}" && pwd)
tmp=$(mktemp -d "${TMPDIR:-/tmp}/pelmora-install.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
unset LD_LIBRARY_PATH
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

app_id=org.pelmora.Pelmora
want_runpath='$ORIGIN/../Frameworks/Syphon.framework:$ORIGIN/../lib/pelmora'
want_framework_runpath='$ORIGIN/../../lib/pelmora'

runpath_of() { readelf -d "$1" | sed -n 's/.*(RUNPATH).*\[\(.*\)\]/\1/p'; }
rpath_of() { readelf -d "$1" | sed -n 's/.*(RPATH).*\[\(.*\)\]/\1/p'; }

# One installed tree, rooted at the prefix $1.
check_tree() {
  local p=$1 what=$2
  local f
  for f in bin/pelmora Frameworks/Syphon.framework/Syphon lib/pelmora/libpelmora_objc.so \
           share/applications/$app_id.desktop; do
    [ -f "$p/$f" ] || fail "$what: missing $f"
  done
  [ -x "$p/bin/pelmora" ] || fail "$what: bin/pelmora is not executable"

  # Icons in the hicolor sizes, each really of its size.
  local size
  for size in 32 128 256; do
    f=$p/share/icons/hicolor/${size}x${size}/apps/$app_id.png
    if [ ! -f "$f" ]; then
      fail "$what: missing icon ${size}x${size}"
    else
      file -b "$f" | grep -q "^PNG image data, $size x $size," || fail "$what: $f is $(file -b "$f")"
    fi
  done

  # The launcher: valid, and the values desktop environments match on.
  local desktop=$p/share/applications/$app_id.desktop
  if [ -f "$desktop" ]; then
    local report
    report=$(desktop-file-validate "$desktop" 2>&1) || fail "$what: desktop-file-validate: $report"
    [ -z "$report" ] || fail "$what: desktop-file-validate says: $report"
    local line
    for line in "Type=Application" "Name=Pelmora" "Exec=pelmora" "Icon=$app_id" \
                "Categories=AudioVideo;Video;" "StartupWMClass=Pelmora"; do
      grep -qxF "$line" "$desktop" || fail "$what: launcher lacks the line $line"
    done
  fi

  # Run paths: only relative to the file itself, no RPATH of the old kind.
  local exe=$p/bin/pelmora fw=$p/Frameworks/Syphon.framework/Syphon
  [ "$(runpath_of "$exe")" = "$want_runpath" ] || fail "$what: executable run paths '$(runpath_of "$exe")'"
  [ "$(runpath_of "$fw")" = "$want_framework_runpath" ] || fail "$what: framework run paths '$(runpath_of "$fw")'"
  [ -z "$(rpath_of "$exe")$(rpath_of "$fw")" ] || fail "$what: an RPATH entry is set"
  readelf -d "$exe" | grep -q 'NEEDED.*\[Syphon\]' || fail "$what: the executable does not require Syphon"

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
  grep -qF "Syphon => $p/bin/../Frameworks/Syphon.framework/Syphon " <<<"$resolved" \
    || fail "$what: Syphon is not taken from the tree: $(grep Syphon <<<"$resolved")"
  grep -qF "libpelmora_objc.so => $p/bin/../lib/pelmora/libpelmora_objc.so " <<<"$resolved" \
    || fail "$what: libpelmora_objc.so is not taken from the tree: $(grep objc <<<"$resolved")"

  # Started through PATH without a display: the framework search finds the tree's framework
  # (PATH gives it the path <prefix>/bin/pelmora, whose parent's parent is the prefix; the
  # one line on standard output), then start-up fails with 101.
  local out status
  out=$(cd "$tmp" && env -u DISPLAY -u WAYLAND_DISPLAY PATH="$p/bin:/usr/bin:/bin" \
        timeout 60 pelmora 2>"$tmp/stderr" </dev/null)
  status=$?
  [ $status -eq 101 ] || fail "$what: pelmora without a display ended with $status: $(cat "$tmp/stderr")"
  [ "$out" = "Successfully loaded Syphon framework dynamically from: $p/Frameworks/Syphon.framework/Syphon" ] \
    || fail "$what: pelmora said on standard output: $out"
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
      && grep -q "published as a PipeWire video" <<<"$description" || fail "Description: $description"
    depends=$(dpkg-deb -f "$deb" Depends)
    for lib in 'libwx[a-z]*-webview3\.2-[0-9]' 'libwxgtk3\.2-[0-9]' 'libwxbase3\.2-[0-9]' \
               'libwebkit2gtk-4\.0-[0-9]+' 'libpipewire-0\.3-[0-9]' 'libbrotli[0-9]' 'libc6'; do
      grep -Eq "(^|, )$lib( |,|$)" <<<"$depends" || fail "Depends lacks $lib: $depends"
    done
    grep -q "pelmora\|Syphon" <<<"$depends" && fail "Depends names a library of our own: $depends"
    # Nothing outside /usr.
    outside=$(dpkg-deb -c "$deb" | awk '{print $6}' | grep -v '^\./$' | grep -v '^\./usr/' || true)
    [ -z "$outside" ] || fail "files outside /usr: $outside"
    root=$tmp/root
    if dpkg-deb -x "$deb" "$root"; then
      check_tree "$root/usr" "dpkg-deb -x"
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
