// The host-key check over a known_hosts file written here from real public
// keys (tests/ssh/data/keys), plus entries hashed by ssh-keygen -H.
#include "ssh/known_hosts.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "key_fixtures.hpp"
#include "ssh/pem.hpp"

namespace {

using ssh::Bytes;

using ssh::test::fixture;

// "type base64" of a .pub file, and its blob.
std::string pub_line(const std::string& name) {
    // Extraction with >> stops at whitespace, so a trailing key comment and the newline are
    // dropped; the lines built in SetUp add their own comment and line end.
    std::istringstream line(fixture(name + ".key.pub"));
    std::string type, b64;
    line >> type >> b64;
    return type + " " + b64;
}

// Decodes what follows the first space of pub_line's result. Text that does not decode gives an
// empty blob rather than an error.
Bytes blob(const std::string& name) {
    const std::string line = pub_line(name);
    return ssh::base64_decode(line.substr(line.find(' ') + 1)).value_or(Bytes{});
}

// Gives each test its own temporary folder and known_hosts file: SetUp writes it, check() reads it
// through path_, and TearDown removes the folder with whatever a test left in it.
class KnownHostsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // An array, not a pointer to the literal, because mkdtemp writes the chosen name over the
        // X's in place.
        char tmpl[] = "/tmp/quoll-known-hosts-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        path_ = dir_ + "/known_hosts";
        const std::string ed = pub_line("openssh_ed25519");
        const std::string ed2 = pub_line("pkcs8_ed25519");
        std::ofstream out(path_);
        // Order matters here. The malformed lines stand before the two.test and hashed entries, so
        // those are found only if a bad line is skipped and reading goes on. two.test has two
        // keys, and the second is accepted only if the search continues past a line with another
        // key. revoked.test lists as a plain entry the same key that the @revoked line names, so
        // revocation has to win over a match.
        out << "# hosts of the test\n"
            << "\n"
            << "   \t\n"
            << "127.0.0.1 " << ed << " plain entry\n"
            << "[127.0.0.1]:2222 " << ed2 << "\n"
            << "one.test,*.wild.test,!bad.wild.test " << ed << "\n"
            << "h?st.test " << ed << "\n"
            << "Mixed.Case.Test " << ed << "\n"
            << "[*.ported.test]:*" << " " << ed << "\n"
            << "@cert-authority *.ca.test " << pub_line("openssh_ecdsa384") << "\n"
            << "@revoked * " << pub_line("pem_rsa") << "\n"
            << "revoked.test " << pub_line("pem_rsa") << "\n"
            << "wrongtype.test ssh-rsa " << ed.substr(ed.find(' ') + 1) << "\n"
            << "nokey.test ssh-ed25519\n"
            << "badbase64.test ssh-ed25519 !!!!\n"
            << "@unknown-marker unknown.test " << ed << "\n"
            << "this line is not an entry at all\n"
            << "two.test " << ed << "\n"
            << "two.test " << ed2 << "\n"
            << fixture("known_hosts_hashed");  // hashed.test and [hashed.test]:2222
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    // An empty ca stands for a plain host key; otherwise ca is the blob of the authority that
    // signed the host's certificate.
    sys::Status check(const std::string& host, std::uint16_t port, const Bytes& key, const Bytes& ca = {}) const {
        return ssh::check_known_host(path_, host, port, key, ca);
    }

    std::string dir_, path_;
};

TEST_F(KnownHostsTest, LookupName) {
    EXPECT_EQ(ssh::known_hosts_name("127.0.0.1", 22), "127.0.0.1");
    EXPECT_EQ(ssh::known_hosts_name("127.0.0.1", 2222), "[127.0.0.1]:2222");
    // A bracketed IPv6 literal is looked up as OpenSSH records it.
    EXPECT_EQ(ssh::known_hosts_name("[::1]", 22), "::1");
    // The literal's own brackets are not doubled: the name is not "[[::1]]:2222".
    EXPECT_EQ(ssh::known_hosts_name("[::1]", 2222), "[::1]:2222");
}

TEST_F(KnownHostsTest, Table) {
    // ed and ed2 tell a match from a mismatch, and ec is the key expected for the hashed names.
    // rsa is on none of the lines SetUp spells out, so a row presenting it passes only through its
    // ca.
    const Bytes ed = blob("openssh_ed25519"), ed2 = blob("pkcs8_ed25519"), ec = blob("openssh_ecdsa256");
    const Bytes ca = blob("openssh_ecdsa384"), rsa = blob("openssh_rsa"), revoked = blob("pem_rsa");
    const std::string pass;
    auto not_found = [](const std::string& name) { return "ssh: host key for " + name + " not found in known_hosts"; };
    auto mismatch = [](const std::string& name) {
        return "ssh: host key for " + name + " does not match the one in known_hosts";
    };
    // Some rows fix the pattern rules: "*.wild.test" does not cover "wild.test", "?" takes exactly
    // one character so "hoost.test" fails, and a negated pattern makes bad.wild.test not found
    // rather than a mismatch.
    const struct {
        std::string host;
        std::uint16_t port;
        Bytes key, ca;
        std::string want;  // empty: passes
    } cases[] = {
        {"127.0.0.1", 22, ed, {}, pass},
        {"127.0.0.1", 22, ed2, {}, mismatch("127.0.0.1")},
        {"127.0.0.1", 2222, ed2, {}, pass},
        {"127.0.0.1", 2222, ed, {}, mismatch("[127.0.0.1]:2222")},
        {"127.0.0.1", 2200, ed, {}, not_found("[127.0.0.1]:2200")},
        {"127.0.0.2", 22, ed, {}, not_found("127.0.0.2")},
        {"one.test", 22, ed, {}, pass},
        {"one.test", 2222, ed, {}, not_found("[one.test]:2222")},
        {"a.wild.test", 22, ed, {}, pass},
        {"wild.test", 22, ed, {}, not_found("wild.test")},
        {"bad.wild.test", 22, ed, {}, not_found("bad.wild.test")},
        {"host.test", 22, ed, {}, pass},
        {"hoost.test", 22, ed, {}, not_found("hoost.test")},
        {"mixed.case.test", 22, ed, {}, pass},
        {"a.ported.test", 2022, ed, {}, pass},
        {"a.ported.test", 22, ed, {}, not_found("a.ported.test")},
        {"hashed.test", 22, ec, {}, pass},
        {"hashed.test", 2222, ec, {}, pass},
        {"hashed.test", 22, ed, {}, mismatch("hashed.test")},
        {"hashed.test", 2200, ec, {}, not_found("[hashed.test]:2200")},
        {"two.test", 22, ed2, {}, pass},
        {"x.ca.test", 22, rsa, ca, pass},
        {"x.ca.test", 22, rsa, ec,
         "ssh: host certificate for x.ca.test is not signed by a certificate authority in known_hosts"},
        {"other.test", 22, rsa, ca,
         "ssh: host certificate for other.test is not signed by a certificate authority in known_hosts"},
        {"x.ca.test", 22, ca, {}, not_found("x.ca.test")},  // a CA key is not a host key
        {"127.0.0.1", 22, ed, ca, pass},                    // the plain key still counts
        {"revoked.test", 22, revoked, {}, "ssh: host key for revoked.test is revoked in known_hosts"},
        {"x.ca.test", 22, rsa, revoked, "ssh: host key for x.ca.test is revoked in known_hosts"},
        {"wrongtype.test", 22, ed, {}, not_found("wrongtype.test")},
        {"nokey.test", 22, ed, {}, not_found("nokey.test")},
        {"badbase64.test", 22, ed, {}, not_found("badbase64.test")},
        {"unknown.test", 22, ed, {}, not_found("unknown.test")},
    };
    for (const auto& c : cases) {
        const auto status = check(c.host, c.port, c.key, c.ca);
        const std::string what = c.host + ":" + std::to_string(c.port);
        if (c.want.empty()) {
            // The streamed text is evaluated only when the expectation fails, so error() is not
            // called on a status that is ok.
            EXPECT_TRUE(status.ok()) << what << ": " << status.error().message();
        } else {
            // Fatal, unlike the check above, because the next line reads error(), which needs a
            // failed status; it ends the whole table at that row.
            ASSERT_FALSE(status.ok()) << what;
            EXPECT_EQ(status.error().message(), c.want) << what;
        }
    }
}

// A file that cannot be read must give its own error, distinct from a host that is not found.
TEST_F(KnownHostsTest, UnreadableFileFailsAndNamesHostAndFile) {
    const Bytes ed = blob("openssh_ed25519");
    const std::string missing = dir_ + "/absent";
    auto status = ssh::check_known_host(missing, "127.0.0.1", 2222, ed, {});
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().message(),
              "ssh: cannot check the host key for [127.0.0.1]:2222: open " + missing + ": No such file or directory");

    // A directory can be opened for reading but not read, so this reaches the read error where the
    // absent file stopped at open.
    status = ssh::check_known_host(dir_, "127.0.0.1", 22, ed, {});
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().message(), "ssh: cannot check the host key for 127.0.0.1: read " + dir_ + ": Is a directory");
}

TEST_F(KnownHostsTest, CrLfLineEndsAndEmptyFile) {
    const Bytes ed = blob("openssh_ed25519");
    {
        // The block closes the stream, which flushes it, before check() opens the file. The "\r"
        // comes straight after the base64, so it would spoil the key if it were taken as part of
        // it.
        std::ofstream out(path_, std::ios::trunc | std::ios::binary);
        out << "# windows\r\n127.0.0.1 " << pub_line("openssh_ed25519") << "\r\n";
    }
    EXPECT_TRUE(check("127.0.0.1", 22, ed).ok());
    // The temporary stream empties the file and closes it within this statement. An empty file is
    // readable, so the host is reported as not found.
    std::ofstream(path_, std::ios::trunc);
    const auto status = check("127.0.0.1", 22, ed);
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().message(), "ssh: host key for 127.0.0.1 not found in known_hosts");
}

}  // namespace
