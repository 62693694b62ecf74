// The client session fed hostile messages by a real (scripted) server,
// sealed with the keys of the moment. The first byte picks where they go
// in:
//   0: after the handshake and login, with one open channel, each message
//      followed by some traffic of the client's own;
//   1-5: in the first key exchange, at a step of the server's handshake:
//      before its KEXINIT, before its reply, before its NEWKEYS, right
//      after it, or right after the service accept (login messages).
// Messages are [u16 length][payload]. The session must end cleanly or carry
// on; it must never crash, hang or allocate without bound. Every input
// pays for one handshake; what comes before any key is fuzzed faster by
// fuzz_session_stream.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "scripted_server.hpp"
#include "session_checks.hpp"

namespace {

using namespace ssh;
using namespace ssh::test;

std::vector<Bytes> pieces(const std::uint8_t* data, std::size_t size) {
    std::vector<Bytes> out;
    std::size_t at = 0;
    while (at + 2 <= size) {
        std::size_t n = (std::size_t{data[at]} << 8) | data[at + 1];
        at += 2;
        n = std::min(n, size - at);
        out.emplace_back(data + at, data + at + n);
        at += n;
    }
    return out;
}

void scripted(const std::uint8_t* data, std::size_t size, std::optional<Step> at) {
    const auto messages = pieces(data, size);
    ServerOptions options;
    options.ciphers = {"aes128-gcm@openssh.com"};
    if (at)
        options.on_step = [&](ScriptedServer& s, Step step) {
            if (step == *at && s.exchanges_done() == 0)
                for (const Bytes& m : messages) s.send(m);
        };
    Link link(options);
    link.pump();
    fuzz::check_end(link.session, link.recorder.end_calls);
    if (at) return;
    if (!link.recorder.authenticated) __builtin_trap();  // the handshake itself must work
    const std::uint32_t id = link.open_channel(1 << 20, 4096);
    for (const Bytes& m : messages) {
        link.server.send(m);
        link.to_client();
        if (link.session.ended()) break;
        link.session.send_data(id, as_bytes("some data"));
        link.session.consumed(id, 100);
        link.to_server();
    }
    fuzz::check_end(link.session, link.recorder.end_calls);
    link.session.input_ended(sys::Error("EOF"));
    fuzz::check_end(link.session, link.recorder.end_calls);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static constexpr Step kSteps[] = {Step::BeforeKexInit, Step::BeforeReply, Step::BeforeNewKeys, Step::AfterNewKeys,
                                      Step::AfterServiceAccept};
    if (size == 0) return 0;
    const unsigned mode = data[0] % 6;
    scripted(data + 1, size - 1, mode == 0 ? std::nullopt : std::optional<Step>(kSteps[mode - 1]));
    return 0;
}
