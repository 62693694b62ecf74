// The SSH code when OpenSSL cannot allocate: each allocation OpenSSL makes
// for quoll's side of a login and its traffic, for reading host keys and
// certificates, and for reading private keys and signing with them, is made
// to fail in turn, one per run. Every run must end in a clear error or in
// complete success: never a crash, a hang, wrong bytes, or (in the
// sanitizer build) a leak.
#include <gtest/gtest.h>

#include <openssl/crypto.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "key_fixtures.hpp"
#include "scripted_server.hpp"
#include "ssh/host_key.hpp"
#include "ssh/pem.hpp"

namespace ssh::test {
namespace {

// Counts OpenSSL's allocations while armed and fails the one whose turn it
// is. Installed before OpenSSL first allocates: after that it refuses.
struct Injector {
    bool armed = false;
    long turn = -1;  // counted from 0 while armed; -1 fails none
    long seen = 0;
    bool fired = false;
};
Injector injector;

// Hashing is left alone: quoll stops when it cannot hash (nothing of SSH
// works without it), as it does when any other allocation of its own fails.
bool hashing(const char* file) {
    return file && (std::strstr(file, "evp/digest.c") || std::strstr(file, "implementations/digests/"));
}

bool fail_now(const char* file) {
    if (!injector.armed || hashing(file) || injector.seen++ != injector.turn) return false;
    injector.fired = true;
    return true;
}
void* failing_malloc(std::size_t n, const char* file, int) { return fail_now(file) ? nullptr : std::malloc(n); }
void* failing_realloc(void* p, std::size_t n, const char* file, int) {
    return n > 0 && fail_now(file) ? nullptr : std::realloc(p, n);
}
void plain_free(void* p, const char*, int) { std::free(p); }
const bool installed = CRYPTO_set_mem_functions(failing_malloc, failing_realloc, plain_free) == 1;

class Armed {
public:
    Armed() { injector.armed = true; }
    ~Armed() { injector.armed = false; }
};

// Runs `scenario` once as it is (OpenSSL's one-time set-up happens there),
// then with its first, second, ... allocation failing, until a run makes
// fewer allocations than the turn. Returns the number of runs with a failure.
template <class Scenario>
long with_each_allocation_failing(Scenario scenario) {
    injector.turn = -1;
    scenario();
    for (long turn = 0;; ++turn) {
        injector.turn = turn;
        injector.seen = 0;
        injector.fired = false;
        scenario();
        if (!injector.fired) return turn;
    }
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Link::pump with the injector armed while the client session works.
bool pump_armed(Link& link) {
    for (int round = 0; round < 10000; ++round) {
        if (!link.session.has_output() && !link.server.has_output()) return true;
        Bytes out;
        {
            Armed armed;
            link.session.take_output(out);
        }
        link.server.feed(out);
        Bytes in;
        link.server.take_output(in);
        if (in.empty() || link.session.ended()) continue;
        Armed armed;
        auto room = link.session.prepare_input(in.size());
        std::copy(in.begin(), in.end(), room.begin());
        link.session.commit_input(in.size());
    }
    return false;
}

// Login with each kind of user key and each cipher kind, then data both
// ways: the session ends with an error, or everything arrived as sent.
TEST(OpenSslFailures, LoginAndTrafficEndCleanly) {
    ASSERT_TRUE(installed) << "OpenSSL allocated before the test could take its allocator over";
    const Suite suites[] = {
        {"aes128-gcm@openssh.com", ""},
        {"chacha20-poly1305@openssh.com", ""},
        {"aes256-ctr", "hmac-sha2-256-etm@openssh.com"},
        {"aes128-ctr", "hmac-sha1"},
    };
    const char* keys[] = {"keys/openssh_ed25519.key", "keys/openssh_rsa.key", "keys/openssh_ecdsa256.key"};
    for (const Suite& suite : suites) {
        for (const char* key : keys) {
            SCOPED_TRACE(suite.cipher + " " + suite.mac + ", " + key);
            SessionConfig config = Link::default_config();
            config.key = load_key(key);
            long failures = with_each_allocation_failing([&] {
                ServerOptions options;
                options.offer_only(suite);
                Link link(options, config);
                ASSERT_TRUE(pump_armed(link)) << "hung at turn " << injector.turn;
                std::uint32_t id = 0;
                if (!link.session.ended()) {
                    ASSERT_TRUE(link.recorder.authenticated) << "turn " << injector.turn << ", server: " << link.server.error();
                    {
                        Armed armed;
                        id = link.session.open_direct_tcpip("origin.example", 80);
                    }
                    ASSERT_TRUE(pump_armed(link));
                    link.server.confirm(id);
                    link.server.send_data(id, "ping");
                    ASSERT_TRUE(pump_armed(link));
                    if (!link.session.ended()) {
                        Armed armed;
                        link.session.send_data(id, as_bytes("pong"));
                    }
                    ASSERT_TRUE(pump_armed(link));
                }
                if (link.session.ended()) {
                    EXPECT_FALSE(link.end_message().empty()) << "turn " << injector.turn;
                } else {
                    EXPECT_TRUE(link.server.error().empty()) << "turn " << injector.turn << ": " << link.server.error();
                    EXPECT_EQ(link.recorder.data[id], "ping") << "turn " << injector.turn;
                    EXPECT_EQ(link.server.channel(id).received, "pong") << "turn " << injector.turn;
                }
            });
            EXPECT_GT(failures, 0);
        }
    }
}

// Host keys and certificates of every kind, parsed: an error, or the key
// as it is when nothing fails.
TEST(OpenSslFailures, HostKeysAreReadOrRefused) {
    ASSERT_TRUE(installed);
    for (const char* kind : {"rsa", "dsa", "ecdsa256", "ecdsa384", "ecdsa521", "ed25519"}) {
        for (const char* suffix : {".key.pub", ".key-cert.pub"}) {
            const std::string name = std::string("host_") + kind + suffix;
            SCOPED_TRACE(name);
            std::istringstream line(read_file(std::string(QUOLL_TEST_DATA) + "/hostkeys/" + name));
            std::string type, b64;
            line >> type >> b64;
            const auto blob = base64_decode(b64);
            ASSERT_TRUE(blob.has_value());
            long failures = with_each_allocation_failing([&] {
                sys::Result<HostKey> key = [&] {
                    Armed armed;
                    return parse_host_key(*blob);
                }();
                if (key.ok()) {
                    EXPECT_EQ(key->blob, *blob);
                } else {
                    EXPECT_FALSE(key.error().message().empty());
                    EXPECT_TRUE(injector.fired) << key.error().message();
                }
            });
            EXPECT_GT(failures, 0);
        }
    }
}

// Private keys of every format and kind, read, then used to sign: an error
// at either step, or a signature that verifies.
TEST(OpenSslFailures, PrivateKeysAreReadAndSignOrFail) {
    ASSERT_TRUE(installed);
    const char* files[] = {"openssh_ed25519.key", "openssh_rsa.key",   "openssh_ecdsa384.key", "pem_rsa.key",
                           "pem_ecdsa256.key",    "pkcs8_ed25519.key", "pkcs8_rsa.key",        "pem_dsa.key"};
    const ByteView data = as_bytes(std::string_view("signed data"));
    for (const char* file : files) {
        SCOPED_TRACE(file);
        const std::string text = fixture(file);
        long failures = with_each_allocation_failing([&] {
            Armed armed;
            auto key = parse_private_key(as_bytes(text));
            if (!key.ok()) {
                EXPECT_FALSE(key.error().message().empty());
                EXPECT_TRUE(injector.fired) << key.error().message();
                return;
            }
            const std::string algorithm = (*key)->kind() == "ssh-rsa" ? "rsa-sha2-256" : (*key)->kind();
            auto signature = (*key)->sign(algorithm, data);
            if (!signature.ok()) {
                EXPECT_FALSE(signature.error().message().empty());
                return;
            }
            injector.armed = false;
            auto public_key = parse_public_key((*key)->public_blob());
            ASSERT_TRUE(public_key.ok()) << public_key.error().message();
            const sys::Status verified = verify_signature(*public_key, algorithm, *signature, data);
            EXPECT_TRUE(verified.ok()) << "turn " << injector.turn << ": " << verified.error().message();
        });
        EXPECT_GT(failures, 0);
    }
}

}  // namespace
}  // namespace ssh::test
