#pragma once
// What both session targets hold the client session to, whatever the
// server sent.
#include <cstdint>

#include "ssh/session.hpp"

namespace fuzz {

// A listener that takes every byte at once and lets go of closed channels,
// as the connection's driver does, and counts the ends.
class QuietListener : public ssh::SessionListener {
public:
    void on_authenticated() override {}
    void on_connection_end(const sys::Error&) override { ++ends; }
    void on_channel_open(std::uint32_t, const sys::Status&) override {}
    void on_channel_data(std::uint32_t id, ssh::ByteView data) override {
        if (session) session->consumed(id, data.size());
    }
    void on_channel_eof(std::uint32_t) override {}
    void on_channel_close(std::uint32_t id) override {
        if (session) session->release(id);
    }
    void on_channel_window(std::uint32_t) override {}

    ssh::Session* session = nullptr;
    int ends = 0;
};

// The end is reported once, and a dead session sends nothing more.
inline void check_end(ssh::Session& session, int end_calls) {
    if (end_calls > 1 || session.ended() != (end_calls == 1)) __builtin_trap();
    if (!session.ended()) return;
    ssh::Bytes out;
    session.take_output(out);
    session.send_data(0, ssh::as_bytes("x"));
    session.send_eof(0);
    session.consumed(0, 1 << 20);
    session.open_direct_tcpip("h", 1);
    if (session.has_output()) __builtin_trap();
}

}  // namespace fuzz
