// The transport against real origins in other processes: a Python HTTPS
// origin with a certificate from a CA made for the test (which reports the
// request line and body it received), and Python's own http.server.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <sstream>

#include "origin.hpp"

namespace http_client_test {
namespace {

namespace fs = std::filesystem;

// A child process whose first line of output is its port; ended by pid.
class Process {
public:
    Process(std::vector<std::string> argv, const fs::path& dir) {
        int out[2];
        if (pipe(out) != 0) throw std::runtime_error("pipe");
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out[1], 1);
            close(out[0]);
            close(out[1]);
            if (chdir(dir.c_str()) != 0) _exit(127);
            std::vector<char*> args;
            for (auto& a : argv) args.push_back(a.data());
            args.push_back(nullptr);
            execvp(args[0], args.data());
            _exit(127);
        }
        close(out[1]);
        fd_ = out[0];
    }

    ~Process() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        if (fd_ >= 0) close(fd_);
    }

    // The first line printed, within ten seconds.
    std::string first_line() {
        std::string line;
        char c;
        while (line.find('\n') == std::string::npos) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 10000) <= 0 || read(fd_, &c, 1) != 1) break;
            line += c;
        }
        return line;
    }

private:
    pid_t pid_ = -1;
    int fd_ = -1;
};

std::string sha256_hex(const std::string& data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(data.data(), data.size(), digest, &size, EVP_sha256(), nullptr);
    std::ostringstream hex;
    for (unsigned int i = 0; i < size; ++i) hex << std::hex << std::setw(2) << std::setfill('0') << int(digest[i]);
    return hex.str();
}

// Runs a shell command; true on exit status 0.
bool sh(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

class TlsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        char pattern[] = "/tmp/quoll-tls-XXXXXX";
        dir_ = new fs::path(mkdtemp(pattern));
        const std::string d = dir_->string();
        std::ofstream(d + "/ext.cnf") << "subjectAltName=DNS:origin.test,IP:127.0.0.1\n";
        for (const char* ca : {"ca", "other-ca"}) {
            ASSERT_TRUE(sh("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj "
                           "'/CN=quoll test " + std::string(ca) + "' -keyout " + d + "/" + ca + ".key -out " + d +
                           "/" + ca + ".pem"));
        }
        ASSERT_TRUE(sh("openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=origin.test -keyout " +
                       d + "/origin.key -out " + d + "/origin.csr"));
        ASSERT_TRUE(sh("openssl x509 -req -days 1 -in " + d + "/origin.csr -CA " + d + "/ca.pem -CAkey " + d +
                       "/ca.key -CAcreateserial -extfile " + d + "/ext.cnf -out " + d + "/origin.pem"));
        origin_ = new Process({"python3", std::string(QUOLL_TEST_DATA) + "/tls_origin.py", d + "/origin.pem",
                               d + "/origin.key"},
                              *dir_);
        port_ = std::atoi(origin_->first_line().c_str());
        ASSERT_GT(port_, 0);
    }

    static void TearDownTestSuite() {
        delete origin_;
        fs::remove_all(*dir_);
        delete dir_;
        unsetenv("SSL_CERT_FILE");
    }

    // A transport that trusts the roots in ca_file only.
    void trust(const std::string& ca_file) {
        setenv("SSL_CERT_FILE", (dir_->string() + "/" + ca_file).c_str(), 1);
        transport = std::make_unique<http::Transport>(dialer.func(), "quoll-test/1");
    }

    std::string url(const std::string& host, const std::string& path = "/") {
        return "https://" + host + ":" + std::to_string(port_) + path;
    }

    asio::io_context io;
    Dialer dialer{static_cast<std::uint16_t>(port_)};
    std::unique_ptr<http::Transport> transport;

    static fs::path* dir_;
    static Process* origin_;
    static int port_;
};

fs::path* TlsTest::dir_ = nullptr;
Process* TlsTest::origin_ = nullptr;
int TlsTest::port_ = 0;

TEST_F(TlsTest, VerifiedOriginSeesItsNameAndOnlyHttp11) {
    trust("ca.pem");
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"origin.test", "\"sni\": \"origin.test\""},
        {"127.0.0.1", "\"sni\": null"},  // no server name for an address
    };
    for (const auto& [host, sni] : cases) {
        SCOPED_TRACE(host);
        for (int i = 0; i < 2; ++i) {
            http::Request r = make_request("GET", url(host, "/n" + std::to_string(i)));
            auto response = run(io, transport->RoundTrip(r));
            ASSERT_TRUE(response.ok()) << response.error().message();
            const std::string body = run(io, read_all(*response->body)).text;
            EXPECT_NE(body.find(sni), std::string::npos) << body;
            EXPECT_NE(body.find("\"alpn\": \"http/1.1\""), std::string::npos) << body;
            EXPECT_NE(body.find("\"line\": \"GET /n" + std::to_string(i) + " HTTP/1.1\""), std::string::npos) << body;
        }
    }
    // The second request to each origin went over the first one's connection.
    EXPECT_EQ(dialer.dials, 2);
}

// Request bodies reach a TLS origin byte for byte, whether the head and the
// data are gathered into one record (a small body, the pieces of a chunked
// one) or cut at the record's size (a head and a body larger than one).
TEST_F(TlsTest, RequestBodiesArriveIntact) {
    trust("ca.pem");
    std::string large(40000, '\0');
    for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 131 % 251);
    const struct {
        const char* name;
        std::string data;
        std::size_t piece;
        bool chunked;
    } cases[] = {
        {"small, declared length", "a=1&b=2", 3, false},
        {"chunked in small pieces", "hello world", 4, true},
        {"larger than a record, declared length", large, 1 << 20, false},
        {"chunked, pieces larger than a record", large, 20000, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StringBody body(c.data, c.piece);
        http::Request r = make_request("POST", url("origin.test", "/upload"));
        r.body = &body;
        r.content_length = c.chunked ? -1 : static_cast<std::int64_t>(c.data.size());
        r.chunked = c.chunked;
        auto response = run(io, transport->RoundTrip(r));
        ASSERT_TRUE(response.ok()) << response.error().message();
        const std::string got = run(io, read_all(*response->body)).text;
        EXPECT_NE(got.find("\"body_length\": " + std::to_string(c.data.size()) + ","), std::string::npos) << got;
        EXPECT_NE(got.find("\"body_sha256\": \"" + sha256_hex(c.data) + "\""), std::string::npos) << got;
    }
}

TEST_F(TlsTest, CertificatesThatDoNotProveTheOriginAreRefused) {
    struct Case {
        std::string ca;
        std::string host;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"ca.pem", "wrong.test", "tls: failed to verify certificate: hostname mismatch"},
        {"ca.pem", "127.0.0.2", "tls: failed to verify certificate: IP address mismatch"},
        {"other-ca.pem", "origin.test", "tls: failed to verify certificate: unable to get local issuer certificate"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host + " trusting " + c.ca);
        trust(c.ca);
        http::Request r = make_request("GET", url(c.host));
        auto response = run(io, transport->RoundTrip(r));
        ASSERT_FALSE(response.ok());
        EXPECT_EQ(response.error().message(), c.error);
        EXPECT_FALSE(response.error().timeout());
    }
}

TEST(PythonHttpServer, FileIsFetchedOverHttp10) {
    char pattern[] = "/tmp/quoll-www-XXXXXX";
    const fs::path dir = mkdtemp(pattern);
    const std::string content(100000, 'q');
    std::ofstream(dir / "page.txt") << content;
    Process server({"python3", std::string(QUOLL_TEST_DATA) + "/http_origin.py"}, dir);
    const int port = std::atoi(server.first_line().c_str());
    ASSERT_GT(port, 0);

    asio::io_context io;
    Dialer dialer{static_cast<std::uint16_t>(port)};
    http::Transport transport(dialer.func(), "quoll-test/1");
    for (int i = 0; i < 2; ++i) {
        http::Request r = make_request("GET", "http://localhost:" + std::to_string(port) + "/page.txt");
        auto response = run(io, transport.RoundTrip(r));
        ASSERT_TRUE(response.ok()) << response.error().message();
        EXPECT_EQ(response->status, "200 OK");
        EXPECT_EQ(response->header.get("Content-Length"), "100000");
        const BodyText body = run(io, read_all(*response->body));
        EXPECT_FALSE(body.error);
        EXPECT_EQ(body.text, content);
    }
    // An HTTP/1.0 answer without keep-alive ends its connection.
    EXPECT_EQ(dialer.dials, 2);
    fs::remove_all(dir);
}

}  // namespace
}  // namespace http_client_test
