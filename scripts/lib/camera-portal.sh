# Sourceable: the desktop's camera portal (xdg-desktop-portal and its permission store) on the
# current session bus, with the camera already allowed for programs outside a sandbox, as a
# user's "Grant Access" answer to the portal's first question stores it.
#
#   source scripts/lib/camera-portal.sh
#   camera_portal_start <folder for its log> || exit 1   # inside a pw_session_start session
#   camera_portal_is_camera_present                       # prints gdbus's "(<true>,)"
#   camera_portal_stop
#
# The portal starts helpers of its own through the bus (the document portal, the GTK
# backend): pw_session_stop ends those with the session.

source "$(dirname "${BASH_SOURCE[0]}")/processes.sh"

CAMERA_PORTAL_PIDS=()

_camera_portal_has_name() {
  gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
    --method org.freedesktop.DBus.NameHasOwner "$1" 2>/dev/null | grep -q true
}

camera_portal_start() {
  local log=${1:?folder}
  /usr/libexec/xdg-permission-store --replace </dev/null >"$log/permission-store.log" 2>&1 &
  CAMERA_PORTAL_PIDS+=($!)
  _pw_session_wait "the permission store" _camera_portal_has_name org.freedesktop.impl.portal.PermissionStore
  # Table "devices", entry "camera", app id "" (every unsandboxed program): yes.
  gdbus call --session --dest org.freedesktop.impl.portal.PermissionStore \
    --object-path /org/freedesktop/impl/portal/PermissionStore \
    --method org.freedesktop.impl.portal.PermissionStore.SetPermission \
    devices true camera '' "['yes']" >/dev/null || { echo "camera_portal_start: no permission store" >&2; return 1; }
  /usr/libexec/xdg-desktop-portal --replace </dev/null >"$log/portal.log" 2>&1 &
  CAMERA_PORTAL_PIDS+=($!)
  _pw_session_wait "the portal" _camera_portal_has_name org.freedesktop.portal.Desktop
}

camera_portal_is_camera_present() {
  gdbus call --session --dest org.freedesktop.portal.Desktop --object-path /org/freedesktop/portal/desktop \
    --method org.freedesktop.DBus.Properties.Get org.freedesktop.portal.Camera IsCameraPresent 2>&1
}

camera_portal_stop() {
  end_processes ${CAMERA_PORTAL_PIDS[@]+"${CAMERA_PORTAL_PIDS[@]}"}
  CAMERA_PORTAL_PIDS=()
}
