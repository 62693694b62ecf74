#pragma once
// Key material, shared secrets and the scratch state of the code that makes
// them live in a Secret: its memory is wiped when it goes away, and also
// when it is moved from or assigned over, so no path out of a function
// leaves a copy behind. The one place that wipes memory.
#include <openssl/crypto.h>

#include <cstdint>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace ssh {

template <class T>
class Secret {
    // A buffer (Bytes, std::string) is wiped over its whole allocation; a
    // plain value (std::array, a struct of numbers) over its size.
    static constexpr bool kBuffer = requires(T t) { t.capacity(); };
    static_assert(kBuffer || std::is_trivially_copyable_v<T>);

public:
    Secret() = default;
    // Takes the value over; what a move leaves in the source is wiped.
    Secret(T&& value) : value_(std::move(value)) { wipe_moved(value); }
    Secret(Secret&& other) noexcept : value_(std::move(other.value_)) { other.wipe(); }
    Secret& operator=(Secret&& other) noexcept {
        if (this != &other) {
            wipe();
            value_ = std::move(other.value_);
            other.wipe();
        }
        return *this;
    }
    // A copy is a secret of its own, wiped in its turn.
    Secret(const Secret& other) : value_(other.value_) {}
    Secret& operator=(const Secret& other) {
        if (this != &other) {
            wipe();
            value_ = other.value_;
        }
        return *this;
    }
    ~Secret() { wipe(); }

    T& operator*() { return value_; }
    const T& operator*() const { return value_; }
    T* operator->() { return &value_; }
    const T* operator->() const { return &value_; }

    // For byte containers, which it then is one of (a ByteView of it, too).
    auto data() { return value_.data(); }
    auto data() const { return value_.data(); }
    std::size_t size() const { return value_.size(); }
    bool empty() const { return value_.size() == 0; }
    auto begin() { return value_.begin(); }
    auto begin() const { return value_.begin(); }
    auto end() { return value_.end(); }
    auto end() const { return value_.end(); }
    auto& operator[](std::size_t i) { return value_[i]; }
    const auto& operator[](std::size_t i) const { return value_[i]; }
    std::span<const std::uint8_t> view() const {
        return {reinterpret_cast<const std::uint8_t*>(value_.data()), value_.size()};
    }

    // Zeroes the value; a buffer is left empty.
    void wipe() {
        if constexpr (kBuffer) {
            cleanse(value_);
            value_.clear();
        } else {
            OPENSSL_cleanse(&value_, sizeof value_);
        }
    }

private:
    // The whole allocation, also what a shrink left behind the end.
    static void cleanse(T& buffer) {
        if (buffer.capacity() > 0) OPENSSL_cleanse(buffer.data(), buffer.capacity() * sizeof(*buffer.data()));
    }
    // What a move leaves in the source: nothing for a heap block, the
    // characters of a short string kept in place.
    static void wipe_moved(T& source) {
        if constexpr (kBuffer) cleanse(source);
        else OPENSSL_cleanse(&source, sizeof source);
    }

    T value_{};
};

using SecretBytes = Secret<std::vector<std::uint8_t>>;

}  // namespace ssh
