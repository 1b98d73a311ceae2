# Sourceable: what every session of the harness does with the processes it starts.

# Ends the processes named (an empty name is skipped): each is told to end, in the order
# given, then each is waited for.
end_processes() {
  local pid
  for pid in "$@"; do
    [ -n "$pid" ] && kill "$pid" 2>/dev/null
  done
  for pid in "$@"; do
    [ -n "$pid" ] && wait "$pid" 2>/dev/null
  done
  return 0
}

# Runs the command, quietly, until it succeeds: true once it does, false after $1 seconds.
#   ready_within <seconds> <command...>
ready_within() {
  local limit=$1; shift
  local deadline=$(( $(date +%s%N) + limit * 1000000000 ))
  until "$@" >/dev/null 2>&1; do
    [ "$(date +%s%N)" -ge "$deadline" ] && return 1
    sleep 0.02
  done
}
