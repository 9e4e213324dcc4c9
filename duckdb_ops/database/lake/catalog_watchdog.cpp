#include "catalog_watchdog.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace orvane {
namespace {

constexpr std::chrono::milliseconds kLook{250};

bool peer_matches(const CatalogEndpoint& endpoint, int fd) {
    sockaddr_storage peer{};
    socklen_t size = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &size) != 0) {
        return false;
    }
    char text[INET6_ADDRSTRLEN] = {};
    int port = 0;
    if (peer.ss_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(&peer);
        port = ntohs(in->sin_port);
        ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    } else if (peer.ss_family == AF_INET6) {
        const auto* in = reinterpret_cast<const sockaddr_in6*>(&peer);
        port = ntohs(in->sin6_port);
        ::inet_ntop(AF_INET6, &in->sin6_addr, text, sizeof text);
    } else {
        return false;
    }
    if (std::find(endpoint.ports.begin(), endpoint.ports.end(), port) == endpoint.ports.end()) {
        return false;
    }
    if (endpoint.addresses.empty()) {
        return true;
    }
    unsigned char want[16];
    unsigned char got[16];
    for (const std::string& address : endpoint.addresses) {
        const int family = address.find(':') != std::string::npos ? AF_INET6 : AF_INET;
        if (family == peer.ss_family && ::inet_pton(family, address.c_str(), want) == 1 &&
            ::inet_pton(family, text, got) == 1 &&
            std::memcmp(want, got, family == AF_INET ? 4 : 16) == 0) {
            return true;
        }
    }
    return false;
}

// Sent something, heard nothing since, for `bound_ms` or longer.
bool stalled(int fd, unsigned bound_ms) {
    tcp_info info{};
    socklen_t size = sizeof info;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0) {
        return false;
    }
    return info.tcpi_state == TCP_ESTABLISHED &&
           info.tcpi_last_data_recv > info.tcpi_last_data_sent &&
           info.tcpi_last_data_sent >= bound_ms;
}

}  // namespace

CatalogWatchdog::CatalogWatchdog(CatalogEndpoint endpoint, double seconds)
    : endpoint_(std::move(endpoint)), seconds_(seconds) {
    if (!endpoint_.ports.empty()) {
        thread_ = std::thread([this] { watch(); });
    }
}

CatalogWatchdog::~CatalogWatchdog() {
    if (!thread_.joinable()) {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

std::string CatalogWatchdog::message(const char* op_name) const {
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%g", seconds_);
    return std::string(op_name) + ": the lake's catalog server (" + endpoint_.shown +
           ") did not answer a statement for " + seconds +
           " s (network_timeout): the link to it is down or silent, so the connection was "
           "closed";
}

void CatalogWatchdog::watch() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!wake_.wait_for(lock, kLook, [this] { return stop_; })) {
        shut_stalled_connections();
    }
}

void CatalogWatchdog::shut_stalled_connections() {
    const unsigned bound_ms = static_cast<unsigned>(seconds_ * 1000.0);
    DIR* fds = ::opendir("/proc/self/fd");
    if (fds == nullptr) {
        return;
    }
    const int own = ::dirfd(fds);
    while (dirent* entry = ::readdir(fds)) {
        char* end = nullptr;
        const long fd = std::strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0' || fd == own) {
            continue;
        }
        int type = 0;
        socklen_t size = sizeof type;
        if (::getsockopt(static_cast<int>(fd), SOL_SOCKET, SO_TYPE, &type, &size) != 0 ||
            type != SOCK_STREAM) {
            continue;
        }
        if (peer_matches(endpoint_, static_cast<int>(fd)) && stalled(static_cast<int>(fd), bound_ms)) {
            ::shutdown(static_cast<int>(fd), SHUT_RDWR);
            fired_ = true;
        }
    }
    ::closedir(fds);
}

}  // namespace orvane
