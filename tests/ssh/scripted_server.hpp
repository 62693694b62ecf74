#pragma once
// An SSH server written for the tests, which talks to an ssh::Session in
// memory. It plays the server's half of the handshake by itself
// (identification, KEXINIT, curve25519-sha256 signed with an ed25519 host
// key, NEWKEYS, the "ssh-userauth" service, "none" and "publickey" login)
// and afterwards sends whatever a test scripts, malformed packets included.
// It keeps the client's messages after login for the test to inspect and
// tracks every channel's windows, so the client's flow control can be
// checked from the other end of the wire.
//
// No gtest in here: the fuzz targets drive the same server.
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "packet_support.hpp"
#include "ssh/algorithms.hpp"
#include "ssh/packet.hpp"
#include "ssh/private_key.hpp"
#include "ssh/session.hpp"
#include "ssh/wire.hpp"

namespace ssh::test {

// Points of the handshake where a test can slip in messages of its own.
enum class Step {
    BeforeKexInit,   // before our KEXINIT (of every exchange)
    BeforeReply,     // the client's KEXDH_INIT is in, our reply not yet sent
    BeforeNewKeys,   // reply sent, our NEWKEYS not yet
    AfterNewKeys,    // our NEWKEYS sent and our keys switched
    AfterServiceAccept,
};

// How the server answers the client's public key.
enum class KeyAnswer { Accept, RefuseQuery, RefuseSignature, OtherBlob };

class ScriptedServer;

struct ServerOptions {
    std::string identification = "SSH-2.0-Scripted_1.0";
    // Lines sent ahead of the identification (each with its line end).
    std::string lines_before;
    // Our lists; an empty list means the client's own list (everything it offers).
    std::vector<std::string> kex = {"curve25519-sha256"};
    std::vector<std::string> ciphers;
    std::vector<std::string> macs;
    // Offer the suite's cipher alone, and its MAC alone unless it has none.
    void offer_only(const Suite& suite) {
        ciphers = {suite.cipher};
        if (!suite.mac.empty()) macs = {suite.mac};
    }
    // Announce strict key exchange in the first KEXINIT.
    bool strict_kex = true;
    // Under strict kex, restart our sequence numbers after NEWKEYS (a server
    // that forgets to is a test case too).
    bool reset_sequence = true;
    // Send EXT_INFO after our first NEWKEYS when the client asks for it;
    // nullopt sends no "server-sig-algs".
    bool ext_info = true;
    std::optional<std::string> server_sig_algs =
        "ssh-ed25519,ecdsa-sha2-nistp256,ecdsa-sha2-nistp384,ecdsa-sha2-nistp521,rsa-sha2-256,rsa-sha2-512,ssh-dss";
    // Sign something other than the exchange hash.
    bool bad_host_signature = false;

    bool accept_none = false;
    std::vector<std::string> auth_methods = {"publickey"};  // listed in USERAUTH_FAILURE
    KeyAnswer key_answer = KeyAnswer::Accept;

    // Give the client's data window back as we take its data.
    bool regrant_window = true;

    // Called at each Step; may send anything.
    std::function<void(ScriptedServer&, Step)> on_step;
    // Sees (and may change) every message the server sends on its own,
    // before it is sealed: truncate a reply, say.
    std::function<void(Bytes& payload)> tamper;
};

// One channel as the server sees it.
struct ServerChannel {
    std::uint32_t client_id = 0;  // the client's number (what we address)
    std::uint32_t server_id = 0;  // ours, given in the confirmation
    std::string type, host, originator;
    std::uint32_t port = 0, originator_port = 0;
    std::uint32_t client_max_packet = 0;
    bool confirmed = false;

    // Our sending side: what the client's window lets us send. Signed so
    // that a test overrunning it on purpose still shows by how much.
    std::int64_t send_window = 0;
    // The client's side: what we allowed it, our maximum packet, and what
    // came.
    std::int64_t recv_window = 0;
    std::uint32_t recv_initial = 0;
    std::uint32_t max_packet = 0;
    std::string received;
    std::size_t largest_packet = 0;
    std::size_t data_packets = 0;
    std::size_t window_violations = 0;  // data beyond our window or max packet
    std::size_t adjusts_received = 0;
    bool eof_received = false;
    bool close_received = false;
    bool eof_sent = false;
    bool close_sent = false;
};

class ScriptedServer {
public:
    ScriptedServer(ServerOptions options, std::shared_ptr<const PrivateKey> host_key);
    ~ScriptedServer();

    // Sends our identification and first KEXINIT.
    void start();

    // Bytes from the client: every complete packet is handled, the
    // handshake answered, everything after login kept for the test.
    void feed(ByteView bytes);
    // Bytes for the client.
    void take_output(Bytes& into);
    bool has_output() const { return !out_.empty(); }

    // Options may change as the script goes on.
    ServerOptions& options() { return options_; }

    // --- what happened
    const std::string& error() const { return error_; }  // empty while all is well
    bool authenticated() const { return authenticated_; }
    int exchanges_done() const { return exchanges_; }
    bool strict() const { return strict_; }
    // The key-exchange list of each KEXINIT the client sent.
    const std::vector<std::vector<std::string>>& client_kex_lists() const { return client_kex_lists_; }
    const Bytes& host_key_blob() const { return host_key_->public_blob(); }
    const std::string& client_identification() const { return client_ident_; }
    // "none", "publickey?ALG" (query), "publickey!ALG" (signed) in order.
    const std::vector<std::string>& auth_log() const { return auth_log_; }
    // The signature algorithm of the signed request that was accepted.
    const std::string& signature_algorithm() const { return signature_algorithm_; }
    // Non-key-exchange messages the client sent while its key exchange ran.
    int client_kex_violations() const { return client_kex_violations_; }
    // Messages the client sent after login, in order (channel data
    // included; window adjusts also update the channel on their own).
    std::deque<Bytes>& messages() { return messages_; }
    // The first kept message of this type, removed; nullopt if none.
    std::optional<Bytes> take(std::uint8_t type);
    bool has_channel(std::uint32_t client_id) const { return channels_.count(client_id) != 0; }
    ServerChannel& channel(std::uint32_t client_id);
    std::uint32_t send_sequence() const { return writer_.sequence(); }

    // --- scripting
    // A sealed packet with our current keys.
    void send(ByteView payload);
    // Bytes on the wire as they are.
    void send_raw(ByteView bytes);
    // A sealed packet, then changed: its padding-length byte set before the
    // MAC/tag is made, or its packet-length field (which the reader has to
    // decide on before it can check anything) XORed to `length`, or one
    // byte flipped at `offset` from the end of the packet.
    void send_with_padding_length(ByteView payload, std::uint8_t padding_length);
    void send_with_packet_length(ByteView payload, std::uint32_t length);
    void send_flipped(ByteView payload, std::size_t offset_from_end);
    // Starts a key exchange of ours.
    void start_rekey();

    void confirm(std::uint32_t client_id, std::uint32_t window = 2 * 1024 * 1024,
                 std::uint32_t max_packet = 32768);
    void refuse(std::uint32_t client_id, std::uint32_t reason, std::string_view description);
    // One CHANNEL_DATA, whatever the window says (the test decides).
    void send_data(std::uint32_t client_id, std::string_view data);
    // As much of data as the client's window and max packet allow, in
    // packets; returns how much.
    std::size_t send_within_window(std::uint32_t client_id, std::string_view data);
    void send_extended_data(std::uint32_t client_id, std::uint32_t code, std::string_view data);
    void window_adjust(std::uint32_t client_id, std::uint32_t bytes);
    void send_eof(std::uint32_t client_id);
    void send_close(std::uint32_t client_id);
    void global_request(std::string_view name, bool want_reply);
    void channel_request(std::uint32_t client_id, std::string_view name, bool want_reply);
    void open_channel(std::string_view type, std::uint32_t sender);
    void disconnect(std::uint32_t reason, std::string_view text);

private:
    struct Exchange;

    void handle(ByteView payload);
    // Key exchange, one function per step.
    void send_kexinit();
    void on_kexinit(ByteView payload);
    void on_kexdh_init(Reader& r);
    void on_newkeys();
    DirectionKeys derive(bool to_client) const;
    // Login.
    void on_service_request(Reader& r);
    void on_userauth_request(ByteView payload);
    void send_auth_failure();
    // Connection.
    void on_connection_message(ByteView payload);

    void send_auto(Bytes payload);
    void fail(std::string why);

    ServerOptions options_;
    std::shared_ptr<const PrivateKey> host_key_;
    PacketReader reader_;
    PacketWriter writer_;
    Bytes out_;
    std::string client_ident_;
    bool have_ident_ = false;
    std::string ident_buffer_;

    std::unique_ptr<Exchange> kex_;
    std::vector<Bytes> held_;  // our own messages waiting for our NEWKEYS
    int exchanges_ = 0;
    bool strict_ = false;
    bool ext_info_wanted_ = false;
    Bytes session_id_;
    bool authenticated_ = false;
    std::vector<std::string> auth_log_;
    std::string signature_algorithm_;
    int client_kex_violations_ = 0;
    std::vector<std::vector<std::string>> client_kex_lists_;
    std::string error_;

    std::deque<Bytes> messages_;
    std::map<std::uint32_t, ServerChannel> channels_;
};

// What the session told its listener, in order of arrival.
class Recorder : public SessionListener {
public:
    void on_authenticated() override { authenticated = true; }
    void on_connection_end(const sys::Error& error) override;
    void on_channel_open(std::uint32_t id, const sys::Status& result) override;
    void on_channel_data(std::uint32_t id, ByteView data) override;
    void on_channel_eof(std::uint32_t id) override { eof[id] = true; }
    void on_channel_close(std::uint32_t id) override { closed[id] = true; }
    void on_channel_window(std::uint32_t id) override { ++window_events[id]; }

    // When set, data is credited back as it arrives, as a reader that keeps
    // up would.
    Session* consume_into = nullptr;

    bool authenticated = false;
    sys::Status end;  // ok() until the connection ends
    int end_calls = 0;
    std::map<std::uint32_t, std::optional<std::string>> opened;  // error text, or nullopt for success
    std::map<std::uint32_t, std::string> data;
    std::map<std::uint32_t, bool> eof, closed;
    std::map<std::uint32_t, int> window_events;
};

// A session and a scripted server joined in memory.
class Link {
public:
    explicit Link(ServerOptions options = {}, SessionConfig config = default_config());
    Link(const Link&) = delete;

    static SessionConfig default_config();

    // Moves the client's pending bytes to the server / the server's to the
    // client (in pieces of `chunk` bytes, 0 = all at once).
    void to_server();
    void to_client();
    // Both directions until neither has anything to say; false if it had
    // not settled after many rounds (which a test counts as a hang).
    bool pump();
    // pump(), expecting the login to have happened.
    bool login();
    // Opens a channel and has the server confirm it.
    std::uint32_t open_channel(std::uint32_t window = 2 * 1024 * 1024, std::uint32_t max_packet = 32768);

    std::string end_message() const { return recorder.end.ok() ? std::string() : recorder.end.error().message(); }

    std::size_t chunk = 0;
    Recorder recorder;
    std::shared_ptr<const PrivateKey> host_key;
    ScriptedServer server;
    Session session;
};

// The config, made to accept only `host_key` unless it has a host check
// of its own.
SessionConfig with_host_check(SessionConfig config, const std::shared_ptr<const PrivateKey>& host_key);

// Test keys, from the data folder.
std::shared_ptr<const PrivateKey> load_key(const std::string& relative_path);
std::shared_ptr<const PrivateKey> host_ed25519_key();

// A payload built with a Writer, as Bytes.
Bytes message(std::uint8_t type, const std::function<void(Writer&)>& fields = {});

}  // namespace ssh::test
