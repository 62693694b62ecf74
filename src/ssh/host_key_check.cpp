/*
 * Looks a plain host key up in known_hosts by its own blob; a certificate must first pass its
 * use-time checks, and is then looked up by the certified key together with its authority's key.
 */
#include "ssh/host_key_check.hpp"

#include <ctime>

#include "ssh/known_hosts.hpp"

namespace ssh {

sys::Status check_host_key(const std::string& known_hosts_path, std::string_view host, std::uint16_t port,
                           const HostKey& presented) {
    if (!presented.certificate) return check_known_host(known_hosts_path, host, port, presented.blob, {});
    const HostCertificate& cert = *presented.certificate;
    if (auto valid = check_host_certificate(cert, host, static_cast<std::uint64_t>(std::time(nullptr))); !valid.ok())
        return valid;
    return check_known_host(known_hosts_path, host, port, presented.key.blob, cert.signature_key);
}

}  // namespace ssh
