#pragma once
// SSH message numbers (RFC 4250 section 4.1, RFC 8308).
#include <cstdint>

namespace ssh::msg {

constexpr std::uint8_t kDisconnect = 1;
constexpr std::uint8_t kIgnore = 2;
constexpr std::uint8_t kUnimplemented = 3;
constexpr std::uint8_t kDebug = 4;
constexpr std::uint8_t kServiceRequest = 5;
constexpr std::uint8_t kServiceAccept = 6;
constexpr std::uint8_t kExtInfo = 7;
constexpr std::uint8_t kKexInit = 20;
constexpr std::uint8_t kNewKeys = 21;
constexpr std::uint8_t kKexDhInit = 30;   // also ECDH and hybrid init
constexpr std::uint8_t kKexDhReply = 31;  // also ECDH and hybrid reply
constexpr std::uint8_t kUserAuthRequest = 50;
constexpr std::uint8_t kUserAuthFailure = 51;
constexpr std::uint8_t kUserAuthSuccess = 52;
constexpr std::uint8_t kUserAuthBanner = 53;
constexpr std::uint8_t kUserAuthPkOk = 60;
constexpr std::uint8_t kGlobalRequest = 80;
constexpr std::uint8_t kRequestSuccess = 81;
constexpr std::uint8_t kRequestFailure = 82;
constexpr std::uint8_t kChannelOpen = 90;
constexpr std::uint8_t kChannelOpenConfirmation = 91;
constexpr std::uint8_t kChannelOpenFailure = 92;
constexpr std::uint8_t kChannelWindowAdjust = 93;
constexpr std::uint8_t kChannelData = 94;
constexpr std::uint8_t kChannelExtendedData = 95;
constexpr std::uint8_t kChannelEof = 96;
constexpr std::uint8_t kChannelClose = 97;
constexpr std::uint8_t kChannelRequest = 98;
constexpr std::uint8_t kChannelSuccess = 99;
constexpr std::uint8_t kChannelFailure = 100;

// Messages that belong to a key exchange (RFC 4251 section 7).
inline bool is_kex_message(std::uint8_t type) {
    return type == kKexInit || type == kNewKeys || (type >= 30 && type <= 49);
}

}  // namespace ssh::msg
