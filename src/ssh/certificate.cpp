// OpenSSH host certificates (PROTOCOL.certkeys of OpenSSH).
#include <algorithm>

#include "ssh/host_key.hpp"
#include "ssh/host_key_parts.hpp"

namespace ssh {

namespace {

constexpr std::uint32_t kHostCertificate = 2;

// The signature algorithms accepted from a certificate authority: OpenSSH's
// default, which leaves out the SHA-1 ones (ssh-rsa, ssh-dss).
constexpr std::string_view kCaAlgorithms[] = {
    "ssh-ed25519", "ecdsa-sha2-nistp256", "ecdsa-sha2-nistp384", "ecdsa-sha2-nistp521", "rsa-sha2-512", "rsa-sha2-256",
};

sys::Error malformed() { return sys::Error("ssh: malformed host certificate"); }

// An inner error's text without its "ssh: " prefix, to put behind ours.
std::string reason(const sys::Error& e) {
    std::string_view m = e.message();
    if (m.substr(0, 5) == "ssh: ") m.remove_prefix(5);
    return std::string(m);
}

// A list of (string name, string data) pairs packed in one string.
bool read_options(ByteView packed, std::vector<std::pair<std::string, Bytes>>& out) {
    Reader r(packed);
    while (r.ok() && r.remaining() > 0) {
        std::string_view name = r.text();
        ByteView data = r.string();
        // Stored only when both halves were read, and copied because the views point into the
        // packed bytes.
        if (r.ok()) out.emplace_back(std::string(name), Bytes(data.begin(), data.end()));
    }
    return r.done();
}

// Same walk as read_options with single strings. Empty input leaves the list empty, which
// check_host_certificate takes as valid for every host.
bool read_principals(ByteView packed, std::vector<std::string>& out) {
    Reader r(packed);
    while (r.ok() && r.remaining() > 0) {
        std::string_view name = r.text();
        if (r.ok()) out.emplace_back(name);
    }
    return r.done();
}

}  // namespace

sys::Result<HostKey> parse_certificate(std::string_view type, ByteView blob) {
    const std::string_view plain = type.substr(0, type.size() - std::string_view("-cert-v01@openssh.com").size());
    Reader r(blob);
    r.string();  // the type, read by the caller already
    r.string();  // nonce
    if (!r.ok()) return malformed();
    if (plain != "ssh-rsa" && plain != "ssh-dss" && plain != "ssh-ed25519" && plain != "ecdsa-sha2-nistp256" &&
        plain != "ecdsa-sha2-nistp384" && plain != "ecdsa-sha2-nistp521")
        return sys::Error("ssh: unsupported host key type \"" + std::string(type) + "\"");
    // Moves the reader past the key's own fields, whose number depends on the type, so that the
    // serial is next.
    auto key = read_public_key_fields(plain, r);
    if (!key) return key.error();

    HostCertificate cert;
    cert.serial = r.u64();
    cert.type = r.u32();
    cert.key_id = std::string(r.text());
    ByteView principals = r.string();
    cert.valid_after = r.u64();
    cert.valid_before = r.u64();
    ByteView critical = r.string();
    ByteView extensions = r.string();
    r.string();  // reserved
    ByteView signature_key = r.string();
    // The authority signs everything up to and including its own key.
    const ByteView signed_part = blob.first(blob.size() - r.remaining());
    ByteView signature = r.string();
    // The packed lists are opened only after the outer fields have all been read.
    if (!r.done() || !read_principals(principals, cert.principals) ||
        !read_options(critical, cert.critical_options) || !read_options(extensions, cert.extensions))
        return malformed();
    if (cert.type != kHostCertificate)
        return sys::Error("ssh: certificate of type " + std::to_string(cert.type) + " is not a host certificate");

    cert.signature_key.assign(signature_key.begin(), signature_key.end());
    // parse_public_key refuses certificate types, so a certificate cannot sign another.
    auto ca = parse_public_key(signature_key);
    if (!ca) return sys::Error("ssh: host certificate authority: " + reason(ca.error()));
    cert.ca = std::move(*ca);

    // The signature is itself packed, with its algorithm name first. An RSA authority passes with
    // "rsa-sha2-256" but not with "ssh-rsa", although its key type is ssh-rsa.
    Reader sig_reader(signature);
    std::string_view algorithm = sig_reader.text();
    if (!sig_reader.ok()) return malformed();
    if (std::find(std::begin(kCaAlgorithms), std::end(kCaAlgorithms), algorithm) == std::end(kCaAlgorithms))
        return sys::Error("ssh: host certificate signed with the refused algorithm \"" + std::string(algorithm) + "\"");
    if (auto verified = verify_signature(cert.ca, algorithm, signature, signed_part); !verified.ok())
        return sys::Error("ssh: host certificate: " + reason(verified.error()));

    return HostKey{std::string(type), Bytes(blob.begin(), blob.end()), std::move(*key), std::move(cert)};
}

// The validity window is half-open, in seconds since the Unix epoch: from 1000 to 2000, 1999
// passes and 2000 has expired.
sys::Status check_host_certificate(const HostCertificate& cert, std::string_view host, std::uint64_t now) {
    if (now < cert.valid_after) return sys::Error("ssh: host certificate is not yet valid");
    if (now >= cert.valid_before) return sys::Error("ssh: host certificate has expired");
    // Names are compared exactly, without wildcards or case folding.
    if (!cert.principals.empty() &&
        std::find(cert.principals.begin(), cert.principals.end(), host) == cert.principals.end())
        return sys::Error("ssh: host certificate is not valid for " + std::string(host));
    // A critical option must be refused by whoever does not understand it, and none is understood
    // here. Extensions may be ignored, so they are not looked at.
    if (!cert.critical_options.empty())
        return sys::Error("ssh: host certificate has critical option \"" + cert.critical_options.front().first + "\"");
    return {};
}

}  // namespace ssh
