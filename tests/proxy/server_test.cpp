// The proxy's handler in process, over a plain TCP dial: which way each
// request goes, what of the client's request reaches the origin, the replies
// to upstream failures, and the byte counts of a tunnel.
#include <gtest/gtest.h>

#include <string>

#include "proxy_stage.hpp"

namespace {

using proxy_test::ProxyStage;
using proxy_test::Target;

const std::string kOriginReply = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello";

TEST(ProxyServer, EachRequestFormGoesItsWay) {
    const struct {
        const char* name;
        std::string request;
        std::string reply_start;  // status line, and the body where it is ours
        std::string log;          // every line, in order
        std::string origin_got;
    } cases[] = {
        {"absolute URL: forwarded without any client header",
         "GET http://origin.test/a?b HTTP/1.1\r\nHost: origin.test\r\nCookie: c=1\r\nAuthorization: Basic eDp5\r\n"
         "User-Agent: curl/8\r\nProxy-Authorization: Basic eDp5\r\nAccept-Encoding: br\r\nConnection: close\r\n\r\n",
         "HTTP/1.1 200 OK\r\n",
         "DEBUG serve proto=HTTP/1.1 method=GET url=http://origin.test/a?b\n"
         "WARN clear request uri and headers url=http://origin.test/a?b\n"
         "DEBUG response url=http://origin.test/a?b status=\"200 OK\" duration=* size=5B\n",
         // The client's wish to close is framing, not a header: it stays.
         "GET /a?b HTTP/1.1\r\nHost: origin.test\r\nUser-Agent: quoll/test\r\nConnection: close\r\n"
         "Accept-Encoding: gzip\r\n\r\n"},
        {"origin form: refused, nothing dialled",
         "GET /a HTTP/1.1\r\nHost: origin.test\r\nConnection: close\r\n\r\n",
         "HTTP/1.1 400 Bad Request\r\n",
         "DEBUG serve proto=HTTP/1.1 method=GET url=/a\n"
         "ERROR not a full URL path url=/a\n",
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ProxyStage stage;
        Target origin(stage.io, kOriginReply, "\r\n\r\n");
        stage.start(origin.dial());
        const auto got = stage.exchange(c.request, "", c.log.substr(c.log.rfind('\n', c.log.size() - 2) + 1));
        EXPECT_EQ(got.reply.substr(0, c.reply_start.size()), c.reply_start) << got.reply;
        EXPECT_EQ(got.log, c.log);
        EXPECT_EQ(origin.received(), c.origin_got);
    }
}

TEST(ProxyServer, UpstreamFailuresAreAnsweredWithTheirText) {
    const sys::Error refused("ssh: rejected: connect failed (Connection refused)");
    const sys::Error slow("dial tcp: i/o timeout", true);
    const struct {
        const char* name;
        std::string request;
        sys::Error dial_error;
        std::string reply_start;
        std::string log_line;
    } cases[] = {
        {"plain request, dial fails", "GET http://origin.test/ HTTP/1.1\r\nHost: origin.test\r\nConnection: close\r\n\r\n", refused,
         "HTTP/1.1 500 Internal Server Error\r\n",
         "ERROR round-trip reason=\"ssh: rejected: connect failed (Connection refused)\"\n"},
        {"plain request, dial times out", "GET http://origin.test/ HTTP/1.1\r\nHost: origin.test\r\nConnection: close\r\n\r\n", slow,
         "HTTP/1.1 504 Gateway Timeout\r\n", "ERROR round-trip timeout reason=\"dial tcp: i/o timeout\"\n"},
        {"scheme other than http(s)", "GET ftp://origin.test/f HTTP/1.1\r\nHost: origin.test\r\nConnection: close\r\n\r\n", refused,
         "HTTP/1.1 500 Internal Server Error\r\n",
         "ERROR round-trip reason=\"unsupported protocol scheme \\\"ftp\\\"\"\n"},
        {"tunnel, dial fails", "CONNECT origin.test:443 HTTP/1.1\r\n\r\n", refused,
         "HTTP/1.1 500 Internal Server Error\r\n",
         "ERROR dial reason=\"ssh: rejected: connect failed (Connection refused)\"\n"},
        {"tunnel, dial times out", "CONNECT origin.test:443 HTTP/1.1\r\n\r\n", slow, "HTTP/1.1 504 Gateway Timeout\r\n",
         "ERROR dial timeout reason=\"dial tcp: i/o timeout\"\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ProxyStage stage;
        stage.start(proxy_test::failing_dial(c.dial_error));
        const auto got = stage.exchange(c.request, "", c.log_line);
        EXPECT_EQ(got.reply.substr(0, c.reply_start.size()), c.reply_start) << got.reply;
        EXPECT_NE(got.log.find(c.log_line), std::string::npos) << got.log;
    }
}

TEST(ProxyServer, TunnelCountsEveryByteEachWay) {
    ProxyStage stage;
    // The target answers once the client has ended its side.
    Target target(stage.io, std::string(700, 'd'));
    stage.start(target.dial());
    // Five bytes ride with the CONNECT head, 600 follow the reply.
    const auto got = stage.exchange("CONNECT origin.test:443 HTTP/1.1\r\nHost: origin.test:443\r\n\r\nearly",
                                    std::string(600, 'u'), " close ");
    EXPECT_EQ(got.reply, "HTTP/1.1 200 OK\r\n\r\n" + std::string(700, 'd'));
    EXPECT_EQ(target.received(), "early" + std::string(600, 'u'));
    EXPECT_EQ(got.log,
              "DEBUG serve proto=HTTP/1.1 method=CONNECT url=//origin.test:443\n"
              "DEBUG close url=//origin.test:443 after=* up=605B down=700B\n");
}

}  // namespace
