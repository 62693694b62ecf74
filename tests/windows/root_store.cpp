// root_store.exe add|remove FILE: puts the certificate in FILE (DER) into
// the current user's ROOT store, or takes that certificate out again, so a
// test can have a CA of its own trusted the way a Windows user trusts one
// and leave the shared Wine prefix as it found it. Prints "added" or
// "removed", else the step that failed and its error code (exit status 1).
//
// It works on the user's own registry store, not on the ROOT system store
// quoll reads: that one also shows the machine's roots, which remove must
// never touch. Windows asks the user to confirm either change; Wine does not.
#include <windows.h>
#include <wincrypt.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

namespace {

int failed(const char* step) {
    std::printf("%s %lu\n", step, GetLastError());
    return 1;
}

int add_certificate(HCERTSTORE store, const std::vector<BYTE>& der) {
    // CERT_STORE_ADD_NEW: a certificate already there means a test did not
    // clean up after itself.
    if (!CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()),
                                          CERT_STORE_ADD_NEW, nullptr)) {
        return failed("add");
    }
    std::printf("added\n");
    return 0;
}

int remove_certificate(HCERTSTORE store, const std::vector<BYTE>& der) {
    PCCERT_CONTEXT cert = CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()));
    if (cert == nullptr) return failed("decode");
    PCCERT_CONTEXT found = CertFindCertificateInStore(store, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, cert, nullptr);
    CertFreeCertificateContext(cert);
    if (found == nullptr) return failed("find");
    // Frees found, whatever the outcome.
    if (!CertDeleteCertificateFromStore(found)) return failed("remove");
    std::printf("removed\n");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    const bool adding = std::strcmp(argv[1], "add") == 0;
    if (!adding && std::strcmp(argv[1], "remove") != 0) return 2;
    std::ifstream in(argv[2], std::ios::binary);
    const std::vector<BYTE> der((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (der.empty()) {
        std::printf("read %s\n", argv[2]);
        return 1;
    }
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_REGISTRY_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"ROOT");
    if (store == nullptr) return failed("open");
    const int status = adding ? add_certificate(store, der) : remove_certificate(store, der);
    // Wine's registry store writes its changes when it is closed.
    if (!CertCloseStore(store, 0) && status == 0) return failed("close");
    return status;
}
