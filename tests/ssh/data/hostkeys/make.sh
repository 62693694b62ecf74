#!/bin/sh
# Regenerates the host-key fixtures of the ssh tests with the real tools.
# Run by hand from this folder; the tests only read the files it writes.
. "$(dirname "$0")/../gen.sh"
rm -f ./*.key ./*.pub ./*.sshsig message

gen_kinds host
# PEM, the one form of DSA key that the private-key reader takes.
gen host_dsa -t dsa -m PEM

# Certificate authorities: OpenSSH signs with rsa-sha2-512 for an RSA one.
gen ca_ed25519 -t ed25519
gen ca_rsa -t rsa -b 2048

# Host certificates, named <key>-cert.pub as ssh-keygen writes them.
for k in ed25519 ecdsa256 ecdsa384 ecdsa521 rsa dsa; do
    ssh-keygen -q -s ca_ed25519.key -h -I "host-$k" -n host.test,other.test -z 7 host_$k.key.pub
done
# The RSA host key certified by the RSA authority too.
cp host_rsa.key.pub host_rsa_by_rsa.key.pub
ssh-keygen -q -s ca_rsa.key -h -I host-rsa-by-rsa -n host.test host_rsa_by_rsa.key.pub
rm host_rsa_by_rsa.key.pub
# A user certificate where a host certificate belongs.
cp host_ed25519.key.pub user_ed25519.key.pub
ssh-keygen -q -s ca_ed25519.key -I user -n someone user_ed25519.key.pub
rm user_ed25519.key.pub

# Signatures by OpenSSH itself (SSHSIG, the format of ssh-keygen -Y sign) over
# one message with every host key.
printf 'quoll host key fixture message\n' > message
for k in ed25519 ecdsa256 ecdsa384 ecdsa521 rsa dsa; do
    ssh-keygen -q -Y sign -f host_$k.key -n quoll-test message
    mv message.sig host_$k.sshsig
done
