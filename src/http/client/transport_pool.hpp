#pragma once
// Upstream connections of the client transport and the pool of idle ones.
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "net/conn.hpp"

namespace http {

using boost::system::error_code;

class IdlePool;

// One upstream connection (plain or TLS) and the bytes read from it that
// are not parsed yet.
class PersistConn : public std::enable_shared_from_this<PersistConn> {
public:
    PersistConn(net::Conn conn, std::string key);
    ~PersistConn();

    net::Conn conn;
    boost::beast::flat_buffer buffer;
    const std::string key;  // the origin: scheme and address

    // While a connection is idle one read stays pending on it, so an origin
    // that closes it (or talks out of turn) is noticed at once and the
    // connection leaves the pool. Taken for a request, that read becomes the
    // first read of the response: wait_watch() waits for it and gives its
    // error, if any; its bytes are in buffer. Closing the connection ends
    // the read, and with it the wait.
    void start_watch(std::weak_ptr<IdlePool> pool);
    bool watching() const { return watching_; }
    boost::asio::awaitable<error_code> wait_watch();

private:
    friend class IdlePool;
    void watched(error_code ec, std::size_t n, const std::weak_ptr<IdlePool>& pool);

    bool idle_ = false;
    bool watching_ = false;
    error_code watch_error_;
    // The request waiting for the watch's read: resumed from its completion,
    // not by a second trip round the event loop.
    std::optional<boost::asio::any_completion_handler<void()>> waiter_;
};

// Idle connections per origin, most recently used first out. At most
// kMaxIdlePerOrigin per origin, no total limit, no idle time-out.
class IdlePool : public std::enable_shared_from_this<IdlePool> {
public:
    static constexpr std::size_t kMaxIdlePerOrigin = 2;

    ~IdlePool();

    // An idle connection to the origin, or null.
    std::shared_ptr<PersistConn> take(const std::string& key);
    // Keeps the connection for the next request to its origin, or closes it
    // when that origin already has enough idle ones.
    void put(std::shared_ptr<PersistConn> pc);
    std::size_t idle_count(const std::string& key) const;

private:
    friend class PersistConn;
    void remove(PersistConn* pc);

    std::unordered_map<std::string, std::vector<std::shared_ptr<PersistConn>>> idle_;
};

// Ends a connection's part in an exchange whose response was read to its
// end: back to the pool when it may carry another request and the pool is
// still there (pool may be null), closed otherwise.
void release_conn(std::shared_ptr<PersistConn> pc, IdlePool* pool, bool reusable);

}  // namespace http
