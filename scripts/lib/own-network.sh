#!/usr/bin/env bash
# Runs a command in a network of its own: a new network namespace whose only interface is its
# loopback, brought up. The application's listener address is fixed (127.0.0.1:45300), so two
# whole-application tests can run side by side only when each has its own loopback; X
# servers' abstract sockets and the session bus's are per namespace as well. Files, users
# and processes are shared as before: a command run as another user from inside (setpriv)
# stays in the namespace.
#
#   own-network.sh <command> [args...]
#   own-network.sh --check     # status 0 when a namespace can be made here (root only)
set -uo pipefail
if [ "${1:-}" = --check ]; then
  [ "$(id -u)" -eq 0 ] && unshare -n ip link set lo up 2>/dev/null
  exit
fi
[ $# -gt 0 ] || { echo "usage: $0 <command> [args...]" >&2; exit 2; }
if [ "$(id -u)" -ne 0 ]; then
  echo "own-network.sh: a network namespace needs root; run the tests as root, or configure" \
       "the build as the user who runs them (the tests then take turns with the port)" >&2
  exit 1
fi
# shellcheck disable=SC2016
exec unshare -n bash -c 'ip link set lo up || { echo "own-network.sh: no loopback" >&2; exit 1; }
exec "$@"' own-network "$@"
