// The client session on a hostile server's byte stream from its first
// byte: lines before the identification, the identification line, packet
// framing, KEXINIT, the key-exchange reply (host key, server value,
// signature) and anything else a server can send before keys are in place.
// The host-key check passes whatever the key, so the signature check and
// what follows it are reached too.
//
// Input: one byte that picks the size of the reads the stream arrives in,
// then the stream. No handshake is done per input, so this target is the
// fast one for everything before the host key is verified.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "session_checks.hpp"

namespace {

constexpr std::size_t kReadSizes[] = {1, 2, 5, 16, 64, 512, 4096, 1 << 20};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t piece = kReadSizes[data[0] % 8];
    ++data;
    --size;

    fuzz::QuietListener listener;
    ssh::SessionConfig config;
    config.client_identification = "SSH-2.0-quoll_fuzz";
    config.user = "fuzz";
    config.check_host_key = [](const ssh::HostKey&) -> sys::Status { return {}; };
    ssh::Session session(std::move(config), listener);
    listener.session = &session;

    ssh::Bytes out;
    for (std::size_t at = 0; at < size && !session.ended();) {
        const std::size_t n = std::min(piece, size - at);
        auto room = session.prepare_input(n);
        std::copy_n(data + at, n, room.begin());
        session.commit_input(n);
        session.take_output(out);
        out.clear();
        at += n;
    }
    fuzz::check_end(session, listener.ends);
    session.input_ended(sys::Error("EOF"));
    fuzz::check_end(session, listener.ends);
    return 0;
}
