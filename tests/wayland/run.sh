#!/usr/bin/env bash
# Runs one check script against the whole application on a headless Wayland desktop: the
# session of tests/operator/run.sh (private bus and PipeWire, the real pelmora on 45300) with
# sway in place of Xvfb (scripts/lib/wayland-session.sh), pelmora on Wayland natively.
#
#   run.sh <script> <bin folder> <wl_keys program>
#
# sway refuses to run as root: run as root (as CI does), the whole session runs as the
# unprivileged user pelmora-test (made here when missing), with a home and runtime folder of
# its own. When that user cannot read the build (a checkout in root's home), the build is
# installed into a folder it can read and the application runs from there.
set -uo pipefail
usage="usage: $0 <script> <bin folder> <wl_keys program>"
script=${1:?$usage}
bin=${2:?$usage}
keys=${3:?$usage}
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
run=(--env PELMORA_SESSION_DISPLAY=wayland --exits 0 --time-limit 360)

if [ "$(id -u)" -ne 0 ]; then
  exec bash "$top/tests/operator/run.sh" "$script" "$bin" "${run[@]}" -- "$keys"
fi

user=pelmora-test
if ! id -u "$user" >/dev/null 2>&1; then
  useradd --system --user-group --no-create-home --home-dir /nonexistent \
    --shell /usr/sbin/nologin "$user" || { echo "FAIL: cannot make the user $user" >&2; exit 1; }
fi
work=$(mktemp -d "${TMPDIR:-/tmp}/pelmora-wayland-user.XXXXXX") || exit 1
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"
install -d -o "$user" -g "$user" -m 700 "$work/home"
as_user() {
  setpriv --reuid="$user" --regid="$user" --init-groups \
    env HOME="$work/home" USER="$user" LOGNAME="$user" TMPDIR=/tmp "$@"
}

# What the user runs must be readable by it; else a copy it can read.
if ! as_user test -r "$script" -a -r "$top/scripts/lib/app-session.sh" -a -r "$top/tests/operator/run.sh" \
       -a -x "$bin/pelmora" -a -x "$keys"; then
  echo "run.sh: $user cannot read the build here: running a copy" >&2
  cmake --install "$bin/.." --prefix "$work/prefix" >"$work/install.log" 2>&1 \
    || { echo "FAIL: cmake --install:" >&2; tail -n 20 "$work/install.log" >&2; exit 1; }
  mkdir -p "$work/tree/scripts" "$work/tree/tests"
  cp -r "$top/scripts/lib" "$work/tree/scripts/"
  cp -r "$top/tests/operator" "$top/tests/wayland" "$work/tree/tests/"
  cp "$keys" "$work/wl_keys"
  chmod -R a+rX "$work/prefix" "$work/tree" "$work/wl_keys"
  top=$work/tree
  script=$top/tests/wayland/$(basename "$script")
  bin=$work/prefix/bin
  keys=$work/wl_keys
fi

# Not exec: the folder above goes when the session has ended.
as_user bash "$top/tests/operator/run.sh" "$script" "$bin" "${run[@]}" -- "$keys"
