/*
 * Decides whether a server's key, or the authority behind its certificate, is acceptable under a
 * known_hosts file. check_known_host builds the lookup name, reads the whole file and cuts it into
 * lines and fields, which stay views into the text read. A line it cannot use is skipped rather
 * than failing the check. Each remaining line, unless it revokes a key, is matched against the
 * name by glob patterns or by a salted hash, and its key compared byte for byte. The verdict waits
 * for the last line, because a revocation further down overrides an earlier match.
 */
#include "ssh/known_hosts.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "ssh/pem.hpp"
#include "sys/files.hpp"
#include "text/ascii.hpp"

namespace ssh {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Empty parts are kept: "a,,b" gives three parts and an empty string gives one. hashed_match
// relies on this, since the leading '|' of its entry yields an empty first part and so four in
// all.
std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    while (true) {
        const std::size_t at = s.find(sep, start);
        out.push_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
        if (at == std::string_view::npos) return out;
        start = at + 1;
    }
}

// Unlike split, a run of blanks counts as one separator, so no field is empty and a blank line
// gives an empty vector. '\r' is a blank too, which drops the one left by CRLF line ends.
std::vector<std::string_view> fields(std::string_view line) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && is_blank(line[i])) ++i;
        const std::size_t start = i;
        while (i < line.size() && !is_blank(line[i])) ++i;
        if (i > start) out.push_back(line.substr(start, i - start));
    }
    return out;
}

// Glob match with * and ?, without regard to case.
bool wildcard_match(std::string_view pattern, std::string_view name) {
    std::size_t p = 0, t = 0;
    std::size_t star = std::string_view::npos, resume = 0;
    while (t < name.size()) {
        if (p < pattern.size() && (pattern[p] == '?' || text::to_lower(pattern[p]) == text::to_lower(name[t]))) {
            ++p;
            ++t;
        } else if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            resume = t;
        } else if (star != std::string_view::npos) {
            // Mismatch after a star: let that star swallow one more character and retry from
            // there. With "*.b" against "a.b.b", the pattern is used up at t = 3, so matching
            // resumes at 2, then 3, and succeeds. Only the latest star needs remembering.
            p = star + 1;
            t = ++resume;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

// "|1|base64(salt)|base64(HMAC-SHA1(salt, name))", as ssh-keygen -H writes it.
bool hashed_match(std::string_view entry, std::string_view name) {
    const auto parts = split(entry, '|');
    if (parts.size() != 4 || !parts[0].empty() || parts[1] != "1") return false;
    const auto salt = base64_decode(parts[2]);
    const auto want = base64_decode(parts[3]);
    if (!salt || !want || want->size() != 20) return false;
    std::uint8_t mac[EVP_MAX_MD_SIZE];
    std::size_t mac_len = 0;
    if (!EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA1", nullptr, salt->data(), salt->size(),
                   reinterpret_cast<const unsigned char*>(name.data()), name.size(), mac, sizeof mac, &mac_len))
        return false;
    return mac_len == want->size() && CRYPTO_memcmp(mac, want->data(), mac_len) == 0;
}

// A comma-separated pattern list matches when one pattern matches and no
// negated one does.
bool hosts_match(std::string_view hosts, std::string_view name) {
    if (hosts.starts_with('|')) {
        // OpenSSH hashes host names as it writes them: in lower case.
        return hashed_match(hosts, text::to_lower(name));
    }
    bool matched = false;
    for (std::string_view pattern : split(hosts, ',')) {
        const bool negated = pattern.starts_with('!');
        if (negated) pattern.remove_prefix(1);
        if (pattern.empty() || !wildcard_match(pattern, name)) continue;
        // A negated match ends the search wherever it stands in the list: "*.lan,!db.lan" sets
        // matched for db.lan at the first pattern, then refuses it here.
        if (negated) return false;
        matched = true;
    }
    return matched;
}

bool same(ByteView a, ByteView b) { return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin()); }

}  // namespace

std::string known_hosts_name(std::string_view host, std::uint16_t port) {
    // An IPv6 literal is given in brackets; known_hosts files list it bare
    // or as [addr]:port, never with a second pair of brackets.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    if (port == 22) return std::string(host);
    return "[" + std::string(host) + "]:" + std::to_string(port);
}

sys::Status check_known_host(const std::string& path, std::string_view host, std::uint16_t port, ByteView key_blob,
                             ByteView ca_blob) {
    const std::string name = known_hosts_name(host, port);
    auto text = sys::read_file(path);
    if (!text) return sys::Error("ssh: cannot check the host key for " + name + ": " + text.error().message());

    bool host_known = false;
    bool accepted = false;
    for (std::string_view line : split(*text, '\n')) {
        auto f = fields(line);
        if (f.empty() || f[0].starts_with('#')) continue;
        std::string_view marker;
        if (f[0].starts_with('@')) {
            marker = f[0];
            // With the marker gone, hosts, key type and key sit at 0, 1 and 2 as on an unmarked
            // line.
            f.erase(f.begin());
            if (marker != "@cert-authority" && marker != "@revoked") continue;
        }
        if (f.size() < 3) continue;
        const auto blob = base64_decode(f[2]);
        if (!blob) continue;
        // The key type written on the line must be the blob's own.
        Reader r(*blob);
        if (r.text() != f[1] || !r.ok()) continue;

        // Tested before the host patterns, so a revoked key is refused whatever hosts its line
        // names.
        if (marker == "@revoked") {
            if (same(*blob, key_blob) || (!ca_blob.empty() && same(*blob, ca_blob)))
                return sys::Error("ssh: host key for " + name + " is revoked in known_hosts");
            continue;
        }
        if (!hosts_match(f[0], name)) continue;
        // An authority line leaves host_known unset: a plain key that differs from it is reported
        // as not found, not as a mismatch.
        if (marker == "@cert-authority") {
            if (!ca_blob.empty() && same(*blob, ca_blob)) accepted = true;
            continue;
        }
        host_known = true;
        // No early return here, as a later line may revoke this key. A host may have several
        // lines; one equal key is enough, even if others differ.
        if (same(*blob, key_blob)) accepted = true;
    }
    if (accepted) return {};
    if (host_known) return sys::Error("ssh: host key for " + name + " does not match the one in known_hosts");
    if (!ca_blob.empty())
        return sys::Error("ssh: host certificate for " + name +
                          " is not signed by a certificate authority in known_hosts");
    return sys::Error("ssh: host key for " + name + " not found in known_hosts");
}

}  // namespace ssh
