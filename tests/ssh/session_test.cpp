// The client session against the scripted server: login, the errors of the
// handshake as the user reads them, and the end of a connection.
#include <gtest/gtest.h>

#include "scripted_server.hpp"
#include "ssh/messages.hpp"

namespace ssh::test {
namespace {

// The session puts this in front of each error that ends it before login is done. Cases that end
// after login expect the bare text, so the prefix also tells which phase the session thought it
// was in.
const std::string kHandshakeFailed = "ssh: handshake failed: ";

// Runs the default login once and checks what both ends saw. The other login tests change one
// option or setting at a time from this baseline.
TEST(SessionLogin, HandshakeAndPublicKeyLogin) {
    Link link;
    ASSERT_TRUE(link.login()) << link.end_message() << " / " << link.server.error();
    EXPECT_EQ(link.server.client_identification(), "SSH-2.0-quoll_test");
    EXPECT_TRUE(link.server.strict());
    // The order matters as much as the entries: a "none" request first, then a query naming the
    // key without a signature, then the signed request. A client that signed at once would lose
    // the middle entry.
    EXPECT_EQ(link.server.auth_log(), (std::vector<std::string>{"none", "publickey?ssh-ed25519", "publickey!ssh-ed25519"}));
    EXPECT_EQ(link.server.client_kex_violations(), 0);
    EXPECT_TRUE(link.server.error().empty()) << link.server.error();
    EXPECT_FALSE(link.session.ended());
    EXPECT_EQ(link.recorder.end_calls, 0);
}

// The input arriving in small pieces must make no difference.
TEST(SessionLogin, InputInPieces) {
    // The size is set before login, so the identification line and the key exchange are cut up
    // too. With 1 no field longer than a byte arrives whole, and 17 is no multiple of the 8 or 16
    // byte cipher blocks, so the cuts drift through the packets.
    for (std::size_t chunk : {1u, 3u, 17u, 500u}) {
        Link link;
        link.chunk = chunk;
        ASSERT_TRUE(link.login()) << "chunk " << chunk << ": " << link.end_message();
        const std::uint32_t id = link.open_channel();
        // The different tail shows that the last bytes arrived and in their place; a run of one
        // letter alone would hide pieces that changed places.
        link.server.send_data(id, std::string(5000, 'x') + "end");
        link.pump();
        EXPECT_EQ(link.recorder.data[id], std::string(5000, 'x') + "end") << chunk;
    }
}

// Each cipher kind frames and authenticates packets its own way.
TEST(SessionLogin, EveryCipherAndMacKind) {
    // The GCM and ChaCha20 ciphers authenticate by themselves, so their MAC is empty. The CTR ones
    // need a MAC: the "-etm" kinds cover the encrypted packet and leave its length readable, the
    // plain kinds cover the packet before encryption. "hmac-sha1-96" sends only 12 bytes of its 20
    // byte digest, so tag length and key length differ there.
    const Suite cases[] = {
        {"aes128-gcm@openssh.com", ""},
        {"aes256-gcm@openssh.com", ""},
        {"chacha20-poly1305@openssh.com", ""},
        {"aes128-ctr", "hmac-sha2-256-etm@openssh.com"},
        {"aes192-ctr", "hmac-sha2-512-etm@openssh.com"},
        {"aes256-ctr", "hmac-sha2-256"},
        {"aes128-ctr", "hmac-sha2-512"},
        {"aes256-ctr", "hmac-sha1"},
        {"aes128-ctr", "hmac-sha1-96"},
    };
    for (const auto& c : cases) {
        ServerOptions options;
        // With one suite on offer, a login that succeeds must have negotiated that suite and not a
        // more preferred one.
        options.offer_only(c);
        Link link(options);
        ASSERT_TRUE(link.login()) << c.cipher << " " << c.mac << ": " << link.end_message() << link.server.error();
        const std::uint32_t id = link.open_channel();
        // Each direction has its own keys and packet counter, so data has to cross both ways to
        // test the client's sealing as well as its opening.
        link.server.send_data(id, "ping");
        link.session.send_data(id, as_bytes("pong"));
        link.pump();
        EXPECT_EQ(link.recorder.data[id], "ping") << c.cipher;
        EXPECT_EQ(link.server.channel(id).received, "pong") << c.cipher;
    }
}

// The default config does hold a key, yet the log must stop after the first request: once "none"
// is accepted, neither the key's public part nor a signature goes out.
TEST(SessionLogin, ServerAcceptingNoneNeverSeesTheKey) {
    ServerOptions options;
    options.accept_none = true;
    Link link(options);
    ASSERT_TRUE(link.login()) << link.end_message();
    EXPECT_EQ(link.server.auth_log(), std::vector<std::string>{"none"});
}

// Every kind of user key signs a request the server can verify.
TEST(SessionLogin, EveryUserKeyKind) {
    // The RSA row expects "rsa-sha2-256" and not the key's own type name, because for RSA the
    // signature algorithm is negotiated apart from the key. That row therefore depends on the
    // algorithms the default server options announce.
    const struct {
        const char* file;
        const char* algorithm;
    } cases[] = {
        {"keys/openssh_ed25519.key", "ssh-ed25519"},   {"keys/pkcs8_ed25519.key", "ssh-ed25519"},
        {"keys/openssh_ecdsa256.key", "ecdsa-sha2-nistp256"}, {"keys/openssh_ecdsa384.key", "ecdsa-sha2-nistp384"},
        {"keys/openssh_ecdsa521.key", "ecdsa-sha2-nistp521"}, {"keys/pem_rsa.key", "rsa-sha2-256"},
        {"keys/pem_dsa.key", "ssh-dss"},
    };
    for (const auto& c : cases) {
        SessionConfig config = Link::default_config();
        config.key = load_key(c.file);
        // A null key would only surface later as a failed login, as in the "no key to offer" case
        // below, so a file that doesn't load stops the test here with its name.
        ASSERT_TRUE(config.key) << c.file;
        Link link({}, config);
        ASSERT_TRUE(link.login()) << c.file << ": " << link.end_message() << " / " << link.server.error();
        EXPECT_EQ(link.server.signature_algorithm(), c.algorithm) << c.file;
    }
}

// An RSA key signs with the first SHA-2 algorithm the server names in
// "server-sig-algs", and with "ssh-rsa" when the server names none.
TEST(SessionLogin, RsaSignatureAlgorithmFollowsServerSigAlgs) {
    // The order of the server's list does not decide between the two SHA-2 algorithms: in the
    // second row rsa-sha2-512 stands earlier, but rsa-sha2-256 is expected. The 512 variant is
    // used when 256 is absent, and "ssh-rsa" loses to either even when listed first.
    const struct {
        bool ext_info;
        std::optional<std::string> sig_algs;
        const char* expected;
    } cases[] = {
        {true, "rsa-sha2-512", "rsa-sha2-512"},
        {true, "ssh-ed25519,rsa-sha2-512,rsa-sha2-256", "rsa-sha2-256"},
        {true, "ssh-rsa,rsa-sha2-512", "rsa-sha2-512"},
        {true, "ssh-ed25519,ecdsa-sha2-nistp256", "ssh-rsa"},
        {true, std::nullopt, "ssh-rsa"},  // EXT_INFO without server-sig-algs
        {false, std::nullopt, "ssh-rsa"},  // no EXT_INFO at all
    };
    for (const auto& c : cases) {
        ServerOptions options;
        options.ext_info = c.ext_info;
        options.server_sig_algs = c.sig_algs;
        SessionConfig config = Link::default_config();
        config.key = load_key("keys/openssh_rsa.key");
        ASSERT_TRUE(config.key);
        Link link(options, config);
        ASSERT_TRUE(link.login()) << c.sig_algs.value_or("-") << ": " << link.end_message() << link.server.error();
        EXPECT_EQ(link.server.signature_algorithm(), c.expected) << c.sig_algs.value_or("-");
        // Entry 0 is the "none" request, so entry 1 is the key query. It has to name the same
        // algorithm as the signature that follows.
        EXPECT_EQ(link.server.auth_log()[1], std::string("publickey?") + c.expected);
    }
}

// Each row stops the login at a different point, yet the user reads one message that differs only
// in the attempted methods. "none" is in each list, since it is sent before the client knows what
// the server offers. "publickey" joins it once a key has been offered, and appears once even when
// both the query and the signed request were sent.
TEST(SessionLogin, AuthenticationFailures) {
    const struct {
        const char* name;
        std::vector<std::string> methods;
        KeyAnswer answer;
        bool with_key;
        const char* attempted;
    } cases[] = {
        {"server offers only passwords", {"password", "keyboard-interactive"}, KeyAnswer::Accept, true, "[none]"},
        {"no key to offer", {"publickey"}, KeyAnswer::Accept, false, "[none]"},
        {"key refused at the query", {"publickey", "password"}, KeyAnswer::RefuseQuery, true, "[none publickey]"},
        {"signed request refused", {"publickey"}, KeyAnswer::RefuseSignature, true, "[none publickey]"},
        {"PK_OK for another key", {"publickey"}, KeyAnswer::OtherBlob, true, "[none publickey]"},
    };
    for (const auto& c : cases) {
        ServerOptions options;
        options.auth_methods = c.methods;
        options.key_answer = c.answer;
        SessionConfig config = Link::default_config();
        if (!c.with_key) config.key = nullptr;
        Link link(options, config);
        EXPECT_TRUE(link.pump());
        EXPECT_FALSE(link.recorder.authenticated) << c.name;
        EXPECT_EQ(link.end_message(), kHandshakeFailed + "ssh: unable to authenticate, attempted methods " +
                                          c.attempted + ", no supported methods remain")
            << c.name;
        // The owner of the session must hear of the failure exactly once, whichever request was
        // refused.
        EXPECT_EQ(link.recorder.end_calls, 1) << c.name;
    }
}

// A banner may come at any point of the login and is dropped.
TEST(SessionLogin, BannersAreDropped) {
    ServerOptions options;
    // The hook runs at several steps, so it has to pick one. This one falls before the server has
    // answered an authentication request, where the client is waiting for a success or failure and
    // gets a banner instead.
    options.on_step = [](ScriptedServer& s, Step step) {
        if (step == Step::AfterServiceAccept)
            s.send(message(msg::kUserAuthBanner, [](Writer& w) { w.string("Authorised users only\r\n").string(""); }));
    };
    Link link(options);
    EXPECT_TRUE(link.login()) << link.end_message();
}

// The text returned by the check reaches the user unchanged behind the prefix, and the empty log
// shows that no authentication request went to a host that was not accepted.
TEST(SessionLogin, HostKeyRejectedByTheCheck) {
    SessionConfig config = Link::default_config();
    // EXPECT is needed here, because ASSERT returns without a value and would not compile in a
    // function that returns a status.
    config.check_host_key = [](const HostKey& key) -> sys::Status {
        EXPECT_EQ(key.type, "ssh-ed25519");
        return sys::Error("ssh: host key for example not found in known_hosts");
    };
    Link link({}, config);
    link.pump();
    EXPECT_EQ(link.end_message(), kHandshakeFailed + "ssh: host key for example not found in known_hosts");
    EXPECT_FALSE(link.server.authenticated());
    EXPECT_TRUE(link.server.auth_log().empty());
}

// The signature proves that the server holds the host key it presented. Were the check to run
// first, it could judge, or ask the user about, a key the server has not shown to be its own.
TEST(SessionLogin, BadHostSignatureFailsBeforeTheHostKeyCheck) {
    ServerOptions options;
    options.bad_host_signature = true;
    SessionConfig config = Link::default_config();
    bool checked = false;
    // This check accepts, so the handshake can fail only through the signature, and the flag
    // records whether the check was reached at all.
    config.check_host_key = [&](const HostKey&) -> sys::Status {
        checked = true;
        return {};
    };
    Link link(options, config);
    link.pump();
    EXPECT_TRUE(link.session.ended());
    // Searching backwards from position 0 can match only at the start, so this tests for the
    // prefix and leaves the wording of the signature error open.
    EXPECT_EQ(link.end_message().rfind(kHandshakeFailed, 0), 0u) << link.end_message();
    EXPECT_FALSE(checked);
    EXPECT_TRUE(link.server.auth_log().empty());
}

// The message lists the client's whole cipher offer in order of preference. Adding, removing or
// reordering a default cipher therefore changes the expected text.
TEST(SessionLogin, NoCommonAlgorithm) {
    ServerOptions options;
    options.ciphers = {"3des-cbc"};
    Link link(options);
    link.pump();
    EXPECT_EQ(link.end_message(),
              kHandshakeFailed +
                  "ssh: no common algorithm for client to server cipher; we offered: [aes128-gcm@openssh.com "
                  "aes256-gcm@openssh.com chacha20-poly1305@openssh.com aes128-ctr aes192-ctr aes256-ctr], peer "
                  "offered: [3des-cbc]");
}

// The server's DISCONNECT gives its reason and text, wrapped as a handshake
// failure until the login is done; under strict kex one in the middle of the
// first exchange still ends the handshake and still says why.
TEST(SessionDisconnect, ReasonAndText) {
    const std::string failed = "ssh: handshake failed: ssh: disconnect, reason 2: protocol error";
    const struct {
        bool strict;
        std::optional<Step> step;  // nullopt: after login
        std::string expected;
    } cases[] = {
        {false, Step::BeforeReply, failed},
        {false, Step::BeforeNewKeys, failed},
        {true, Step::BeforeReply, failed},
        {true, Step::BeforeNewKeys, failed},
        {true, Step::AfterNewKeys, failed},
        {true, Step::AfterServiceAccept, failed},
        {true, std::nullopt, "ssh: disconnect, reason 11: bye now"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "strict " << c.strict << ", step " << (c.step ? int(*c.step) : -1));
        ServerOptions options;
        options.strict_kex = c.strict;
        // Rows without a step set no hook, so their login runs to the end and the disconnect is
        // sent by hand further down.
        if (c.step)
            options.on_step = [&](ScriptedServer& s, Step step) {
                // The row is captured by reference, which holds because the link that runs this
                // hook is destroyed before the loop moves on.
                if (step == *c.step) s.disconnect(2, "protocol error");
            };
        Link link(options);
        link.pump();
        if (!c.step) {
            // The unprefixed text is expected only after login, so a login that failed for some
            // other reason must stop the row here.
            ASSERT_TRUE(link.recorder.authenticated);
            link.server.disconnect(11, "bye now");
            link.pump();
        }
        EXPECT_EQ(link.end_message(), c.expected);
        EXPECT_EQ(link.recorder.end_calls, 1);
        EXPECT_TRUE(link.session.ended());
    }
}

// Input ends once in the middle of the handshake and once after login; the same error text gets
// the prefix only in the first case.
TEST(SessionDisconnect, EndOfInput) {
    {
        Link link;
        // The bytes are moved by hand for one round, since pump() would carry the login through
        // and leave no unfinished handshake to cut off.
        link.to_server();
        link.to_client();
        link.session.input_ended(sys::Error("EOF"));
        EXPECT_EQ(link.end_message(), kHandshakeFailed + "EOF");
    }
    {
        Link link;
        ASSERT_TRUE(link.login());
        // The channel is opened while the connection lives, so the refusals below come from the
        // ended connection and not from an unknown channel.
        const std::uint32_t id = link.open_channel();
        link.session.input_ended(sys::Error("EOF"));
        EXPECT_EQ(link.end_message(), "EOF");
        EXPECT_EQ(link.recorder.end_calls, 1);
        // Nothing more goes out on a dead connection.
        EXPECT_EQ(link.session.send_data(id, as_bytes("late")), 0u);
        link.session.send_eof(id);
        // Any message queued by send_eof would show up here as pending output.
        EXPECT_FALSE(link.session.has_output());
        // A second report of the end changes nothing.
        link.session.input_ended(sys::Error("again"));
        EXPECT_EQ(link.recorder.end_calls, 1);
    }
}

// The server's identification may follow other lines; what comes after it in
// the same read is the start of the packet stream.
TEST(SessionLogin, ServerLinesBeforeIdentification) {
    ServerOptions options;
    // One line ends in CR LF and the other in a bare LF, so the client has to accept both endings
    // before the identification.
    options.lines_before = "Welcome to the test host\r\nanother line\n";
    Link link(options);
    EXPECT_TRUE(link.login()) << link.end_message();
}

}  // namespace
}  // namespace ssh::test
