// The connection protocol (RFC 4254): "direct-tcpip" channels with flow
// control and half-close; requests from the server are refused politely.
#include <algorithm>

#include "ssh/messages.hpp"
#include "ssh/session.hpp"

namespace ssh {

namespace {

std::string open_failure_reason(std::uint32_t code) {
    switch (code) {
        case 1: return "administratively prohibited";
        case 2: return "connect failed";
        case 3: return "unknown channel type";
        case 4: return "resource shortage";
        default: return "unknown reason " + std::to_string(code);
    }
}

}  // namespace

Session::Channel* Session::find_channel(std::uint32_t id) {
    if (id >= channels_.size() || !channels_[id]) return nullptr;
    return channels_[id].get();
}

void Session::end_channels() {
    // The driver tells every channel's owner through on_connection_end;
    // nothing more can be sent or received on them.
    for (auto& c : channels_)
        if (c) c->phase = Channel::Phase::Closed;
}

std::uint32_t Session::open_direct_tcpip(std::string_view host, std::uint32_t port) {
    std::uint32_t id = 0;
    while (id < channels_.size() && channels_[id]) ++id;
    if (id == channels_.size()) channels_.emplace_back();
    channels_[id] = std::make_unique<Channel>();
    channels_[id]->local_window = config_.channel_window;

    Writer w;
    w.byte(msg::kChannelOpen)
        .string("direct-tcpip")
        .u32(id)
        .u32(config_.channel_window)
        .u32(config_.channel_max_packet)
        .string(host)
        .u32(port)
        .string("0.0.0.0")
        .u32(0);
    send(w.bytes());
    return id;
}

std::size_t Session::send_data(std::uint32_t id, ByteView data) {
    Channel* c = find_channel(id);
    if (!c || c->phase != Channel::Phase::Open || c->eof_sent || c->close_sent) return 0;
    std::size_t sent = 0;
    while (sent < data.size() && c->remote_window > 0) {
        const std::size_t n = std::min<std::size_t>({data.size() - sent, c->remote_window, c->remote_max_packet});
        send_channel_data(c->remote_id, data.subspan(sent, n));
        c->remote_window -= static_cast<std::uint32_t>(n);
        sent += n;
    }
    return sent;
}

std::uint32_t Session::send_window(std::uint32_t id) const {
    if (id >= channels_.size() || !channels_[id]) return 0;
    return channels_[id]->remote_window;
}

void Session::send_eof(std::uint32_t id) {
    Channel* c = find_channel(id);
    if (!c || c->phase != Channel::Phase::Open || c->eof_sent || c->close_sent) return;
    c->eof_sent = true;
    Writer w;
    w.byte(msg::kChannelEof).u32(c->remote_id);
    send(w.bytes());
}

void Session::send_close(std::uint32_t id) {
    Channel* c = find_channel(id);
    if (!c || c->phase != Channel::Phase::Open || c->close_sent) return;
    c->close_sent = true;
    Writer w;
    w.byte(msg::kChannelClose).u32(c->remote_id);
    send(w.bytes());
}

void Session::consumed(std::uint32_t id, std::size_t n) {
    Channel* c = find_channel(id);
    if (!c || c->phase != Channel::Phase::Open || c->close_sent || c->close_received) return;
    c->credit += n;
    // Grant the window back in large steps, well before the server runs dry.
    if (c->credit < config_.channel_window / 4) return;
    const auto grant = static_cast<std::uint32_t>(c->credit);
    c->credit = 0;
    c->local_window += grant;
    Writer w;
    w.byte(msg::kChannelWindowAdjust).u32(c->remote_id).u32(grant);
    send(w.bytes());
}

void Session::release(std::uint32_t id) {
    Channel* c = find_channel(id);
    if (!c) return;
    c->released = true;
    if (c->phase == Channel::Phase::Open && !c->close_sent) send_close(id);
    // An id is free again once the server can no longer refer to it.
    if (c->phase == Channel::Phase::Closed || c->close_received) channels_[id].reset();
}

void Session::handle_connection(std::uint8_t type, Reader& r) {
    if (type == msg::kGlobalRequest) {
        r.text();
        const bool want_reply = r.boolean();
        if (!r.ok()) return fail(sys::Error("ssh: malformed GLOBAL_REQUEST message"));
        if (want_reply) {
            Writer w;
            w.byte(msg::kRequestFailure);
            send(w.bytes());
        }
        return;
    }
    if (type == msg::kExtInfo || type == msg::kUserAuthBanner || type == msg::kRequestSuccess ||
        type == msg::kRequestFailure)
        return;
    if (type == msg::kChannelOpen) {
        // We accept no channels from the server.
        r.text();
        const std::uint32_t sender = r.u32();
        if (!r.ok()) return fail(sys::Error("ssh: malformed CHANNEL_OPEN message"));
        Writer w;
        w.byte(msg::kChannelOpenFailure).u32(sender).u32(3).string("unknown channel type").string("");
        send(w.bytes());
        return;
    }
    if (type < msg::kChannelOpenConfirmation || type > msg::kChannelFailure) {
        Writer w;
        w.byte(msg::kUnimplemented).u32(reader_.sequence() - 1);
        send(w.bytes());
        return;
    }

    const std::uint32_t id = r.u32();
    if (!r.ok()) return fail(sys::Error("ssh: malformed channel message"));
    Channel* c = find_channel(id);
    if (!c || c->phase == Channel::Phase::Closed) return fail(sys::Error("ssh: invalid channel " + std::to_string(id)));

    switch (type) {
        case msg::kChannelOpenConfirmation: {
            if (c->phase != Channel::Phase::Opening) return fail(sys::Error("ssh: channel " + std::to_string(id) + " already open"));
            c->remote_id = r.u32();
            c->remote_window = r.u32();
            c->remote_max_packet = r.u32();
            if (!r.ok() || c->remote_max_packet == 0) return fail(sys::Error("ssh: malformed CHANNEL_OPEN_CONFIRMATION message"));
            c->phase = Channel::Phase::Open;
            if (c->released) return send_close(id);
            return listener_.on_channel_open(id, {});
        }
        case msg::kChannelOpenFailure: {
            if (c->phase != Channel::Phase::Opening) return fail(sys::Error("ssh: channel " + std::to_string(id) + " already open"));
            const std::uint32_t code = r.u32();
            const std::string_view description = r.text();
            if (!r.ok()) return fail(sys::Error("ssh: malformed CHANNEL_OPEN_FAILURE message"));
            c->phase = Channel::Phase::Closed;
            const bool released = c->released;
            if (released) channels_[id].reset();
            else
                listener_.on_channel_open(id, sys::Error("ssh: rejected: " + open_failure_reason(code) + " (" +
                                                         std::string(description) + ")"));
            return;
        }
        default:
            break;
    }
    if (c->phase != Channel::Phase::Open) return fail(sys::Error("ssh: channel " + std::to_string(id) + " is not open"));

    switch (type) {
        case msg::kChannelWindowAdjust: {
            const std::uint32_t add = r.u32();
            if (!r.ok()) return fail(sys::Error("ssh: malformed CHANNEL_WINDOW_ADJUST message"));
            if (std::uint64_t{c->remote_window} + add > 0xFFFFFFFFu)
                return fail(sys::Error("ssh: invalid window update for " + std::to_string(add) + " bytes"));
            c->remote_window += add;
            if (!c->released) listener_.on_channel_window(id);
            return;
        }
        case msg::kChannelData:
        case msg::kChannelExtendedData: {
            if (type == msg::kChannelExtendedData) r.u32();
            const ByteView data = r.string();
            if (!r.ok()) return fail(sys::Error("ssh: malformed channel data message"));
            if (data.size() > c->local_window || data.size() > config_.channel_max_packet)
                return fail(sys::Error("ssh: remote side wrote too much"));
            c->local_window -= static_cast<std::uint32_t>(data.size());
            // Data for a channel we closed, and extended data, are dropped
            // but their window is given back.
            if (type == msg::kChannelExtendedData || c->released || c->close_sent) return consumed(id, data.size());
            return listener_.on_channel_data(id, data);
        }
        case msg::kChannelEof:
            if (!c->released) listener_.on_channel_eof(id);
            return;
        case msg::kChannelClose:
            if (!c->close_sent) send_close(id);
            c->close_received = true;
            if (c->released) channels_[id].reset();
            else listener_.on_channel_close(id);
            return;
        case msg::kChannelRequest: {
            r.text();
            const bool want_reply = r.boolean();
            if (!r.ok()) return fail(sys::Error("ssh: malformed CHANNEL_REQUEST message"));
            if (want_reply) {
                Writer w;
                w.byte(msg::kChannelFailure).u32(c->remote_id);
                send(w.bytes());
            }
            return;
        }
        default:  // CHANNEL_SUCCESS / CHANNEL_FAILURE: we send no channel requests
            return;
    }
}

}  // namespace ssh
