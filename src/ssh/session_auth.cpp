// User authentication (RFC 4252): "none" first, then the one public key if
// the server lists "publickey" among the methods that can continue.
#include <algorithm>

#include "ssh/digest.hpp"
#include "ssh/messages.hpp"
#include "ssh/session.hpp"

namespace ssh {
namespace {

bool contains(const std::vector<std::string>& list, std::string_view name) {
    return std::find(list.begin(), list.end(), name) != list.end();
}

// An RSA key signs with the first SHA-2 algorithm the server says it
// accepts, and with "ssh-rsa" when it says nothing; other keys with their own.
std::string pick_signature_algorithm(const std::string& kind, bool have_list, const std::vector<std::string>& list) {
    if (kind != "ssh-rsa") return kind;
    if (have_list)
        for (const char* alg : {"rsa-sha2-256", "rsa-sha2-512", "ssh-rsa"})
            if (contains(list, alg)) return alg;
    return "ssh-rsa";
}

bool same_family(const std::string& kind, std::string_view algorithm) {
    if (kind == "ssh-rsa") return rsa_signature_hash(algorithm).has_value();
    return algorithm == kind;
}

}  // namespace

void Session::handle_auth(std::uint8_t type, Reader& r) {
    switch (type) {
        case msg::kExtInfo: return on_ext_info(r);
        case msg::kUserAuthBanner: return;
        case msg::kServiceAccept:
            if (state_ != State::ServiceRequest) return unexpected(type);
            return start_auth();
        case msg::kUserAuthSuccess:
            if (state_ != State::AuthNone && state_ != State::AuthSigned) return unexpected(type);
            state_ = State::Open;
            return listener_.on_authenticated();
        case msg::kUserAuthFailure: return on_auth_failure(r);
        case msg::kUserAuthPkOk:
            if (state_ != State::AuthQuery) return unexpected(type);
            return on_pk_ok(r);
        default: return unexpected(type);
    }
}

// RFC 8308: the one extension we use is the server's list of signature
// algorithms.
void Session::on_ext_info(Reader& r) {
    const std::uint32_t count = r.u32();
    for (std::uint32_t i = 0; i < count && r.ok(); ++i) {
        const std::string_view name = r.text();
        const std::string_view value = r.text();
        if (name == "server-sig-algs" && r.ok()) {
            server_sig_algs_ = split_names(value);
            have_server_sig_algs_ = true;
        }
    }
    if (!r.ok()) fail(sys::Error("ssh: malformed EXT_INFO message"));
}

// "none" failed: try the key if the server takes one; anything else that
// failed ends the login.
void Session::on_auth_failure(Reader& r) {
    const std::vector<std::string> methods = r.name_list();
    r.boolean();  // partial success: a second factor we do not have
    if (!r.ok()) return fail(sys::Error("ssh: malformed USERAUTH_FAILURE message"));
    if (state_ == State::AuthNone && config_.key && contains(methods, "publickey")) {
        auth_tried_.push_back("publickey");
        state_ = State::AuthQuery;
        return send_publickey(false);
    }
    if (state_ == State::AuthNone || state_ == State::AuthQuery || state_ == State::AuthSigned) return auth_failed();
    unexpected(msg::kUserAuthFailure);
}

// The server would take our key: sign the request, unless it names another key.
void Session::on_pk_ok(Reader& r) {
    const std::string_view algorithm = r.text();
    const ByteView blob = r.string();
    if (!r.ok()) return fail(sys::Error("ssh: malformed USERAUTH_PK_OK message"));
    const Bytes& ours = config_.key->public_blob();
    if (!same_family(config_.key->kind(), algorithm) || !std::equal(blob.begin(), blob.end(), ours.begin(), ours.end()))
        return auth_failed();
    state_ = State::AuthSigned;
    send_publickey(true);
}

void Session::start_auth() {
    state_ = State::AuthNone;
    auth_tried_ = {"none"};
    Writer w;
    w.byte(msg::kUserAuthRequest).string(config_.user).string("ssh-connection").string("none");
    send(w.bytes());
}

void Session::send_publickey(bool with_signature) {
    const PrivateKey& key = *config_.key;
    if (signature_algorithm_.empty())
        signature_algorithm_ = pick_signature_algorithm(key.kind(), have_server_sig_algs_, server_sig_algs_);
    Writer w;
    w.byte(msg::kUserAuthRequest)
        .string(config_.user)
        .string("ssh-connection")
        .string("publickey")
        .boolean(with_signature)
        .string(signature_algorithm_)
        .string(key.public_blob());
    if (with_signature) {
        // The signature covers the session id followed by the request itself.
        Writer signed_data;
        signed_data.string(session_id_).raw(w.bytes());
        auto signature = key.sign(signature_algorithm_, signed_data.bytes());
        if (!signature) return fail(signature.error());
        w.string(signature.value());
    }
    send(w.bytes());
}

void Session::auth_failed() {
    std::string tried;
    for (const auto& m : auth_tried_) tried += (tried.empty() ? "" : " ") + m;
    fail(sys::Error("ssh: unable to authenticate, attempted methods [" + tried + "], no supported methods remain"));
}

}  // namespace ssh
