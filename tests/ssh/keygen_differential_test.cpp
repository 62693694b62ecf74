// quoll's readers of keys, certificates and known_hosts against OpenSSH's own
// ssh-keygen: every key, certificate and known_hosts line is made here by
// ssh-keygen at test time, and what ssh-keygen says of it (-l, -y, -L, -F)
// must be what quoll's parsers make of the same bytes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "ssh/digest.hpp"
#include "ssh/host_key.hpp"
#include "ssh/host_key_check.hpp"
#include "ssh/known_hosts.hpp"
#include "ssh/pem.hpp"
#include "ssh/private_key.hpp"

extern char** environ;

namespace {

using ssh::Bytes;
using ssh::ByteView;

constexpr const char* kKeygen = "/usr/bin/ssh-keygen";
// Even RSA 4096 takes a few seconds; this only bounds a hung child.
constexpr auto kChildLimit = std::chrono::seconds(60);

struct Output {
    int status = -1;  // exit status; -1 when killed or not run
    std::string out, err;
};

// One ssh-keygen run with its output in pipes. Its times are printed in UTC
// and its messages in English, whatever the machine's settings.
class Child {
public:
    explicit Child(const std::vector<std::string>& args) {
        std::vector<std::string> env = {"TZ=UTC0", "LC_ALL=C"};
        for (char** e = environ; *e; ++e) {
            const std::string_view v(*e);
            if (!v.starts_with("TZ=") && !v.starts_with("LC_ALL=")) env.emplace_back(v);
        }
        std::vector<char*> argv{const_cast<char*>(kKeygen)}, envp;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);

        int out[2], err[2];
        if (pipe2(out, O_CLOEXEC) != 0) return;
        if (pipe2(err, O_CLOEXEC) != 0) {
            close(out[0]);
            close(out[1]);
            return;
        }
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out[1], 1);
            dup2(err[1], 2);
            execve(kKeygen, argv.data(), envp.data());
            _exit(127);
        }
        close(out[1]);
        close(err[1]);
        out_ = out[0];
        err_ = err[0];
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    Child(Child&& o) noexcept : pid_(std::exchange(o.pid_, -1)), out_(std::exchange(o.out_, -1)),
                                err_(std::exchange(o.err_, -1)) {}
    ~Child() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0) close(out_);
        if (err_ >= 0) close(err_);
    }

    // Reads its output to the end and reaps it; kills it past the limit.
    Output wait() {
        Output o;
        if (pid_ <= 0) return o;
        const auto deadline = std::chrono::steady_clock::now() + kChildLimit;
        while (out_ >= 0 || err_ >= 0) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                kill(pid_, SIGKILL);
                o.err += "[killed after " + std::to_string(kChildLimit.count()) + " s]";
                break;
            }
            pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
            if (poll(fds, 2, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
            for (auto [fd, text] : {std::pair{&out_, &o.out}, std::pair{&err_, &o.err}}) {
                if (*fd < 0) continue;
                char buf[4096];
                const pollfd& p = fds[fd == &out_ ? 0 : 1];
                if (!(p.revents & (POLLIN | POLLHUP | POLLERR))) continue;
                const ssize_t n = read(*fd, buf, sizeof buf);
                if (n > 0) {
                    text->append(buf, static_cast<std::size_t>(n));
                } else if (n == 0 || errno != EINTR) {
                    close(*fd);
                    *fd = -1;
                }
            }
        }
        int status = 0;
        if (waitpid(std::exchange(pid_, -1), &status, 0) > 0 && WIFEXITED(status)) o.status = WEXITSTATUS(status);
        return o;
    }

private:
    pid_t pid_ = -1;
    int out_ = -1, err_ = -1;
};

Output keygen(const std::vector<std::string>& args) { return Child(args).wait(); }

std::string describe(const std::vector<std::string>& args, const Output& o) {
    std::string s = "ssh-keygen";
    for (const auto& a : args) s += " " + a;
    return s + " -> " + std::to_string(o.status) + "\n" + o.out + o.err;
}

void keygen_ok(const std::vector<std::string>& args) {
    const Output o = keygen(args);
    ASSERT_EQ(o.status, 0) << describe(args, o);
}

std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The blob of a one-line public key or certificate file ("type base64 comment").
Bytes blob_of(const std::string& pub_path) {
    std::istringstream line(read_text(pub_path));
    std::string type, b64;
    line >> type >> b64;
    return ssh::base64_decode(b64).value_or(Bytes{});
}

// OpenSSH's fingerprint: SHA-256 of the blob, base64 without padding.
std::string fingerprint(ByteView blob) {
    const Bytes hash = ssh::digest(ssh::HashAlg::Sha256, {blob});
    std::string b64(4 * ((hash.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), hash.data(),
                                  static_cast<int>(hash.size()));
    b64.resize(static_cast<std::size_t>(n));
    while (!b64.empty() && b64.back() == '=') b64.pop_back();
    return "SHA256:" + b64;
}

// How ssh-keygen names a key's kind in its listings.
std::string label(const ssh::PublicKey& key) {
    switch (key.kind) {
        case ssh::KeyKind::Rsa: return "RSA";
        case ssh::KeyKind::Dsa: return "DSA";
        case ssh::KeyKind::Ecdsa: return "ECDSA";
        case ssh::KeyKind::Ed25519: return "ED25519";
    }
    return "?";
}

// The ssh-keygen options that make each kind of key it can make here (the
// -sk kinds need a security key); a key file is named after its kind, with
// an optional suffix ("ed25519_ca").
const std::map<std::string, std::vector<std::string>, std::less<>> kKeyKinds = {
    {"rsa1024", {"-t", "rsa", "-b", "1024"}},   {"rsa2048", {"-t", "rsa", "-b", "2048"}},
    {"rsa3072", {"-t", "rsa", "-b", "3072"}},   {"rsa4096", {"-t", "rsa", "-b", "4096"}},
    {"ecdsa256", {"-t", "ecdsa", "-b", "256"}}, {"ecdsa384", {"-t", "ecdsa", "-b", "384"}},
    {"ecdsa521", {"-t", "ecdsa", "-b", "521"}}, {"ed25519", {"-t", "ed25519"}},
    {"dsa", {"-t", "dsa"}},
};

// A temporary folder with the keys made so far: each key is made once per
// run of the program, and the folder goes when the program ends.
class Keys {
public:
    static Keys& get() {
        static Keys keys;
        return keys;
    }
    ~Keys() {
        if (!dir_.empty()) std::filesystem::remove_all(dir_);
    }

    const std::string& dir() const { return dir_; }
    std::string path(std::string_view name) const { return dir_ + "/" + std::string(name); }

    // Makes the keys not made yet, all at once (the big RSA keys dominate).
    void make(const std::vector<std::string>& names) {
        std::vector<std::pair<std::string, Child>> running;
        for (const auto& name : names) {
            if (made_.count(name)) continue;
            const auto kind = kKeyKinds.find(std::string_view(name).substr(0, name.find('_')));
            ASSERT_NE(kind, kKeyKinds.end()) << name;
            std::vector<std::string> args = {"-q", "-N", "", "-C", name, "-f", path(name)};
            args.insert(args.end(), kind->second.begin(), kind->second.end());
            running.emplace_back(name, Child(args));
        }
        for (auto& [name, child] : running) {
            const Output o = child.wait();
            ASSERT_EQ(o.status, 0) << name << ": " << o.err;
            made_.insert(name);
        }
    }

    Bytes blob(std::string_view name) const { return blob_of(path(name) + ".pub"); }

private:
    Keys() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "quoll-keygen-XXXXXX").string();
        if (mkdtemp(tmpl.data())) dir_ = tmpl;
    }
    std::string dir_;
    std::set<std::string> made_;
};

// ssh-keygen -l: "<bits> SHA256:<fp> <comment> (<KIND>)" for every kind it
// makes. quoll's host-key parser must take each blob as it is, and its key
// have the size ssh-keygen reports; the private-key reader must derive the
// same public key from the private file that ssh-keygen -y derives.
TEST(KeygenDifferential, EveryKeyKindHasTheFingerprintAndSizeSshKeygenReports) {
    std::vector<std::string> names;
    for (const auto& [kind, args] : kKeyKinds) names.push_back(kind);
    Keys& keys = Keys::get();
    ASSERT_FALSE(keys.dir().empty());
    ASSERT_NO_FATAL_FAILURE(keys.make(names));

    for (const auto& name : names) {
        SCOPED_TRACE(name);
        const std::string pub = keys.path(name) + ".pub";
        const Output listed = keygen({"-l", "-E", "sha256", "-f", pub});
        ASSERT_EQ(listed.status, 0) << listed.err;

        const Bytes blob = blob_of(pub);
        auto parsed = ssh::parse_host_key(blob);
        ASSERT_TRUE(parsed.ok()) << parsed.error().message();
        EXPECT_FALSE(parsed->certificate);
        EXPECT_EQ(parsed->blob, blob);
        EXPECT_EQ(parsed->key.blob, blob);
        // OpenSSL counts an Ed25519 key as 253 bits; OpenSSH calls it 256.
        const int bits = parsed->key.kind == ssh::KeyKind::Ed25519 ? 256 : EVP_PKEY_get_bits(parsed->key.pkey.get());
        EXPECT_EQ(listed.out, std::to_string(bits) + " " + fingerprint(parsed->key.blob) + " " + name + " (" +
                                  label(parsed->key) + ")\n");

        const Output derived = keygen({"-y", "-f", keys.path(name)});
        ASSERT_EQ(derived.status, 0) << derived.err;
        const std::string file = read_text(keys.path(name));
        auto priv = ssh::parse_private_key(ssh::as_bytes(file));
        if (name == "dsa") {
            // A login key of the retired kind: quoll reads DSA only from the
            // old PEM forms, never from OpenSSH's own container.
            ASSERT_FALSE(priv.ok());
            EXPECT_EQ(priv.error().message(), "ssh: unhandled key type");
            continue;
        }
        ASSERT_TRUE(priv.ok()) << priv.error().message();
        std::istringstream line(derived.out);
        std::string type, b64;
        line >> type >> b64;
        EXPECT_EQ((*priv)->kind(), type);
        EXPECT_EQ((*priv)->public_blob(), ssh::base64_decode(b64).value_or(Bytes{}));
    }
}

std::string utc(std::uint64_t t) {
    const std::time_t s = static_cast<std::time_t>(t);
    std::tm tm{};
    gmtime_r(&s, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
    return buf;
}

std::string hex(ByteView b) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (std::uint8_t c : b) (s += digits[c >> 4]) += digits[c & 15];
    return s;
}

// One critical option or extension as ssh-keygen -L lists it: the options
// it knows by name as a flag or with their string value, any other one as
// an unknown flag or as the hex of its data.
std::string option_line(const std::string& name, ByteView data, bool critical) {
    static const std::set<std::string, std::less<>> flags = {
        "permit-X11-forwarding", "permit-agent-forwarding", "permit-port-forwarding",
        "permit-pty",            "permit-user-rc",          "no-touch-required"};
    std::string line = "                " + name;
    if ((critical ? name == "verify-required" : flags.count(name) > 0) && data.empty()) return line + "\n";
    if (critical && (name == "force-command" || name == "source-address")) {
        ssh::Reader r(data);
        const std::string_view value = r.text();
        return line + (r.done() ? " " + std::string(value) : " [not one string]") + "\n";
    }
    if (data.empty()) return line + " UNKNOWN FLAG OPTION\n";
    return line + " UNKNOWN OPTION: " + hex(data) + " (len " + std::to_string(data.size()) + ")\n";
}

// What ssh-keygen -L would print of the certificate quoll parsed, less its
// first line (the file name) and the CA's signature algorithm, which quoll
// checks but does not keep.
std::string listing(const ssh::HostKey& key) {
    const ssh::HostCertificate& c = *key.certificate;
    constexpr std::uint64_t forever = ~std::uint64_t{0};
    std::string valid;
    if (c.valid_after == 0 && c.valid_before == forever) valid = "forever";
    else if (c.valid_after == 0) valid = "before " + utc(c.valid_before);
    else if (c.valid_before == forever) valid = "after " + utc(c.valid_after);
    else valid = "from " + utc(c.valid_after) + " to " + utc(c.valid_before);

    const std::string in = "        ";
    std::string s = in + "Type: " + key.type + (c.type == 2 ? " host" : " user") + " certificate\n";
    s += in + "Public key: " + label(key.key) + "-CERT " + fingerprint(key.key.blob) + "\n";
    s += in + "Signing CA: " + label(c.ca) + " " + fingerprint(c.signature_key) + "\n";
    s += in + "Key ID: \"" + c.key_id + "\"\n";
    s += in + "Serial: " + std::to_string(c.serial) + "\n";
    s += in + "Valid: " + valid + "\n";
    s += in + "Principals: " + (c.principals.empty() ? "(none)" : "") + "\n";
    for (const auto& p : c.principals) s += in + in + p + "\n";
    s += in + "Critical Options: " + (c.critical_options.empty() ? "(none)" : "") + "\n";
    for (const auto& [name, data] : c.critical_options) s += option_line(name, data, true);
    s += in + "Extensions: " + (c.extensions.empty() ? "(none)" : "") + "\n";
    for (const auto& [name, data] : c.extensions) s += option_line(name, data, false);
    return s;
}

// ssh-keygen -L of a certificate, without its first line, and the signature
// algorithm it names on the "Signing CA" line (taken out of the text).
std::pair<std::string, std::string> keygen_listing(const std::string& cert_path) {
    const Output o = keygen({"-L", "-f", cert_path});
    EXPECT_EQ(o.status, 0) << o.err;
    std::string text = o.out.substr(std::min(o.out.size(), o.out.find('\n') + 1));
    std::string algorithm;
    if (const auto at = text.find(" (using "); at != std::string::npos) {
        const auto end = text.find(")\n", at);
        algorithm = text.substr(at + 8, end - at - 8);
        text.erase(at, end + 1 - at);
    }
    return {text, algorithm};
}

// Certifies a copy of `subject`'s public key as <dir>/cert_<name>-cert.pub.
std::string certify(const std::string& cert_name, const std::string& subject, const std::string& ca,
                    std::vector<std::string> options) {
    Keys& keys = Keys::get();
    const std::string name = "cert_" + cert_name;
    std::filesystem::copy_file(keys.path(subject) + ".pub", keys.path(name) + ".pub",
                               std::filesystem::copy_options::overwrite_existing);
    std::vector<std::string> args = {"-q", "-s", keys.path(ca)};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back(keys.path(name) + ".pub");
    keygen_ok(args);
    return keys.path(name) + "-cert.pub";
}

// Host certificates of every key kind, signed by CAs of every kind with each
// signature algorithm, with principals, every form of validity window,
// critical options and extensions: quoll's certificate parser must read the
// fields ssh-keygen -L lists, and refuse what a client must refuse.
TEST(KeygenDifferential, CertificatesReadAsSshKeygenListsThem) {
    Keys& keys = Keys::get();
    ASSERT_FALSE(keys.dir().empty());
    ASSERT_NO_FATAL_FAILURE(keys.make({"rsa1024", "rsa2048", "rsa3072", "rsa4096", "ecdsa256", "ecdsa384",
                                       "ecdsa521", "ed25519", "dsa", "ed25519_ca"}));
    const std::string host_ca = "ed25519_ca";
    const struct {
        const char* name;
        const char* subject;
        std::string ca;
        std::vector<std::string> options;  // besides -s
        const char* algorithm;             // the CA's signature algorithm, as ssh-keygen names it
        const char* refused;               // quoll's error; nullptr: parsed
    } cases[] = {
        {"principals_forever", "ed25519", host_ca,
         {"-h", "-I", "host one", "-n", "a.test,b.test", "-z", "1", "-V", "always:forever"}, "ssh-ed25519", nullptr},
        {"dated_extensions", "ecdsa256", "ecdsa521",
         {"-h", "-I", "dated", "-V", "20240101:20300101123456", "-O", "extension:custom@quoll.test=value", "-O",
          "extension:flag@quoll.test", "-O", "extension:permit-pty"},
         "ecdsa-sha2-nistp521", nullptr},
        {"until_only_max_serial", "ecdsa384", "rsa3072",
         {"-h", "-I", "", "-z", "18446744073709551615", "-V", "always:20991231"}, "rsa-sha2-512", nullptr},
        {"from_only_sha256", "ecdsa521", "rsa3072",
         {"-h", "-t", "rsa-sha2-256", "-I", "p521", "-n", "*.wild.test", "-V", "20240101010203:forever"},
         "rsa-sha2-256", nullptr},
        {"relative_unknown_critical", "rsa1024", host_ca,
         {"-h", "-I", "relative", "-V", "-1d:+52w", "-O", "critical:unknown@quoll.test=data"}, "ssh-ed25519",
         nullptr},
        {"user_options_on_host", "rsa2048", "ecdsa384",
         {"-h", "-I", "options", "-O", "force-command=/bin/true", "-O", "source-address=192.0.2.0/24,::1", "-O",
          "verify-required"},
         "ecdsa-sha2-nistp384", nullptr},
        {"rsa3072", "rsa3072", host_ca, {"-h", "-I", "rsa3072", "-n", "h"}, "ssh-ed25519", nullptr},
        {"rsa4096", "rsa4096", "ecdsa256", {"-h", "-I", "rsa4096"}, "ecdsa-sha2-nistp256", nullptr},
        {"dsa", "dsa", host_ca, {"-h", "-I", "dsa", "-z", "7"}, "ssh-ed25519", nullptr},
        {"by_rsa4096", "ed25519", "rsa4096", {"-h", "-I", "rsa ca"}, "rsa-sha2-512", nullptr},
        // A user certificate is never a server's.
        {"user", "ed25519", host_ca,
         {"-I", "user", "-n", "alice", "-O", "force-command=ls", "-O", "source-address=10.0.0.0/8"}, "ssh-ed25519",
         "ssh: certificate of type 1 is not a host certificate"},
        // SHA-1 signatures of a CA, left out by OpenSSH's default CA algorithms too.
        {"by_ssh_rsa", "ecdsa256", "rsa2048", {"-h", "-t", "ssh-rsa", "-I", "sha1"}, "ssh-rsa",
         "ssh: host certificate signed with the refused algorithm \"ssh-rsa\""},
        {"by_dsa", "ed25519", "dsa", {"-h", "-I", "dsa ca"}, "ssh-dss",
         "ssh: host certificate signed with the refused algorithm \"ssh-dss\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string cert = certify(c.name, c.subject, c.ca, c.options);
        const auto [listed, algorithm] = keygen_listing(cert);
        EXPECT_EQ(algorithm, c.algorithm);

        auto parsed = ssh::parse_host_key(blob_of(cert));
        if (c.refused) {
            ASSERT_FALSE(parsed.ok());
            EXPECT_EQ(parsed.error().message(), c.refused);
            continue;
        }
        ASSERT_TRUE(parsed.ok()) << parsed.error().message();
        ASSERT_TRUE(parsed->certificate);
        EXPECT_EQ(listing(*parsed), listed);
        EXPECT_EQ(parsed->key.blob, keys.blob(c.subject));
        EXPECT_EQ(parsed->certificate->signature_key, keys.blob(c.ca));
    }
}

// What ssh-keygen -l -F <name> lists: each line found, as the fingerprint
// of its key, by marker ("" for a plain line, "CA", "REVOKED").
std::map<std::string, std::set<std::string>> keygen_find(const std::string& file, const std::string& name) {
    const std::vector<std::string> args = {"-l", "-F", name, "-f", file};
    const Output o = keygen(args);
    std::map<std::string, std::set<std::string>> found;
    EXPECT_TRUE(o.status == 0 || (o.status == 1 && o.out.empty())) << describe(args, o);
    std::istringstream in(o.out);
    const std::string head = "# Host " + name + " found: line ";
    for (std::string line, entry; std::getline(in, line) && std::getline(in, entry);) {
        EXPECT_TRUE(line.starts_with(head)) << describe(args, o);
        std::istringstream fields(line.substr(std::min(line.size(), head.size())));
        std::string number, marker;
        fields >> number >> marker;
        std::istringstream key(entry);
        std::string host, kind, fp;
        key >> host >> kind >> fp;
        found[marker].insert(fp);
    }
    return found;
}

// How OpenSSH's ssh looks a server up: the bare name for port 22, else
// "[name]:port", an IPv6 literal without its brackets, always in lower case
// (ssh lowers the name first; ssh-keygen -F does not).
std::string openssh_name(std::string host, std::uint16_t port) {
    if (host.starts_with('[')) host = host.substr(1, host.size() - 2);
    for (char& ch : host) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return port == 22 ? host : "[" + host + "]:" + std::to_string(port);
}

// A known_hosts file of plain and hashed lines, wildcard, negated and
// [host]:port patterns, @cert-authority and @revoked lines and lines that
// are not entries, each key on it made by ssh-keygen: for each name looked
// up, the keys quoll accepts must be those of the lines ssh-keygen -F finds,
// and the certificate authorities quoll's host-key check trusts those of the
// @cert-authority lines it finds.
TEST(KeygenDifferential, KnownHostsLookupsFindWhatSshKeygenFinds) {
    Keys& keys = Keys::get();
    ASSERT_FALSE(keys.dir().empty());
    const std::vector<std::string> plain = {"ed25519_a", "ed25519_b", "ed25519_c", "ed25519_d", "ed25519_e",
                                            "ecdsa256_f", "rsa1024_g", "dsa_h", "ecdsa384_i", "ed25519_j",
                                            "ed25519_unlisted"};
    const std::vector<std::string> cas = {"ed25519_ca1", "ecdsa256_ca2", "ed25519_ca3", "ed25519_ca_unlisted"};
    const std::vector<std::string> revoked = {"ed25519_r1", "ed25519_r2"};
    std::vector<std::string> all = plain;
    all.insert(all.end(), cas.begin(), cas.end());
    all.insert(all.end(), revoked.begin(), revoked.end());
    ASSERT_NO_FATAL_FAILURE(keys.make(all));

    std::map<std::string, std::string> name_of;  // fingerprint -> key name, for the messages
    auto entry = [&](const std::string& key) {
        const std::string text = read_text(keys.path(key) + ".pub");
        const Bytes blob = keys.blob(key);
        name_of[fingerprint(blob)] = key;
        return text.substr(0, text.find(' ', text.find(' ') + 1));  // "type base64"
    };
    for (const auto& k : all) entry(k);

    // Hashed by ssh-keygen -H. It leaves marker lines alone, so the hashed
    // CA line takes the hashed name from a plain line.
    const std::string to_hash = keys.path("known_hosts_hashed");
    std::ofstream(to_hash) << "hashed.test,[hashed.test]:2200 " << entry("ed25519_j") << "\n"
                           << "192.0.2.1 " << entry("ecdsa384_i") << "\n"
                           << "hashedca.test " << entry("ed25519_ca3") << "\n";
    keygen_ok({"-q", "-H", "-f", to_hash});
    std::string hashed = read_text(to_hash);
    const auto ca_line = hashed.rfind('\n', hashed.size() - 2) + 1;
    hashed.insert(ca_line, "@cert-authority ");

    const std::string file = keys.path("known_hosts");
    std::ofstream(file) << "# comment\n\n"
                        << "host.test,*.wild.test,!bad.wild.test " << entry("ed25519_a") << "\n"
                        << "h?st.test,[port.test]:2222 " << entry("ed25519_b") << "\n"
                        << "Upper.Case.Test " << entry("ecdsa256_f") << "\n"
                        << "::1,[::1]:2222 " << entry("rsa1024_g") << "\n"
                        << "[p22.test]:22 " << entry("dsa_h") << "\n"
                        << "!neg.test " << entry("ed25519_c") << "\n"
                        << "[*.ported.test]:20?? " << entry("ed25519_d") << "\n"
                        << "mismatch.test ssh-rsa " << entry("ed25519_e").substr(12) << "\n"
                        << " \tlead.test " << entry("ed25519_e") << " a comment\n"
                        << "#commented.test " << entry("ed25519_e") << "\n"
                        << "@bogus bogus.test " << entry("ed25519_e") << "\n"
                        << "two.test " << entry("ed25519_a") << "\n"
                        << "two.test " << entry("ed25519_b") << "\n"
                        << "@cert-authority *.ca.test " << entry("ed25519_ca1") << "\n"
                        << "@cert-authority *.ca.test,!bad.ca.test,[*.ca.test]:2222 " << entry("ecdsa256_ca2")
                        << "\n"
                        << "@revoked * " << entry("ed25519_r1") << "\n"
                        << "@revoked rev.test " << entry("ed25519_r2") << "\n"
                        << hashed;

    // A host certificate of an unlisted key from each authority, valid for
    // any host at any time, so only the known_hosts lines decide.
    std::map<std::string, ssh::HostKey> certs;
    for (const auto& ca : cas) {
        auto cert = ssh::parse_host_key(blob_of(certify(ca, "ed25519_unlisted", ca, {"-h", "-I", ca})));
        ASSERT_TRUE(cert.ok()) << cert.error().message();
        certs.emplace(ca, std::move(*cert));
    }

    const struct {
        std::string host;
        std::uint16_t port;
    } lookups[] = {
        {"host.test", 22},       {"host.test", 2222},     {"a.wild.test", 22},     {"wild.test", 22},
        {"bad.wild.test", 22},   {"port.test", 2222},     {"port.test", 22},       {"hoost.test", 22},
        {"UPPER.case.test", 22}, {"::1", 22},             {"[::1]", 2222},         {"::1", 2200},
        {"p22.test", 22},        {"neg.test", 22},        {"a.ported.test", 2022}, {"a.ported.test", 22},
        {"a.ported.test", 222},  {"mismatch.test", 22},   {"lead.test", 22},       {"commented.test", 22},
        {"bogus.test", 22},      {"two.test", 22},        {"x.ca.test", 22},       {"bad.ca.test", 22},
        {"x.ca.test", 2222},     {"x.ca.test", 2200},     {"rev.test", 22},        {"other.test", 22},
        {"hashed.test", 22},     {"Hashed.Test", 2200},   {"hashed.test", 2201},   {"192.0.2.1", 22},
        {"hashedca.test", 22},
    };
    const std::set<std::string> all_revoked = {fingerprint(keys.blob("ed25519_r1")),
                                               fingerprint(keys.blob("ed25519_r2"))};
    auto names = [&](const std::set<std::string>& fps) {
        std::string s;
        for (const auto& fp : fps) s += " " + (name_of.count(fp) ? name_of[fp] : fp);
        return s.empty() ? " (none)" : s;
    };
    for (const auto& l : lookups) {
        const std::string name = openssh_name(l.host, l.port);
        SCOPED_TRACE(l.host + " port " + std::to_string(l.port) + ", ssh-keygen -F " + name);
        auto found = keygen_find(file, name);

        std::set<std::string> accepted, trusted, refused_as_revoked;
        for (const auto& k : plain) {
            const auto status = ssh::check_known_host(file, l.host, l.port, keys.blob(k), {});
            if (status.ok()) accepted.insert(fingerprint(keys.blob(k)));
        }
        for (const auto& k : revoked) {
            const auto status = ssh::check_known_host(file, l.host, l.port, keys.blob(k), {});
            ASSERT_FALSE(status.ok());
            if (status.error().message().ends_with(" is revoked in known_hosts"))
                refused_as_revoked.insert(fingerprint(keys.blob(k)));
        }
        for (const auto& [ca, cert] : certs)
            if (ssh::check_host_key(file, l.host, l.port, cert).ok())
                trusted.insert(fingerprint(cert.certificate->signature_key));

        EXPECT_EQ(names(accepted), names(found[""])) << "quoll accepts vs ssh-keygen finds";
        EXPECT_EQ(names(trusted), names(found["CA"])) << "quoll trusts vs ssh-keygen finds";
        // A key quoll does not accept is "not found" when no plain line
        // names the host, and a mismatch when one does.
        const auto unknown = ssh::check_known_host(file, l.host, l.port, keys.blob("ed25519_unlisted"), {});
        ASSERT_FALSE(unknown.ok());
        EXPECT_EQ(unknown.error().message().ends_with(" does not match the one in known_hosts"), !found[""].empty())
            << unknown.error().message();
        // OpenSSH applies a @revoked line to the hosts its patterns match;
        // quoll refuses a revoked key whatever host it is presented for.
        EXPECT_TRUE(std::includes(refused_as_revoked.begin(), refused_as_revoked.end(), found["REVOKED"].begin(),
                                  found["REVOKED"].end()));
        EXPECT_EQ(names(refused_as_revoked), names(all_revoked));
    }
}

}  // namespace
