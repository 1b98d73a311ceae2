#!/usr/bin/env bash
# A browser takes the video as a camera, the way browser studios and conferencing pages do on
# Linux: Debian's Chromium with its PipeWire camera reaches "Pelmora" through the desktop's
# camera portal (xdg-desktop-portal) on this session's own bus; see browser_camera.js.
# Usage: browser_camera.sh <build bin folder>
set -uo pipefail
BIN=${1:?usage: $0 <build bin folder>}
HERE=$(cd "$(dirname "$0")" && pwd)
source "$HERE/session.sh"
source "$HERE/../../scripts/lib/camera-portal.sh"

cleanup() {
  camera_portal_stop
  op_session_stop
}
trap cleanup EXIT

op_session_start "$BIN" pipewire || { op_dump; exit 1; }
for _ in $(seq 1 150); do
  pw-cli ls Node 2>/dev/null | grep -q 'node.name = "Pelmora"' && break
  sleep 0.2
done
# The portal reads the cameras once when it starts (1.16): start it once the source is there.
# The camera permission is given beforehand, as a user's "Grant Access" would store it.
camera_portal_start "$OP_TMP" || { op_dump; exit 1; }
present=$(camera_portal_is_camera_present)
[ "$present" = "(<true>,)" ] || { echo "FAIL: the camera portal says IsCameraPresent $present" >&2; op_dump; exit 1; }

export OP_ARTIFACTS=${OP_ARTIFACTS:-$OP_TMP/artifacts}
if ! node "$HERE/browser_camera.js"; then
  op_dump
  tail -n 20 "$OP_TMP/portal.log" >&2
  [ -d "$OP_ARTIFACTS" ] && OP_KEEP_TMP=1
  exit 1
fi
echo "PASS"
