// The bound on an answer from a lake's catalog server. libpq waits for an
// answer for ever, and on a link that still acknowledges what it is sent (a
// proxy or a NAT in front of a dead server) neither the keepalives nor
// tcp_user_timeout ever fire. While a call runs, a watchdog thread looks at
// this process's TCP connections to the catalog's port every quarter second;
// one that has sent something and heard nothing back for the bound is shut
// down, so that the wait inside libpq ends with a lost connection and the
// call fails. An idle pooled connection last heard from the server, so it is
// never taken for a stalled one. Touches only sockets (through /proc/self/fd)
// and its own thread: no Python, no database.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "catalog_network.hpp"

namespace orvane {

class CatalogWatchdog {
public:
    // No thread when the endpoint has no port (the catalog is not a server).
    CatalogWatchdog(CatalogEndpoint endpoint, double seconds);
    CatalogWatchdog(const CatalogWatchdog&) = delete;
    CatalogWatchdog& operator=(const CatalogWatchdog&) = delete;
    ~CatalogWatchdog();

    // Whether it shut down a stalled connection during the call.
    bool fired() const { return fired_.load(); }
    double seconds() const { return seconds_; }
    const std::string& catalog() const { return endpoint_.shown; }

    // The readable message for a call it cut short.
    std::string message(const char* op_name) const;

private:
    void watch();
    void shut_stalled_connections();

    CatalogEndpoint endpoint_;
    double seconds_;
    std::atomic<bool> fired_{false};
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ = false;
    std::thread thread_;
};

}  // namespace orvane
