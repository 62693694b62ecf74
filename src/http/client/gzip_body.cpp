#include "http/client/gzip_body.hpp"

#include <boost/asio/error.hpp>

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>

#include "http/client/errors.hpp"

namespace http {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;

class GzipBody final : public Body {
    using Result = std::pair<error_code, std::size_t>;

public:
    explicit GzipBody(std::unique_ptr<Body> inner) : inner_(std::move(inner)) {
        std::memset(&z_, 0, sizeof z_);
        // 15 + 16: the largest window, gzip wrapping only.
        ok_ = inflateInit2(&z_, 15 + 16) == Z_OK;
    }

    ~GzipBody() override {
        if (ok_) inflateEnd(&z_);
    }

    asio::awaitable<Result> read_some(asio::mutable_buffer buffer) override {
        if (auto settled = start(buffer)) co_return *settled;
        for (;;) {
            if (needs_input()) {
                auto [ec, n] = co_await inner_->read_some(asio::buffer(in_));
                if (auto failed = take_input(ec, n)) co_return *failed;
                continue;
            }
            if (auto result = inflate_some(buffer)) co_return *result;
        }
    }

    std::size_t try_read_some(asio::mutable_buffer buffer, error_code& ec) override {
        auto result = start(buffer);
        while (!result) {
            if (needs_input()) {
                error_code inner_ec;
                const std::size_t n = inner_->try_read_some(asio::buffer(in_), inner_ec);
                if (inner_ec == asio::error::would_block) {
                    result = Result{inner_ec, 0};
                    break;
                }
                result = take_input(inner_ec, n);
                continue;
            }
            result = inflate_some(buffer);
        }
        ec = result->first;
        return result->second;
    }

    void cancel() override { inner_->cancel(); }

private:
    std::optional<Result> start(asio::mutable_buffer buffer) {
        if (failed_) return Result{failed_, 0};
        if (!ok_) return fail(ClientError::gzip_data);
        if (buffer.size() == 0) return Result{};
        return std::nullopt;
    }

    bool needs_input() const { return z_.avail_in == 0 && !inner_eof_; }

    // Hands the inner body's bytes to zlib; a failure of the inner body ends
    // this one.
    std::optional<Result> take_input(error_code ec, std::size_t n) {
        z_.next_in = in_.data();
        z_.avail_in = static_cast<uInt>(n);
        if (ec == asio::error::eof) {
            inner_eof_ = true;
        } else if (ec) {
            failed_ = ec;
            return Result{ec, 0};
        }
        return std::nullopt;
    }

    // One pass of zlib over the input at hand; nothing when it gave no
    // output and more input is needed.
    std::optional<Result> inflate_some(asio::mutable_buffer buffer) {
        // The input ended cleanly: between members, or before any byte at
        // all. Inside a member zlib may still hold output that needs no
        // more input, so it is asked once more before the input counts as
        // cut short.
        if (z_.avail_in == 0 && between_members_) return Result{asio::error::eof, 0};
        if (between_members_) {
            // More input after a complete member starts another one.
            if (started_ && inflateReset(&z_) != Z_OK) return fail(ClientError::gzip_data);
            between_members_ = false;
            started_ = true;
        }
        z_.next_out = static_cast<Bytef*>(buffer.data());
        z_.avail_out = static_cast<uInt>(std::min<std::size_t>(buffer.size(), 1u << 30));
        const int rc = inflate(&z_, Z_NO_FLUSH);
        const std::size_t produced = buffer.size() - z_.avail_out;
        if (rc == Z_STREAM_END) {
            between_members_ = true;
        } else if (rc == Z_DATA_ERROR) {
            failed_ = make_error_code(data_error());
        } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
            failed_ = make_error_code(ClientError::gzip_data);
        }
        // What was inflated before the fault is delivered first; the next
        // read reports it.
        if (produced > 0) return Result{error_code{}, produced};
        if (failed_) return Result{failed_, 0};
        if (inner_eof_ && z_.avail_in == 0) return fail(ClientError::unexpected_eof);
        return std::nullopt;
    }

    std::pair<error_code, std::size_t> fail(ClientError e) {
        failed_ = make_error_code(e);
        return {failed_, 0};
    }

    // zlib tells the kinds of bad data apart only by its message.
    ClientError data_error() const {
        const char* msg = z_.msg ? z_.msg : "";
        if (std::strcmp(msg, "incorrect header check") == 0 || std::strcmp(msg, "unknown compression method") == 0 ||
            std::strcmp(msg, "unknown header flags set") == 0) {
            return ClientError::gzip_header;
        }
        if (std::strcmp(msg, "incorrect data check") == 0 || std::strcmp(msg, "incorrect length check") == 0) {
            return ClientError::gzip_checksum;
        }
        return ClientError::gzip_data;
    }

    std::unique_ptr<Body> inner_;
    z_stream z_;
    bool ok_ = false;
    bool inner_eof_ = false;
    bool between_members_ = true;  // also true before the first member
    bool started_ = false;
    error_code failed_;
    std::array<Bytef, 16 * 1024> in_;
};

}  // namespace

std::unique_ptr<Body> make_gzip_body(std::unique_ptr<Body> inner) {
    return std::make_unique<GzipBody>(std::move(inner));
}

}  // namespace http
