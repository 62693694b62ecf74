#pragma once
// SSH message numbers (RFC 4250 section 4.1, RFC 8308) and the reason codes
// of a refused channel open (RFC 4250 section 4.3).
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
// 30 to 49 belong to the key-exchange method; each names its own.
constexpr std::uint8_t kKexMethodFirst = 30;
constexpr std::uint8_t kKexMethodLast = 49;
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

constexpr std::uint32_t kOpenAdministrativelyProhibited = 1;
constexpr std::uint32_t kOpenConnectFailed = 2;
constexpr std::uint32_t kOpenUnknownChannelType = 3;
constexpr std::uint32_t kOpenResourceShortage = 4;

// A message of the key-exchange method's own range.
inline bool is_kex_method_message(std::uint8_t type) { return type >= kKexMethodFirst && type <= kKexMethodLast; }

// Messages that belong to a key exchange (RFC 4251 section 7).
inline bool is_kex_message(std::uint8_t type) {
    return type == kKexInit || type == kNewKeys || is_kex_method_message(type);
}

}  // namespace ssh::msg
