# Sourced by the make.sh of each fixture folder (hostkeys/, keys/): works in
# that folder and stops at the first error.
set -eu
cd "$(dirname "$0")"

gen() { # gen <name> <ssh-keygen args...>: key <name>.key and <name>.key.pub
    name=$1; shift
    ssh-keygen -q -N '' -C "$name" "$@" -f "$name.key"
}

gen_kinds() { # gen_kinds <prefix>: <prefix>_ed25519, _ecdsa256, _ecdsa384, _ecdsa521 and _rsa (2048 bits)
    gen "$1_ed25519" -t ed25519
    gen "$1_ecdsa256" -t ecdsa -b 256
    gen "$1_ecdsa384" -t ecdsa -b 384
    gen "$1_ecdsa521" -t ecdsa -b 521
    gen "$1_rsa" -t rsa -b 2048
}
