#!/usr/bin/env bash
# A throwaway OpenSSH server on a loopback port, and quoll in front of it.
# Everything lives in a temporary directory that is removed on exit.
set -euo pipefail

quoll=${1:-build/quoll}
quoll=$(cd "$(dirname "$quoll")" && pwd)/$(basename "$quoll")
dir=$(mktemp -d -t quoll-demo-XXXXXX)
home=$dir/home
mkdir -p "$home/.ssh" /run/sshd
chmod 700 "$home/.ssh"

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
ssh_port=$(free_port)
proxy_port=$(free_port)

ssh-keygen -q -t ed25519 -N '' -C demo -f "$dir/host_key"
ssh-keygen -q -t ed25519 -N '' -C demo -f "$home/.ssh/id_ed25519"
cp "$home/.ssh/id_ed25519.pub" "$dir/authorized_keys"
echo "[127.0.0.1]:$ssh_port $(cut -d' ' -f1,2 "$dir/host_key.pub")" > "$home/.ssh/known_hosts"
cat > "$dir/sshd_config" <<CONF
Port $ssh_port
ListenAddress 127.0.0.1
HostKey $dir/host_key
AuthorizedKeysFile $dir/authorized_keys
PidFile $dir/sshd.pid
StrictModes no
UsePAM no
PasswordAuthentication no
KbdInteractiveAuthentication no
PermitRootLogin prohibit-password
AllowTcpForwarding yes
CONF

sshd_pid=
cleanup() {
  [ -n "$sshd_pid" ] && kill "$sshd_pid" 2>/dev/null || true
  rm -rf "$dir"
}
trap cleanup EXIT INT TERM

"$(command -v sshd || echo /usr/sbin/sshd)" -D -e -f "$dir/sshd_config" 2>"$dir/sshd.log" &
sshd_pid=$!
for _ in $(seq 50); do
  (exec 3<>/dev/tcp/127.0.0.1/$ssh_port) 2>/dev/null && break
  sleep 0.1
done

cat <<MSG
sshd listens on 127.0.0.1:$ssh_port; quoll will listen on 127.0.0.1:$proxy_port.
Try, in another terminal:
  curl -x http://127.0.0.1:$proxy_port http://example.com/      (plain forwarding)
  curl -x http://127.0.0.1:$proxy_port https://example.com/     (CONNECT tunnel)
(this machine's sshd reaches only what it can reach itself). Ctrl-C ends the demo.
MSG
HOME=$home "$quoll" -d -H 127.0.0.1 -P "$ssh_port" -U "$(id -un)" -K "$home/.ssh/id_ed25519" -p "$proxy_port"
