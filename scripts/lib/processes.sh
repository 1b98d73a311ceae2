# Sourceable: ending the background processes a session started.

# Ends each process named (an empty name is skipped), in the order given, and waits for it.
end_processes() {
  local pid
  for pid in "$@"; do
    [ -n "$pid" ] || continue
    kill "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  done
}

# Runs the command, quietly, until it succeeds: true once it does, false after 5 s.
answers_soon() {
  local i
  for i in $(seq 1 250); do
    "$@" >/dev/null 2>&1 && return 0
    sleep 0.02
  done
  return 1
}
