// The private-key reader on arbitrary file contents: PEM armour, the DER
// forms inside it and OpenSSH's own container.
#include <cstddef>
#include <cstdint>

#include "ssh/private_key.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto key = ssh::parse_private_key(ssh::ByteView(data, size));
    if (key) {
        // A key that parsed must give a well-formed public blob.
        if (key.value()->public_blob().empty()) __builtin_trap();
    }
    return 0;
}
