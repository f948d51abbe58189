# Starts the servers the tests need on 127.0.0.1 and stops them, by PID, when the shell exits.
# Source it, then call `test_servers_start`. Each server has a fragment in scripts/servers/
# that defines `start_server_<name>` and exports the addresses the tests read (QUILLET_*).
#
# Helpers for fragments:
#   spawn NAME CMD...        run CMD in the background, log to $QUILLET_RUN_DIR/NAME.log, stop on exit
#   wait_until SECONDS DESC CMD...   poll CMD every 0.1 s until it succeeds, or fail
#   on_exit CMD...           run CMD (as a string) when the servers are stopped, before the kills

QUILLET_ROOT=${QUILLET_ROOT:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)}
QUILLET_RUN_DIR=${QUILLET_RUN_DIR:-$(mktemp -d /tmp/quillet-servers.XXXXXX)}
export QUILLET_ROOT QUILLET_RUN_DIR
_quillet_pids=()
_quillet_exit_cmds=()

spawn() {
  local name=$1; shift
  "$@" >"$QUILLET_RUN_DIR/$name.log" 2>&1 &
  _quillet_pids+=("$!")
}

on_exit() { _quillet_exit_cmds+=("$*"); }

wait_until() {
  local seconds=$1 desc=$2; shift 2
  local deadline=$((SECONDS + seconds))
  until "$@" >/dev/null 2>&1; do
    if [ $SECONDS -ge $deadline ]; then
      echo "test-servers: $desc did not come up within ${seconds}s; logs in $QUILLET_RUN_DIR" >&2
      return 1
    fi
    sleep 0.1
  done
}

test_servers_stop() {
  local i
  for ((i=${#_quillet_exit_cmds[@]}-1; i>=0; i--)); do eval "${_quillet_exit_cmds[$i]}" >/dev/null 2>&1 || true; done
  for ((i=${#_quillet_pids[@]}-1; i>=0; i--)); do kill "${_quillet_pids[$i]}" 2>/dev/null || true; done
  for pid in "${_quillet_pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  _quillet_pids=(); _quillet_exit_cmds=()
}

# Starts every server, or only those named: test_servers_start redis mongo
test_servers_start() {
  trap test_servers_stop EXIT
  local fragment name
  for fragment in "$QUILLET_ROOT"/scripts/servers/*.sh; do
    [ -e "$fragment" ] || continue
    # shellcheck source=/dev/null
    source "$fragment"
  done
  local wanted=("$@")
  if [ ${#wanted[@]} -eq 0 ]; then
    mapfile -t wanted < <(declare -F | awk '{print $3}' | grep '^start_server_' | sed 's/^start_server_//')
  fi
  for name in "${wanted[@]}"; do
    echo "test-servers: starting $name"
    "start_server_$name" || return 1
  done
}
