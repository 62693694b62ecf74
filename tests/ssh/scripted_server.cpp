#include "scripted_server.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "ssh/cipher.hpp"
#include "ssh/host_key.hpp"
#include "ssh/kex_hash.hpp"
#include "ssh/mac.hpp"
#include "ssh/messages.hpp"

namespace ssh::test {

namespace {

bool contains(const std::vector<std::string>& list, std::string_view name) {
    return std::find(list.begin(), list.end(), name) != list.end();
}

// RFC 4253 section 7.1 from the server's chair: the client's first choice
// that we have too.
std::string first_common(const std::vector<std::string>& client, const std::vector<std::string>& server) {
    for (const auto& name : client)
        if (contains(server, name)) return name;
    return {};
}

// Our own X25519 half, straight from OpenSSL, so the client's is checked
// against an independent one.
struct X25519 {
    X25519() : key(EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519"), EVP_PKEY_free) {
        std::size_t len = 32;
        public_value.resize(32);
        EVP_PKEY_get_raw_public_key(key.get(), public_value.data(), &len);
    }
    // The shared secret as the mpint that enters the hash; empty on failure.
    Bytes shared(ByteView peer_value) const {
        std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> peer(
            EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer_value.data(), peer_value.size()),
            EVP_PKEY_free);
        if (!peer) return {};
        std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(key.get(), nullptr),
                                                                          EVP_PKEY_CTX_free);
        Bytes secret(32);
        std::size_t len = secret.size();
        if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1 ||
            EVP_PKEY_derive(ctx.get(), secret.data(), &len) != 1)
            return {};
        Bytes k;
        Writer(k).mpint(secret);
        return k;
    }
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key;
    Bytes public_value;
};

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace

// One key exchange in progress.
struct ScriptedServer::Exchange {
    Bytes our_kexinit;
    Bytes client_kexinit;
    bool got_client_kexinit = false;
    bool sent_newkeys = false;
    std::string cipher_ctos, cipher_stoc, mac_ctos, mac_stoc;
    Bytes k, h;
};

Bytes message(std::uint8_t type, const std::function<void(Writer&)>& fields) {
    Writer w;
    w.byte(type);
    if (fields) fields(w);
    return w.take();
}

ScriptedServer::ScriptedServer(ServerOptions options, std::shared_ptr<const PrivateKey> host_key)
    : options_(std::move(options)), host_key_(std::move(host_key)) {
    const KexInit client = client_kexinit(false);
    if (options_.ciphers.empty()) options_.ciphers = client.cipher_ctos;
    if (options_.macs.empty()) options_.macs = client.mac_ctos;
}

ScriptedServer::~ScriptedServer() = default;

void ScriptedServer::start() {
    const std::string line = options_.lines_before + options_.identification + "\r\n";
    out_.insert(out_.end(), line.begin(), line.end());
    kex_ = std::make_unique<Exchange>();
    send_kexinit();
}

void ScriptedServer::fail(std::string why) {
    if (error_.empty()) error_ = std::move(why);
}

void ScriptedServer::take_output(Bytes& into) {
    into.clear();
    into.swap(out_);
}

void ScriptedServer::feed(ByteView bytes) {
    if (!error_.empty()) return;
    if (!have_ident_) {
        std::size_t used = 0;
        while (used < bytes.size() && !have_ident_) {
            const char c = static_cast<char>(bytes[used++]);
            if (c == '\n') {
                if (!ident_buffer_.empty() && ident_buffer_.back() == '\r') ident_buffer_.pop_back();
                client_ident_ = ident_buffer_;
                have_ident_ = true;
            } else {
                ident_buffer_ += c;
            }
        }
        bytes = bytes.subspan(used);
    }
    if (!bytes.empty()) {
        auto room = reader_.prepare(bytes.size());
        std::copy(bytes.begin(), bytes.end(), room.begin());
        reader_.commit(bytes.size());
    }
    while (error_.empty()) {
        auto next = reader_.next();
        if (!next) return fail("server reader: " + next.error().message());
        if (!next.value()) break;
        const ByteView payload = *next.value();
        if (payload.empty()) return fail("server: empty payload");
        handle(payload);
    }
}

void ScriptedServer::handle(ByteView payload) {
    const std::uint8_t type = payload[0];
    // Between its KEXINIT and its NEWKEYS the client may send nothing else.
    if (kex_ && kex_->got_client_kexinit && !msg::is_kex_message(type)) ++client_kex_violations_;
    Reader r(payload);
    r.byte();
    switch (type) {
        case msg::kKexInit: return on_kexinit(payload);
        case msg::kKexDhInit: return on_kexdh_init(r);
        case msg::kNewKeys: return on_newkeys();
        case msg::kServiceRequest: return on_service_request(r);
        case msg::kUserAuthRequest: return on_userauth_request(payload);
        case msg::kIgnore:
        case msg::kDebug: return;
        default: break;
    }
    if (!authenticated_) return fail("server: unexpected message " + std::to_string(type) + " before login");
    on_connection_message(payload);
}

// ------------------------------------------------------------ key exchange

void ScriptedServer::send_kexinit() {
    if (options_.on_step) options_.on_step(*this, Step::BeforeKexInit);
    KexInit init;
    init.kex = options_.kex;
    if (exchanges_ == 0 && options_.strict_kex) init.kex.push_back(kStrictKexServer);
    init.host_key = {"ssh-ed25519"};
    init.cipher_ctos = init.cipher_stoc = options_.ciphers;
    init.mac_ctos = init.mac_stoc = options_.macs;
    init.compression_ctos = init.compression_stoc = {"none"};
    Bytes payload = encode_kexinit(init);
    if (options_.tamper) options_.tamper(payload);
    kex_->our_kexinit = payload;
    send(payload);
}

void ScriptedServer::start_rekey() {
    if (kex_) return;
    kex_ = std::make_unique<Exchange>();
    send_kexinit();
}

void ScriptedServer::on_kexinit(ByteView payload) {
    if (!kex_) {  // the client starts a re-key: answer with ours
        kex_ = std::make_unique<Exchange>();
        send_kexinit();
    }
    if (kex_->got_client_kexinit) return fail("server: second KEXINIT in one exchange");
    kex_->got_client_kexinit = true;
    kex_->client_kexinit.assign(payload.begin(), payload.end());
    auto client = decode_kexinit(payload);
    if (!client) return fail("server: " + client.error().message());
    client_kex_lists_.push_back(client->kex);
    if (exchanges_ == 0) {
        strict_ = options_.strict_kex && contains(client->kex, kStrictKexClient);
        ext_info_wanted_ = contains(client->kex, kExtInfoClient);
    }
    if (first_common(client->kex, options_.kex).empty()) return fail("server: no common kex");
    if (!contains(client->host_key, "ssh-ed25519")) return fail("server: client takes no ssh-ed25519 host key");
    kex_->cipher_ctos = first_common(client->cipher_ctos, options_.ciphers);
    kex_->cipher_stoc = first_common(client->cipher_stoc, options_.ciphers);
    const CipherSpec* ctos = find_cipher(kex_->cipher_ctos);
    const CipherSpec* stoc = find_cipher(kex_->cipher_stoc);
    if (!ctos || !stoc) return fail("server: no common cipher");
    if (!ctos->aead) kex_->mac_ctos = first_common(client->mac_ctos, options_.macs);
    if (!stoc->aead) kex_->mac_stoc = first_common(client->mac_stoc, options_.macs);
}

void ScriptedServer::on_kexdh_init(Reader& r) {
    const ByteView q_c = r.string();
    if (!r.done() || !kex_ || !kex_->got_client_kexinit) return fail("server: bad KEXDH_INIT");
    const X25519 ours;
    kex_->k = ours.shared(q_c);
    if (kex_->k.empty()) return fail("server: X25519 failed");
    kex_->h = exchange_hash(HashAlg::Sha256, client_ident_, options_.identification, kex_->client_kexinit,
                            kex_->our_kexinit, host_key_blob(), q_c, ours.public_value, kex_->k);
    if (session_id_.empty()) session_id_ = kex_->h;

    Bytes signed_data = kex_->h;
    if (options_.bad_host_signature) signed_data[0] ^= 1;
    auto signature = host_key_->sign("ssh-ed25519", signed_data);
    if (!signature) return fail("server: " + signature.error().message());

    if (options_.on_step) options_.on_step(*this, Step::BeforeReply);
    send_auto(message(msg::kKexDhReply, [&](Writer& w) {
        w.string(host_key_blob()).string(ours.public_value).string(signature.value());
    }));
    if (options_.on_step) options_.on_step(*this, Step::BeforeNewKeys);
    send_auto(message(msg::kNewKeys));
    if (auto keyed = writer_.set_keys(derive(true)); !keyed.ok()) return fail("server: " + keyed.error().message());
    if (strict_ && options_.reset_sequence) writer_.reset_sequence();
    kex_->sent_newkeys = true;
    if (options_.on_step) options_.on_step(*this, Step::AfterNewKeys);
    if (exchanges_ == 0 && ext_info_wanted_ && options_.ext_info) {
        send_auto(message(msg::kExtInfo, [&](Writer& w) {
            if (options_.server_sig_algs) w.u32(1).string("server-sig-algs").string(*options_.server_sig_algs);
            else w.u32(1).string("no-flow-control").string("p");
        }));
    }
    // What we held back during the exchange goes out now, in order.
    for (const Bytes& m : held_) send(m);
    held_.clear();
}

void ScriptedServer::on_newkeys() {
    if (!kex_ || !kex_->sent_newkeys) return fail("server: NEWKEYS out of turn");
    if (auto keyed = reader_.set_keys(derive(false)); !keyed.ok()) return fail("server: " + keyed.error().message());
    if (strict_ && options_.reset_sequence) reader_.reset_sequence();
    kex_.reset();
    ++exchanges_;
}

// Keys of RFC 4253 section 7.2; the server encrypts with the letters B, D
// and F and decrypts with A, C and E.
DirectionKeys ScriptedServer::derive(bool to_client) const {
    DirectionKeys keys;
    keys.cipher = to_client ? kex_->cipher_stoc : kex_->cipher_ctos;
    keys.mac = to_client ? kex_->mac_stoc : kex_->mac_ctos;
    const CipherSpec* cipher = find_cipher(keys.cipher);
    const MacSpec* mac = keys.mac.empty() ? nullptr : find_mac(keys.mac);
    const char base = to_client ? 'B' : 'A';
    keys.iv = derive_key(HashAlg::Sha256, kex_->k, kex_->h, base, session_id_, cipher->iv_len);
    keys.key = derive_key(HashAlg::Sha256, kex_->k, kex_->h, static_cast<char>(base + 2), session_id_, cipher->key_len);
    if (mac)
        keys.mac_key =
            derive_key(HashAlg::Sha256, kex_->k, kex_->h, static_cast<char>(base + 4), session_id_, mac->key_len);
    return keys;
}

// ------------------------------------------------------------ login

void ScriptedServer::on_service_request(Reader& r) {
    const std::string service(r.text());
    if (!r.done() || service != "ssh-userauth") return fail("server: bad SERVICE_REQUEST");
    send_auto(message(msg::kServiceAccept, [&](Writer& w) { w.string(service); }));
    if (options_.on_step) options_.on_step(*this, Step::AfterServiceAccept);
}

void ScriptedServer::send_auth_failure() {
    send_auto(message(msg::kUserAuthFailure, [&](Writer& w) { w.name_list(options_.auth_methods).boolean(false); }));
}

void ScriptedServer::on_userauth_request(ByteView payload) {
    Reader r(payload);
    r.byte();
    r.text();  // user
    const std::string service(r.text());
    const std::string method(r.text());
    if (!r.ok() || service != "ssh-connection") return fail("server: bad USERAUTH_REQUEST");
    if (method == "none") {
        auth_log_.push_back("none");
        if (!options_.accept_none) return send_auth_failure();
        authenticated_ = true;
        return send_auto(message(msg::kUserAuthSuccess));
    }
    if (method != "publickey") return fail("server: unexpected method " + method);
    const bool with_signature = r.boolean();
    const std::string algorithm(r.text());
    const ByteView blob = r.string();
    auth_log_.push_back((with_signature ? "publickey!" : "publickey?") + algorithm);
    auto key = parse_public_key(blob);
    if (!r.ok() || !key) return fail("server: bad publickey request");

    if (!with_signature) {
        if (!r.done()) return fail("server: trailing bytes in the publickey query");
        if (options_.key_answer == KeyAnswer::RefuseQuery) return send_auth_failure();
        Bytes answer_blob(blob.begin(), blob.end());
        if (options_.key_answer == KeyAnswer::OtherBlob) answer_blob = host_key_blob();
        return send_auto(message(msg::kUserAuthPkOk, [&](Writer& w) { w.string(algorithm).string(answer_blob); }));
    }
    const std::size_t signed_part = payload.size() - r.remaining();
    const ByteView signature = r.string();
    if (!r.done()) return fail("server: malformed signed publickey request");
    Writer signed_data;
    signed_data.string(session_id_).raw(payload.first(signed_part));
    if (auto verified = verify_signature(*key, algorithm, signature, signed_data.bytes()); !verified.ok())
        return fail("server: user signature: " + verified.error().message());
    if (options_.key_answer == KeyAnswer::RefuseSignature) return send_auth_failure();
    signature_algorithm_ = algorithm;
    authenticated_ = true;
    send_auto(message(msg::kUserAuthSuccess));
}

// ------------------------------------------------------------ connection

ServerChannel& ScriptedServer::channel(std::uint32_t client_id) { return channels_[client_id]; }

void ScriptedServer::on_connection_message(ByteView payload) {
    messages_.emplace_back(payload.begin(), payload.end());
    Reader r(payload);
    const std::uint8_t type = r.byte();
    if (type == msg::kChannelOpen) {
        ServerChannel c;
        c.type = r.text();
        c.client_id = r.u32();
        c.send_window = r.u32();
        c.client_max_packet = r.u32();
        c.host = r.text();
        c.port = r.u32();
        c.originator = r.text();
        c.originator_port = r.u32();
        if (!r.done()) return fail("server: malformed CHANNEL_OPEN");
        if (channels_.count(c.client_id) && !channels_[c.client_id].close_received)
            return fail("server: channel number " + std::to_string(c.client_id) + " still in use");
        c.server_id = c.client_id + 1000;
        channels_[c.client_id] = c;
        return;
    }
    if (type < msg::kChannelWindowAdjust || type > msg::kChannelFailure) return;
    const std::uint32_t server_id = r.u32();
    if (server_id < 1000 || !channels_.count(server_id - 1000))
        return fail("server: message " + std::to_string(type) + " for unknown channel " + std::to_string(server_id));
    ServerChannel& c = channels_[server_id - 1000];
    switch (type) {
        case msg::kChannelWindowAdjust:
            c.send_window += r.u32();
            ++c.adjusts_received;
            break;
        case msg::kChannelData: {
            const ByteView data = r.string();
            if (!r.done()) return fail("server: malformed CHANNEL_DATA");
            if (c.eof_received || c.close_received) return fail("server: data after EOF or CLOSE");
            if (static_cast<std::int64_t>(data.size()) > c.recv_window || data.size() > c.max_packet)
                ++c.window_violations;
            c.recv_window -= static_cast<std::int64_t>(data.size());
            c.received.append(as_text(data));
            c.largest_packet = std::max(c.largest_packet, data.size());
            ++c.data_packets;
            if (options_.regrant_window && c.recv_window < c.recv_initial / 2) {
                const auto grant = static_cast<std::uint32_t>(c.recv_initial - c.recv_window);
                c.recv_window += grant;
                send_auto(message(msg::kChannelWindowAdjust, [&](Writer& w) { w.u32(c.client_id).u32(grant); }));
            }
            break;
        }
        case msg::kChannelEof:
            c.eof_received = true;
            break;
        case msg::kChannelClose:
            c.close_received = true;
            break;
        default:
            break;
    }
}

std::optional<Bytes> ScriptedServer::take(std::uint8_t type) {
    for (auto it = messages_.begin(); it != messages_.end(); ++it) {
        if (!it->empty() && (*it)[0] == type) {
            Bytes m = std::move(*it);
            messages_.erase(it);
            return m;
        }
    }
    return std::nullopt;
}

// ------------------------------------------------------------ sending

void ScriptedServer::send(ByteView payload) { writer_.seal(payload, out_); }

void ScriptedServer::send_raw(ByteView bytes) { out_.insert(out_.end(), bytes.begin(), bytes.end()); }

// Our own messages wait while our side of a key exchange runs.
void ScriptedServer::send_auto(Bytes payload) {
    if (options_.tamper) options_.tamper(payload);
    if (kex_ && !kex_->sent_newkeys && !msg::is_kex_message(payload[0])) {
        held_.push_back(std::move(payload));
        return;
    }
    send(payload);
}

void ScriptedServer::send_with_padding_length(ByteView payload, std::uint8_t padding_length) {
    auto room = writer_.begin_packet(out_, payload.size());
    std::copy(payload.begin(), payload.end(), room.begin());
    room.data()[-1] = padding_length;  // the byte just ahead of the payload
    writer_.end_packet(out_);
}

void ScriptedServer::send_with_packet_length(ByteView payload, std::uint32_t length) {
    const std::size_t at = out_.size();
    auto room = writer_.begin_packet(out_, payload.size());
    std::copy(payload.begin(), payload.end(), room.begin());
    const std::uint32_t plain = get_u32(out_.data() + at);
    writer_.end_packet(out_);
    // Every cipher here either leaves the length in clear or XORs it with a
    // key stream, so XOR turns it into the wanted value.
    const std::uint32_t delta = plain ^ length;
    for (int i = 0; i < 4; ++i) out_[at + i] ^= static_cast<std::uint8_t>(delta >> (24 - 8 * i));
}

void ScriptedServer::send_flipped(ByteView payload, std::size_t offset_from_end) {
    send(payload);
    out_[out_.size() - 1 - offset_from_end] ^= 0x40;
}

void ScriptedServer::confirm(std::uint32_t client_id, std::uint32_t window, std::uint32_t max_packet) {
    ServerChannel& c = channels_[client_id];
    c.confirmed = true;
    c.recv_window = c.recv_initial = window;
    c.max_packet = max_packet;
    send(message(msg::kChannelOpenConfirmation,
                 [&](Writer& w) { w.u32(client_id).u32(c.server_id).u32(window).u32(max_packet); }));
}

void ScriptedServer::refuse(std::uint32_t client_id, std::uint32_t reason, std::string_view description) {
    channels_.erase(client_id);  // the number is the client's to use again
    send(message(msg::kChannelOpenFailure,
                 [&](Writer& w) { w.u32(client_id).u32(reason).string(description).string("en"); }));
}

void ScriptedServer::send_data(std::uint32_t client_id, std::string_view data) {
    ServerChannel& c = channels_[client_id];
    c.send_window -= static_cast<std::int64_t>(data.size());
    send(message(msg::kChannelData, [&](Writer& w) { w.u32(client_id).string(data); }));
}

std::size_t ScriptedServer::send_within_window(std::uint32_t client_id, std::string_view data) {
    ServerChannel& c = channels_[client_id];
    std::size_t sent = 0;
    while (sent < data.size() && c.send_window > 0) {
        const std::size_t n = std::min<std::size_t>(
            {data.size() - sent, static_cast<std::size_t>(c.send_window), c.client_max_packet});
        send_data(client_id, data.substr(sent, n));
        sent += n;
    }
    return sent;
}

void ScriptedServer::send_extended_data(std::uint32_t client_id, std::uint32_t code, std::string_view data) {
    channels_[client_id].send_window -= static_cast<std::int64_t>(data.size());
    send(message(msg::kChannelExtendedData, [&](Writer& w) { w.u32(client_id).u32(code).string(data); }));
}

void ScriptedServer::window_adjust(std::uint32_t client_id, std::uint32_t bytes) {
    channels_[client_id].recv_window += bytes;
    send(message(msg::kChannelWindowAdjust, [&](Writer& w) { w.u32(client_id).u32(bytes); }));
}

void ScriptedServer::send_eof(std::uint32_t client_id) {
    channels_[client_id].eof_sent = true;
    send(message(msg::kChannelEof, [&](Writer& w) { w.u32(client_id); }));
}

void ScriptedServer::send_close(std::uint32_t client_id) {
    channels_[client_id].close_sent = true;
    send(message(msg::kChannelClose, [&](Writer& w) { w.u32(client_id); }));
}

void ScriptedServer::global_request(std::string_view name, bool want_reply) {
    send(message(msg::kGlobalRequest, [&](Writer& w) { w.string(name).boolean(want_reply); }));
}

void ScriptedServer::channel_request(std::uint32_t client_id, std::string_view name, bool want_reply) {
    send(message(msg::kChannelRequest,
                 [&](Writer& w) { w.u32(client_id).string(name).boolean(want_reply).u32(0); }));
}

void ScriptedServer::open_channel(std::string_view type, std::uint32_t sender) {
    send(message(msg::kChannelOpen, [&](Writer& w) {
        w.string(type).u32(sender).u32(65536).u32(32768).string("127.0.0.1").u32(22).string("127.0.0.1").u32(5555);
    }));
}

void ScriptedServer::disconnect(std::uint32_t reason, std::string_view text) {
    send(message(msg::kDisconnect, [&](Writer& w) { w.u32(reason).string(text).string(""); }));
}

// ------------------------------------------------------------ recorder

void Recorder::on_connection_end(const sys::Error& error) {
    ++end_calls;
    if (end.ok()) end = error;
}

void Recorder::on_channel_open(std::uint32_t id, const sys::Status& result) {
    opened[id] = result.ok() ? std::nullopt : std::optional<std::string>(result.error().message());
}

void Recorder::on_channel_data(std::uint32_t id, ByteView data) {
    this->data[id].append(as_text(data));
    if (consume_into) consume_into->consumed(id, data.size());
}

// ------------------------------------------------------------ link

std::shared_ptr<const PrivateKey> load_key(const std::string& relative_path) {
    const std::string text = read_file(std::string(QUOLL_TEST_DATA) + "/" + relative_path);
    auto key = parse_private_key(as_bytes(text));
    return key ? key.value() : nullptr;
}

std::shared_ptr<const PrivateKey> host_ed25519_key() {
    static const auto key = load_key("hostkeys/host_ed25519.key");
    return key;
}

SessionConfig Link::default_config() {
    SessionConfig config;
    config.client_identification = "SSH-2.0-quoll_test";
    config.user = "tester";
    static const auto user_key = load_key("keys/openssh_ed25519.key");
    config.key = user_key;
    return config;
}

SessionConfig with_host_check(SessionConfig config, const std::shared_ptr<const PrivateKey>& host_key) {
    if (!config.check_host_key) {
        const Bytes expected = host_key ? host_key->public_blob() : Bytes{};
        config.check_host_key = [expected](const HostKey& key) -> sys::Status {
            if (key.blob == expected) return {};
            return sys::Error("test: unknown host key");
        };
    }
    return config;
}

Link::Link(ServerOptions options, SessionConfig config)
    : host_key(host_ed25519_key()),
      server(std::move(options), host_key),
      session(with_host_check(std::move(config), host_key), recorder) {
    recorder.consume_into = &session;
    server.start();
}

void Link::to_server() {
    Bytes bytes;
    session.take_output(bytes);
    server.feed(bytes);
}

void Link::to_client() {
    Bytes bytes;
    server.take_output(bytes);
    const std::size_t step = chunk == 0 ? bytes.size() : chunk;
    for (std::size_t at = 0; at < bytes.size() && !session.ended(); at += step) {
        const std::size_t n = std::min(step, bytes.size() - at);
        auto room = session.prepare_input(n);
        std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(at), n, room.begin());
        session.commit_input(n);
    }
}

bool Link::pump() {
    for (int round = 0; round < 10000; ++round) {
        if (!session.has_output() && !server.has_output()) return true;
        to_server();
        to_client();
    }
    return false;
}

bool Link::login() { return pump() && recorder.authenticated && server.authenticated(); }

std::uint32_t Link::open_channel(std::uint32_t window, std::uint32_t max_packet) {
    const std::uint32_t id = session.open_direct_tcpip("origin.example", 80);
    pump();
    server.confirm(id, window, max_packet);
    pump();
    return id;
}

}  // namespace ssh::test
