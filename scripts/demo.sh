#!/usr/bin/env bash
# A throwaway OpenSSH server on a loopback port, and quoll in front of it.
# The server, its HOME and keys come from throwaway_sshd.py, which keeps them
# in a temporary directory and removes it when it is ended.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
quoll=${1:-build/quoll}
quoll=$(cd "$(dirname "$quoll")" && pwd)/$(basename "$quoll")

helper_pid= quoll_pid=
cleanup() {
  trap - EXIT INT TERM HUP
  for pid in $quoll_pid $helper_pid; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

# Its first line: the port, the HOME (whose known_hosts trusts the server)
# and the user key; it stays until it is ended.
exec 3< <(exec python3 -B "$here/throwaway_sshd.py" --comment demo --prefix quoll-demo- -o LogLevel=INFO)
helper_pid=$!
read -r ssh_port home key <&3 || { echo "the throwaway sshd did not start" >&2; exit 1; }
proxy_port=$(PYTHONPATH=$here python3 -B -c 'import throwaway_sshd; print(throwaway_sshd.free_port())')

cat <<MSG
sshd listens on 127.0.0.1:$ssh_port; quoll will listen on 127.0.0.1:$proxy_port.
Try, in another terminal:
  curl -x http://127.0.0.1:$proxy_port http://example.com/      (plain forwarding)
  curl -x http://127.0.0.1:$proxy_port https://example.com/     (CONNECT tunnel)
(this machine's sshd reaches only what it can reach itself). Ctrl-C ends the demo.
MSG
# In the background, so that a signal to this script ends the demo at once.
HOME=$home "$quoll" -d -H 127.0.0.1 -P "$ssh_port" -U "$(id -un)" -K "$key" -p "$proxy_port" 3<&- &
quoll_pid=$!
wait "$quoll_pid"
