// The client session fed hostile server input. The first byte picks where
// the input goes in:
//   0: raw, as the server's byte stream right after its identification line
//      (packet framing, KEXINIT and everything before keys);
//   1: after a real handshake and login with one open channel, each piece
//      of input sealed as one packet with the server's keys;
//   2: the same, but right after the service accept (login messages);
//   3: the same, but before the server's key-exchange reply.
// Pieces are [u16 length][payload]. The session must end cleanly or carry
// on; it must never crash, hang or allocate without bound.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "scripted_server.hpp"

namespace {

using namespace ssh;
using namespace ssh::test;

class Quiet : public SessionListener {
public:
    void on_authenticated() override {}
    void on_connection_end(const sys::Error&) override { ++ends; }
    void on_channel_open(std::uint32_t, const sys::Status&) override {}
    void on_channel_data(std::uint32_t id, ByteView data) override {
        if (session) session->consumed(id, data.size());
    }
    void on_channel_eof(std::uint32_t) override {}
    void on_channel_close(std::uint32_t id) override {
        if (session) session->release(id);
    }
    void on_channel_window(std::uint32_t) override {}
    Session* session = nullptr;
    int ends = 0;
};

// What must hold whatever the server sent: the end is reported once, and a
// dead session sends nothing more.
void check_end(Session& session, int end_calls) {
    if (end_calls > 1 || session.ended() != (end_calls == 1)) __builtin_trap();
    if (!session.ended()) return;
    Bytes out;
    session.take_output(out);
    session.send_data(0, as_bytes("x"));
    session.send_eof(0);
    session.consumed(0, 1 << 20);
    session.open_direct_tcpip("h", 1);
    if (session.has_output()) __builtin_trap();
}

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

void raw_stream(const std::uint8_t* data, std::size_t size) {
    Quiet listener;
    SessionConfig config = Link::default_config();
    config.check_host_key = [](const HostKey&) -> sys::Status { return {}; };
    Session session(std::move(config), listener);
    listener.session = &session;
    const std::string ident = "SSH-2.0-fuzz\r\n";
    Bytes input(ident.begin(), ident.end());
    input.insert(input.end(), data, data + size);
    // Two reads, so a packet split across reads is covered too.
    const std::size_t half = input.size() / 2;
    for (auto [from, n] : {std::pair{std::size_t{0}, half}, std::pair{half, input.size() - half}}) {
        if (session.ended()) break;
        auto room = session.prepare_input(n);
        std::copy_n(input.begin() + static_cast<std::ptrdiff_t>(from), n, room.begin());
        session.commit_input(n);
        Bytes out;
        session.take_output(out);
    }
    check_end(session, listener.ends);
    session.input_ended(sys::Error("EOF"));
    check_end(session, listener.ends);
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
    check_end(link.session, link.recorder.end_calls);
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
    check_end(link.session, link.recorder.end_calls);
    link.session.input_ended(sys::Error("EOF"));
    check_end(link.session, link.recorder.end_calls);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    switch (data[0] % 4) {
        case 0: raw_stream(data + 1, size - 1); break;
        case 1: scripted(data + 1, size - 1, std::nullopt); break;
        case 2: scripted(data + 1, size - 1, Step::AfterServiceAccept); break;
        case 3: scripted(data + 1, size - 1, Step::BeforeReply); break;
    }
    return 0;
}
