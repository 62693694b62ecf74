/*
 * Looks a curve up by whichever of its names the caller picks, in a constant table, so the
 * returned pointer stays valid for the program's life.
 */
#include "ssh/nist_curves.hpp"

namespace ssh {

namespace {

// 521 bits need 66 bytes, 65 full ones and one bit.
constexpr NistCurve kCurves[] = {
    {"ecdsa-sha2-nistp256", "nistp256", "ecdh-sha2-nistp256", "P-256", "prime256v1", 32, HashAlg::Sha256},
    {"ecdsa-sha2-nistp384", "nistp384", "ecdh-sha2-nistp384", "P-384", "secp384r1", 48, HashAlg::Sha384},
    {"ecdsa-sha2-nistp521", "nistp521", "ecdh-sha2-nistp521", "P-521", "secp521r1", 66, HashAlg::Sha512},
};

}  // namespace

const NistCurve* find_nist_curve(std::string_view NistCurve::*name_field, std::string_view name) {
    for (const NistCurve& curve : kCurves)
        if (curve.*name_field == name) return &curve;
    return nullptr;
}

}  // namespace ssh
