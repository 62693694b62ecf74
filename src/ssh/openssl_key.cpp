/*
 * Converts between SSH byte strings and OpenSSL numbers, and turns parameter lists into keys;
 * ec_public_key fills a builder and leaves the rest to from_params.
 */
#include "ssh/openssl_key.hpp"

#include <openssl/core_names.h>

namespace ssh::ossl {

// An empty magnitude gives the number 0, not null.
Bn to_bn(ByteView magnitude) { return Bn(BN_bin2bn(magnitude.data(), static_cast<int>(magnitude.size()), nullptr)); }

// 256 gives the two bytes 1, 0; zero gives an empty result.
Bytes bn_bytes(const BIGNUM* bn) {
    Bytes out(static_cast<std::size_t>(BN_num_bytes(bn)));
    BN_bn2bin(bn, out.data());
    return out;
}

Pkey from_params(const char* type, OSSL_PARAM_BLD* bld, int selection) {
    Params params(OSSL_PARAM_BLD_to_param(bld));
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
    // Stays a raw pointer because fromdata writes through its address; it is owned only once that
    // succeeds.
    EVP_PKEY* pkey = nullptr;
    if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
        EVP_PKEY_fromdata(ctx.get(), &pkey, selection, params.get()) != 1)
        return nullptr;
    return Pkey(pkey);
}

Pkey ec_public_key(const char* group, ByteView point) {
    ParamBld bld(OSSL_PARAM_BLD_new());
    if (!bld || OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, group, 0) != 1 ||
        OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()) != 1)
        return nullptr;
    return from_params("EC", bld.get(), EVP_PKEY_PUBLIC_KEY);
}

}  // namespace ssh::ossl
