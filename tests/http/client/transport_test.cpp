// The client transport against origins that record the exact bytes they
// receive and send exact bytes back.
#include <gtest/gtest.h>

#include <zlib.h>

#include <functional>
#include <map>

#include "origin.hpp"

namespace http_client_test {
namespace {

// The search goes on behind the inserted text, so a replacement that contains the pattern is not
// replaced again. The pattern must not be empty: it would match at each position and the loop
// would never end.
std::string replace_all(std::string s, const std::string& from, const std::string& to) {
    for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
        s.replace(at, from.size(), to);
    }
    return s;
}

// gtest makes a new fixture object for each TEST_F, so a test that needs an origin starts its own,
// while the cases inside one test share it.
class TransportTest : public ::testing::Test, public Stage {};

struct RequestCase {
    const char* name;
    const char* method;
    const char* path;
    // Runs on the finished request just before it is sent. A nullptr entry becomes an empty
    // function, which the loop has to test for, since calling one throws.
    std::function<void(http::Request&)> adjust;
    const char* expected;  // {host} stands for origin.test:<port>
};

// Sends each request through the same transport and compares the full text the origin recorded, so
// the order, spelling and number of header fields all count, not just their presence.
TEST_F(TransportTest, OriginReceivesExactlyTheFramedRequest) {
    start(Origin::answer_all("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"));
    // Bodies live as long as the table.
    StringBody form("a=1&b=2", 3);
    // Eleven bytes in pieces of four come out as "hell", "o wo" and "rld". The chunked case
    // expects chunks of 4, 4 and 3, so each piece read must become a chunk of its own, without
    // being gathered into larger ones.
    StringBody upload("hello world", 4);
    const std::vector<RequestCase> cases = {
        {"get with path and query", "GET", "/p/a%20b?q=1&r", nullptr,
         "GET /p/a%20b?q=1&r HTTP/1.1\r\nHost: {host}\r\nUser-Agent: quoll-test/1\r\nAccept-Encoding: gzip\r\n\r\n"},
        {"empty path", "GET", "", nullptr,
         "GET / HTTP/1.1\r\nHost: {host}\r\nUser-Agent: quoll-test/1\r\nAccept-Encoding: gzip\r\n\r\n"},
        {"empty query kept", "GET", "/?", nullptr,
         "GET /? HTTP/1.1\r\nHost: {host}\r\nUser-Agent: quoll-test/1\r\nAccept-Encoding: gzip\r\n\r\n"},
        {"head asks for no encoding", "HEAD", "/h", nullptr,
         "HEAD /h HTTP/1.1\r\nHost: {host}\r\nUser-Agent: quoll-test/1\r\n\r\n"},
        {"post without body declares zero", "POST", "/empty", nullptr,
         "POST /empty HTTP/1.1\r\nHost: {host}\r\nUser-Agent: quoll-test/1\r\nContent-Length: 0\r\n"
         "Accept-Encoding: gzip\r\n\r\n"},
        {"delete without body has no framing", "DELETE", "/d", nullptr,
         "DELETE /d HTTP/1.1\r\nHost: {host}\r\nUser-Agent: quoll-test/1\r\nAccept-Encoding: gzip\r\n\r\n"},
        {"body of declared length", "POST", "/form",
         [&](http::Request& r) {
             // Matches the seven bytes of the form. With a declared length the body goes out bare,
             // so its pieces of three leave no mark in the expected text.
             r.content_length = 7;
             r.body = &form;
         },
         "POST /form HTTP/1.1\r\nHost: {host}\r\nUser-Agent: quoll-test/1\r\nContent-Length: 7\r\n"
         "Accept-Encoding: gzip\r\n\r\na=1&b=2"},
        {"chunked body streamed", "PUT", "/up",
         [&](http::Request& r) {
             // A length of -1 means unknown; together with the chunked flag it selects
             // Transfer-Encoding in place of Content-Length.
             r.content_length = -1;
             r.chunked = true;
             r.body = &upload;
         },
         "PUT /up HTTP/1.1\r\nHost: {host}\r\nUser-Agent: quoll-test/1\r\nTransfer-Encoding: chunked\r\n"
         "Accept-Encoding: gzip\r\n\r\n4\r\nhell\r\n4\r\no wo\r\n3\r\nrld\r\n0\r\n\r\n"},
        {"host field from the request", "GET", "/vh", [](http::Request& r) { r.host = "virtual.test"; },
         "GET /vh HTTP/1.1\r\nHost: virtual.test\r\nUser-Agent: quoll-test/1\r\nAccept-Encoding: gzip\r\n\r\n"},
        {"asterisk target", "OPTIONS", "", [](http::Request& r) { r.url.path = "*"; },
         "OPTIONS * HTTP/1.1\r\nHost: {host}\r\nUser-Agent: quoll-test/1\r\nAccept-Encoding: gzip\r\n\r\n"},
        {"headers left on the request, then close", "GET", "/left",
         [](http::Request& r) {
             // Two spellings of one name: both are sent as X-Left, in the order they were added.
             r.header.add("x-left", "1");
             r.header.add("X-Left", "2");
             // Adds "Connection: close" behind the request's own fields. It also keeps this
             // connection from being reused, so the next case needs a new one.
             r.close = true;
         },
         "GET /left HTTP/1.1\r\nHost: {host}\r\nUser-Agent: quoll-test/1\r\nX-Left: 1\r\nX-Left: 2\r\n"
         "Connection: close\r\nAccept-Encoding: gzip\r\n\r\n"},
        {"framing fields left on the request give way to the transport's own", "GET", "/framing",
         [](http::Request& r) {
             // None of these "x" values may reach the origin. The expected text has the Host made
             // from the URL and, for a GET without a body, no framing field at all.
             for (const char* key : {"Host", "Content-Length", "Transfer-Encoding", "Trailer"}) r.header.add(key, "x");
         },
         "GET /framing HTTP/1.1\r\nHost: {host}\r\nUser-Agent: quoll-test/1\r\nAccept-Encoding: gzip\r\n\r\n"},
        {"user agent of the request wins", "GET", "/ua", [](http::Request& r) { r.header.add("User-Agent", "curl/8"); },
         "GET /ua HTTP/1.1\r\nHost: {host}\r\nUser-Agent: curl/8\r\nAccept-Encoding: gzip\r\n\r\n"},
        {"user agent set empty sends none", "GET", "/no-ua", [](http::Request& r) { r.header.add("User-Agent", ""); },
         "GET /no-ua HTTP/1.1\r\nHost: {host}\r\nAccept-Encoding: gzip\r\n\r\n"},
    };
    // The port is known only once the origin has started, so the expected texts hold a placeholder
    // that is filled in for each case.
    const std::string host = "origin.test:" + std::to_string(origin->port());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        http::Request r = make_request(c.method, url(c.path));
        if (c.adjust) c.adjust(r);
        // The origin's list grows over the whole test. A rise of exactly one shows that the
        // request was neither lost nor sent twice, and that back() belongs to this case.
        const std::size_t before = origin->requests().size();
        auto response = round_trip(r);
        ASSERT_TRUE(response.ok()) << response.error().message();
        // Reading to the end matters even for an empty body: only an exchange that ended cleanly
        // gives its connection back for the next case.
        EXPECT_EQ(read(*response).text, "");
        ASSERT_EQ(origin->requests().size(), before + 1);
        EXPECT_EQ(origin->requests().back(), replace_all(c.expected, "{host}", host));
    }
    // One case uses each body, so these totals equal the lengths, 7 and 11: everything was taken,
    // and nothing was asked for twice.
    EXPECT_EQ(form.taken(), 7u);
    EXPECT_EQ(upload.taken(), 11u);
}

// A case ends in one of three ways: the round trip fails and only trip_error is compared, the head
// arrives but reading the body ends in body_error, or both error texts are empty and all of it
// must succeed.
struct ResponseCase {
    const char* name;
    std::string sent;  // by the origin, which then closes
    std::string status;
    std::map<std::string, std::vector<std::string>> header;  // exactly these fields
    std::string body;
    std::string body_error;   // text of the read error, if any
    std::string trip_error;   // text of the round-trip error, if any
};

TEST_F(TransportTest, ResponsesAreReadAsTheOriginSentThem) {
    const std::string text = "compressible text, compressible text, compressible text";
    const std::string packed = gzip(text);
    std::string corrupt = packed;
    // A gzip member ends in four CRC bytes and four length bytes, so the sixth byte from the end
    // is in the CRC. The compressed data stays intact: the whole text is delivered first, and the
    // checksum error follows.
    corrupt[corrupt.size() - 6] ^= 0x55;  // inside the CRC of the member
    // Sent with a Content-Length equal to the shortened size, so the HTTP body is complete and the
    // "unexpected EOF" has to come from the gzip decoder.
    const std::string half = packed.substr(0, packed.size() / 2);
    const std::string two_members = gzip("first member, ") + gzip("second member");
    // Wraps the body as one chunk plus the last chunk: "hello" becomes "5\r\nhello\r\n0\r\n\r\n".
    // The size is in hexadecimal, as the chunk format requires.
    auto chunked = [](const std::string& body) {
        char size[16];
        std::snprintf(size, sizeof size, "%zx", body.size());
        return std::string(size) + "\r\n" + body + "\r\n0\r\n\r\n";
    };

    // Undoing gzip removes Content-Encoding and Content-Length, which described the packed bytes,
    // but leaves Transfer-Encoding and Vary. The 204 and 304 cases keep their Content-Length
    // although no body is read. The Link field of the skipped 103 must not show up in the final
    // header.
    const std::vector<ResponseCase> cases = {
        {"content length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Type: text/plain\r\n\r\nhello", "200 OK",
         {{"Content-Length", {"5"}}, {"Content-Type", {"text/plain"}}}, "hello", "", ""},
        {"chunked with extension and trailer",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;ext=1\r\nhello\r\n6\r\n world\r\n0\r\nX-Trailer: t\r\n\r\n",
         "200 OK", {{"Transfer-Encoding", {"chunked"}}}, "hello world", "", ""},
        {"delimited by close", "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\nuntil the end", "200 OK",
         {{"Content-Type", {"text/plain"}}}, "until the end", "", ""},
        {"reason phrase and repeated fields kept",
         "HTTP/1.1 299 Very Fine Indeed\r\nSet-Cookie: a=1\r\nset-cookie: b=2\r\nSET-COOKIE: c=3\r\n"
         "x-odd-CASE: v\r\nContent-Length: 0\r\n\r\n",
         "299 Very Fine Indeed",
         {{"Set-Cookie", {"a=1", "b=2", "c=3"}}, {"X-Odd-Case", {"v"}}, {"Content-Length", {"0"}}}, "", "", ""},
        {"interim responses skipped",
         "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </s.css>\r\n\r\n"
         "HTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\nok",
         "201 Created", {{"Content-Length", {"2"}}}, "ok", "", ""},
        {"no body for 204", "HTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\n", "204 No Content",
         {{"Content-Length", {"5"}}}, "", "", ""},
        {"no body for 304", "HTTP/1.1 304 Not Modified\r\nContent-Length: 10\r\n\r\n", "304 Not Modified",
         {{"Content-Length", {"10"}}}, "", "", ""},
        {"gzip undone, its headers dropped",
         "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " + std::to_string(packed.size()) +
             "\r\nVary: Accept-Encoding\r\n\r\n" + packed,
         "200 OK", {{"Vary", {"Accept-Encoding"}}}, text, "", ""},
        {"gzip in any letter case, chunked, two members",
         "HTTP/1.1 200 OK\r\nContent-Encoding: GZip\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked(two_members),
         "200 OK", {{"Transfer-Encoding", {"chunked"}}}, "first member, second member", "", ""},
        {"corrupt gzip fails the read",
         "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " + std::to_string(corrupt.size()) +
             "\r\n\r\n" + corrupt,
         "200 OK", {}, text, "gzip: invalid checksum", ""},
        {"truncated gzip fails the read",
         "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " + std::to_string(half.size()) +
             "\r\n\r\n" + half,
         "200 OK", {}, "*", "unexpected EOF", ""},
        {"other encodings left alone", "HTTP/1.1 200 OK\r\nContent-Encoding: br\r\nContent-Length: 3\r\n\r\nxyz",
         "200 OK", {{"Content-Encoding", {"br"}}, {"Content-Length", {"3"}}}, "xyz", "", ""},
        {"body shorter than its length", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", "200 OK",
         {{"Content-Length", {"10"}}}, "abc", "unexpected EOF", ""},
        {"chunked body broken off", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel", "200 OK",
         {{"Transfer-Encoding", {"chunked"}}}, "hel", "unexpected EOF", ""},
        {"closed before a response", "", "", {}, "", "", "EOF"},
        {"closed inside the head", "HTTP/1.1 200 OK\r\nContent-Le", "", {}, "", "", "unexpected EOF"},
        {"not HTTP", "SSH-2.0-OpenSSH_9.2\r\n\r\n", "", {}, "", "", "malformed HTTP response: bad version"},
    };

    // Counts answers given, one per connection. It stays in step with the loop below only while
    // each case makes exactly one connection; a silent second attempt would take the answer of the
    // next case.
    std::size_t next = 0;
    start([&](Peer& peer, int) -> asio::awaitable<void> {
        // The request is taken in before answering, because closing a TCP socket with unread input
        // can reset the connection and lose the answer.
        co_await peer.read_request();
        co_await peer.send(cases[next++].sent);
        // The close is part of the input: it ends the body that has no length and cuts off those
        // that promise more.
        peer.close();
    });
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        http::Request r = make_request("GET", url("/"));
        auto response = round_trip(r);
        // There is no response to look at in these cases, so the loop moves on before anything
        // dereferences it. A connection that ends early must not be reported as a time-out either.
        if (!c.trip_error.empty()) {
            ASSERT_FALSE(response.ok());
            EXPECT_EQ(response.error().message(), c.trip_error);
            EXPECT_FALSE(response.error().timeout());
            continue;
        }
        ASSERT_TRUE(response.ok()) << response.error().message();
        EXPECT_EQ(response->status, c.status);
        // stoi stops at the first character that is not a digit, so "299 Very Fine Indeed" gives
        // 299.
        EXPECT_EQ(response->status_code, std::stoi(c.status));
        // The copy makes the order of different names irrelevant, while the values under one name
        // must keep theirs, as with the three cookies. A field too many fails the comparison as
        // well.
        std::map<std::string, std::vector<std::string>> header(response->header.begin(), response->header.end());
        EXPECT_EQ(header, c.header);
        const BodyText body = read(*response);
        // "*": some prefix of the body, depending on where the data stopped.
        if (c.body != "*") {
            // Compared even when the read fails: of ten promised bytes, the three that arrived
            // must still be delivered ahead of the error.
            EXPECT_EQ(body.text, c.body);
        }
        // No error turns into an empty text, so this line also checks that the ordinary cases end
        // cleanly.
        EXPECT_EQ(body.error ? sys::from_error_code(body.error).message() : "", c.body_error);
    }
}

// Including any that would let a field end the head early or start
// another one.
TEST_F(TransportTest, UnusableRequestsFailBeforeAnyDial) {
    // Gives url("/") a real port to name, and would answer a request that slipped through, so a
    // missing check shows up as a successful round trip.
    start(Origin::answer_all("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"));
    struct Case {
        std::string url;
        std::string method;
        std::string error;
        // Comes last so that rows without it can leave it out and get an empty function.
        std::function<void(http::Request&)> adjust;
    };
    // The relative URL fails on its missing scheme, not on its missing host. The value with a NUL
    // is built with its length, 3 + 1 + 4 = 8, since a plain C string would stop before the NUL
    // and be valid.
    const std::vector<Case> cases = {
        {"ftp://origin.test/file", "GET", "unsupported protocol scheme \"ftp\""},
        {"/relative/only", "GET", "unsupported protocol scheme \"\""},
        {"http:///no-host", "GET", "http: no Host in request URL"},
        {url("/"), "BAD METHOD", "http: invalid method \"BAD METHOD\""},
        {url("/"), "GET", "http: invalid Host header", [](http::Request& r) { r.host = "a.test\r\nX-Injected: 1"; }},
        {url("/"), "GET", "http: invalid Host header", [](http::Request& r) { r.host = "a.test/path"; }},
        {url("/"), "GET", "http: invalid header field value for \"X-Note\"",
         [](http::Request& r) { r.header.add("X-Note", "one\r\nX-Injected: 1"); }},
        {url("/"), "GET", "http: invalid header field value for \"X-Note\"",
         [](http::Request& r) { r.header.add("X-Note", std::string("nul\0byte", 8)); }},
        {url("/"), "GET", "http: invalid header field value for \"User-Agent\"",
         [](http::Request& r) { r.header.add("User-Agent", "agent\nX-Injected: 1"); }},
        {url("/"), "GET", "http: invalid header field name \"X Note\"",
         [](http::Request& r) { r.header.add("X Note", "v"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url + " " + c.error);
        http::Request r = make_request(c.method, c.url);
        if (c.adjust) c.adjust(r);
        auto response = round_trip(r);
        ASSERT_FALSE(response.ok());
        EXPECT_EQ(response.error().message(), c.error);
    }
    // Checked once for the whole table: a single dial by any case makes it fail.
    EXPECT_EQ(dialer.dials, 0);
}

// The port comes from the scheme when the URL has none or an empty one, and the scheme may be in
// capitals. IPv6 hosts keep their brackets in the dialled address.
TEST_F(TransportTest, DialsHostAndPortWithTheSchemeDefault) {
    // The origin hangs up at once: only the dialled address matters here.
    start([](Peer& peer, int) -> asio::awaitable<void> {
        peer.close();
        // Makes the lambda a coroutine. Without a co_ keyword in its body it would be a plain
        // function that returns no awaitable.
        co_return;
    });
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"http://origin.test/", "origin.test:80"},
        {"HTTP://origin.test:8080/", "origin.test:8080"},
        {"http://origin.test:/", "origin.test:80"},
        {"http://[::1]/", "[::1]:80"},
        {"http://[::1]:8443/", "[::1]:8443"},
        {"http://192.0.2.1/", "192.0.2.1:80"},
        {"https://origin.test/", "origin.test:443"},
    };
    for (const auto& [target, address] : cases) {
        SCOPED_TRACE(target);
        // Cleared for each case, so the size check below means exactly one dial: a request that
        // fails on a new connection is not tried again on another.
        dialer.addresses.clear();
        http::Request r = make_request("GET", target);
        (void)round_trip(r);  // the peer hangs up: only the dialled address matters
        // ASSERT, because the next line indexes the list.
        ASSERT_EQ(dialer.addresses.size(), 1u);
        EXPECT_EQ(dialer.addresses[0], address);
    }
}

TEST_F(TransportTest, RequestBodyShorterThanDeclaredFailsTheRoundTrip) {
    // Shared between the test and the origin's coroutine, so the flag stays valid whichever of
    // them ends last.
    auto closed = std::make_shared<bool>(false);
    // read_request gives an empty text when the connection ends before a whole request has come.
    // The flag therefore turns true only if the transport hangs up after the three bytes of the
    // promised ten.
    start([closed](Peer& peer, int) -> asio::awaitable<void> { *closed = (co_await peer.read_request()).empty(); });
    StringBody body("abc");
    http::Request r = make_request("POST", url("/"));
    r.content_length = 10;
    r.body = &body;
    auto response = round_trip(r);
    ASSERT_FALSE(response.ok());
    EXPECT_EQ(response.error().message(), "http: request body shorter than its Content-Length");
    // The round trip can return before the origin has noticed the close. This lets the origin's
    // coroutine run on and set the flag.
    settle(io);
    // The origin is not left waiting for the rest.
    EXPECT_TRUE(*closed);
}

// Uses a transport of its own whose dial function always fails, so no origin is started; only the
// io context comes from the fixture.
TEST_F(TransportTest, DialErrorsComeBackUnchanged) {
    for (bool timeout : {false, true}) {
        const std::string text = timeout ? "read tcp: i/o timeout" : "ssh: rejected: connect failed (refused)";
        http::Transport transport(
            [&](std::string network, std::string) -> asio::awaitable<sys::Result<net::Conn>> {
                EXPECT_EQ(network, "tcp");
                // The text and the time-out flag are set separately, and both must come through: a
                // caller can then tell a time-out from a refusal without parsing the message.
                co_return sys::Error(text, timeout);
            },
            "quoll-test/1");
        http::Request r = make_request("GET", "http://origin.test/");
        auto response = run(io, transport.RoundTrip(r));
        ASSERT_FALSE(response.ok());
        EXPECT_EQ(response.error().message(), text);
        EXPECT_EQ(response.error().timeout(), timeout);
    }
}

}  // namespace
}  // namespace http_client_test
