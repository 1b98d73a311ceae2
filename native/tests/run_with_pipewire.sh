#!/usr/bin/env bash
# Runs a command inside a private PipeWire session (D-Bus, pipewire, wireplumber) that is
# started here and stopped afterwards, whatever the command's outcome.
set -u
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=../../scripts/lib/pipewire-session.sh
source "$here/../../scripts/lib/pipewire-session.sh"
pw_session_start || exit 1
trap pw_session_stop EXIT
"$@"
