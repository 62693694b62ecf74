/*
 * Fills the certificate store of ctx from OpenSSL's default places, then copies in each
 * certificate of the Windows ROOT store that OpenSSL can parse.
 */
#include "sys/trusted_roots.hpp"

#include <windows.h>
#include <wincrypt.h>

#include <openssl/x509.h>

namespace sys {

void add_trusted_roots(SSL_CTX* ctx) {
    SSL_CTX_set_default_verify_paths(ctx);
    HCERTSTORE store = CertOpenSystemStoreW(0, L"ROOT");
    if (store == nullptr) return;
    // Still owned by ctx, so it is not freed here.
    X509_STORE* roots = SSL_CTX_get_cert_store(ctx);
    // Each call frees the context passed to it, so running the loop to its end leaves none to
    // release.
    for (PCCERT_CONTEXT cert = CertEnumCertificatesInStore(store, nullptr); cert != nullptr;
         cert = CertEnumCertificatesInStore(store, cert)) {
        // d2i_X509 advances the pointer it is given, hence a copy.
        const unsigned char* der = cert->pbCertEncoded;
        X509* x509 = d2i_X509(nullptr, &der, static_cast<long>(cert->cbCertEncoded));
        if (x509 == nullptr) continue;
        X509_STORE_add_cert(roots, x509);
        // The store holds its own reference; this drops ours.
        X509_free(x509);
    }
    CertCloseStore(store, 0);
}

}  // namespace sys
