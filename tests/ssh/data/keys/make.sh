#!/bin/sh
# Regenerates the private-key fixtures of the ssh tests with the real tools.
# Run by hand from this folder; the tests only read the files it writes.
. "$(dirname "$0")/../gen.sh"
rm -f ./*.key ./*.pub ./*.pem known_hosts_hashed

# OpenSSH's own format.
gen_kinds openssh
gen openssh_dsa -t dsa

# Traditional PEM (PKCS #1, SEC 1, the DSA sequence).
gen pem_rsa -t rsa -b 2048 -m PEM
gen pem_ecdsa256 -t ecdsa -b 256 -m PEM
gen pem_ecdsa521 -t ecdsa -b 521 -m PEM
gen pem_dsa -t dsa -m PEM

# PKCS #8.
gen pkcs8_rsa -t rsa -b 2048 -m PKCS8
gen pkcs8_ecdsa384 -t ecdsa -b 384 -m PKCS8
openssl genpkey -algorithm ED25519 -out pkcs8_ed25519.key
# ssh-keygen cannot read this form: the SSH blob is the raw key behind its name.
{ printf 'ssh-ed25519 '
  { printf '\000\000\000\013ssh-ed25519\000\000\000\040'
    openssl pkey -in pkcs8_ed25519.key -pubout -outform DER | tail -c 32
  } | base64 -w0
  echo ' pkcs8_ed25519'
} > pkcs8_ed25519.key.pub

# Kinds and sizes that cannot sign here.
openssl genpkey -algorithm X25519 -out pkcs8_x25519.key
openssl ecparam -name secp256k1 -genkey -noout -out sec1_secp256k1.key
openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:secp256k1 -out pkcs8_secp256k1.key
openssl genpkey -genparam -algorithm DSA -pkeyopt dsa_paramgen_bits:2048 -out dsa2048.params
openssl genpkey -paramfile dsa2048.params | openssl pkey -traditional -out pem_dsa2048.key
openssl genpkey -genparam -algorithm DSA -pkeyopt dsa_paramgen_bits:1024 \
    -pkeyopt dsa_paramgen_q_bits:224 -out dsa1024_224.params
openssl genpkey -paramfile dsa1024_224.params | openssl pkey -traditional -out pem_dsa_q224.key
rm -f dsa2048.params dsa1024_224.params

# Passphrase protected, in each form.
ssh-keygen -q -N secret -C enc -t ed25519 -f enc_openssh.key
ssh-keygen -q -N secret -C enc -t rsa -b 2048 -m PEM -f enc_pem_rsa.key
ssh-keygen -q -N secret -C enc -t ecdsa -b 256 -m PEM -f enc_pem_ecdsa.key
openssl genpkey -algorithm ED25519 -aes-256-cbc -pass pass:secret -out enc_pkcs8.key
rm -f enc_*.key.pub

# A certificate where a key is expected.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout /dev/null \
    -subj /CN=quoll-test -days 1 -out certificate.pem 2>/dev/null

# Hashed known_hosts entries, as ssh-keygen -H writes them.
key=$(cut -d' ' -f1,2 openssh_ecdsa256.key.pub)
printf 'hashed.test %s\n[hashed.test]:2222 %s\n' "$key" "$key" > known_hosts_hashed
ssh-keygen -q -H -f known_hosts_hashed
rm -f known_hosts_hashed.old
