#!/usr/bin/env bash
# The OBS-like client against a plain test camera, GStreamer's pipewiresink at a fixed 30/1:
# it lists the camera's one format and takes it at that rate. Runs inside a PipeWire session
# of its own (native/tests/run_with_pipewire.sh).
#   test_camera.sh <camera_client>
set -uo pipefail
client=${1:?usage: $0 <camera_client>}
dir=$(mktemp -d)
camera_pid=
cleanup() {
  [ -n "$camera_pid" ] && kill "$camera_pid" 2>/dev/null && wait "$camera_pid" 2>/dev/null
  rm -rf "$dir"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

timeout 120 gst-launch-1.0 -q videotestsrc is-live=true \
  ! video/x-raw,format=RGBA,width=1230,height=1440,framerate=30/1 \
  ! pipewiresink mode=provide client-name=PelmoraTestCamera \
    stream-properties="props,media.class=Video/Source,media.role=Camera,node.name=PelmoraTestCamera,node.description=PelmoraTestCamera" \
  </dev/null >"$dir/camera.log" 2>&1 &
camera_pid=$!
for _ in $(seq 1 100); do
  pw-cli ls Node 2>/dev/null | grep -q 'node.name = "PelmoraTestCamera"' && break
  sleep 0.1
done

listed=$("$client" list PelmoraTestCamera) || fail "the client lists nothing: $listed"
echo "$listed"
[ "$listed" = "entry 0 RGBA 1230x1440 rates 30/1" ] || fail "listed: $listed"

# Taken for up to 20 s; done once a second's worth of pictures has come.
"$client" take PelmoraTestCamera --seconds 20 >"$dir/take.log" 2>&1 &
take_pid=$!
got=0
for _ in $(seq 1 200); do
  frames=$(sed -n 's/^frames //p' "$dir/take.log" | tail -n1)
  if [ "${frames:-0}" -ge 30 ]; then got=1; break; fi
  sleep 0.1
done
kill "$take_pid" 2>/dev/null; wait "$take_pid" 2>/dev/null
cat "$dir/take.log"
grep -qx "chose RGBA 1230x1440 rate 30/1" "$dir/take.log" || fail "did not choose RGBA 1230x1440 at 30/1"
grep -qx "format RGBA 1230x1440 rate 30/1" "$dir/take.log" || fail "not negotiated at 30/1"
[ "$got" = 1 ] || fail "fewer than 30 pictures in 20 s"
echo PASS
