#include "catalog_network.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <map>

namespace orvane {
namespace {

constexpr const char* kCatalogPrefix = "ducklake:postgres:";

bool starts_with(const std::string& text, const std::string& prefix) {
    return text.rfind(prefix, 0) == 0;
}

bool is_uri(const std::string& conninfo) {
    return starts_with(conninfo, "postgresql://") || starts_with(conninfo, "postgres://");
}

// The keyword=value pairs of a libpq connection string in its key=value form
// (values may be quoted with '...' and escape with \). Later pairs win, as in
// libpq.
std::map<std::string, std::string> conninfo_pairs(const std::string& text) {
    std::map<std::string, std::string> pairs;
    size_t i = 0;
    const size_t n = text.size();
    while (i < n) {
        while (i < n && std::isspace(static_cast<unsigned char>(text[i])) != 0) {
            ++i;
        }
        size_t key_start = i;
        while (i < n && text[i] != '=' && std::isspace(static_cast<unsigned char>(text[i])) == 0) {
            ++i;
        }
        std::string key = text.substr(key_start, i - key_start);
        while (i < n && std::isspace(static_cast<unsigned char>(text[i])) != 0) {
            ++i;
        }
        if (i >= n || text[i] != '=') {
            break;
        }
        ++i;
        while (i < n && std::isspace(static_cast<unsigned char>(text[i])) != 0) {
            ++i;
        }
        std::string value;
        if (i < n && text[i] == '\'') {
            ++i;
            while (i < n && text[i] != '\'') {
                if (text[i] == '\\' && i + 1 < n) {
                    ++i;
                }
                value += text[i++];
            }
            ++i;
        } else {
            while (i < n && std::isspace(static_cast<unsigned char>(text[i])) == 0) {
                if (text[i] == '\\' && i + 1 < n) {
                    ++i;
                }
                value += text[i++];
            }
        }
        if (!key.empty()) {
            pairs[key] = value;
        }
    }
    return pairs;
}

// The query parameters of a URI connection string.
std::map<std::string, std::string> uri_parameters(const std::string& uri) {
    std::map<std::string, std::string> pairs;
    const auto query = uri.find('?');
    if (query == std::string::npos) {
        return pairs;
    }
    size_t i = query + 1;
    while (i <= uri.size()) {
        size_t end = uri.find('&', i);
        if (end == std::string::npos) {
            end = uri.size();
        }
        const std::string pair = uri.substr(i, end - i);
        const auto eq = pair.find('=');
        if (eq != std::string::npos) {
            pairs[pair.substr(0, eq)] = pair.substr(eq + 1);
        }
        i = end + 1;
    }
    return pairs;
}

std::vector<std::string> split(const std::string& text, char by) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        const auto at = text.find(by, start);
        parts.push_back(text.substr(start, at == std::string::npos ? std::string::npos : at - start));
        if (at == std::string::npos) {
            return parts;
        }
        start = at + 1;
    }
}

bool is_address(const std::string& host) {
    unsigned char buffer[16];
    return inet_pton(AF_INET, host.c_str(), buffer) == 1 ||
           inet_pton(AF_INET6, host.c_str(), buffer) == 1;
}

// host:port pairs of the URI's authority ("user:pw@h1:p1,h2/db").
void uri_hosts(const std::string& uri, std::vector<std::string>& hosts,
               std::vector<std::string>& ports) {
    size_t start = uri.find("://") + 3;
    size_t end = uri.find_first_of("/?", start);
    std::string authority = uri.substr(start, end == std::string::npos ? std::string::npos : end - start);
    const auto at = authority.rfind('@');
    if (at != std::string::npos) {
        authority.erase(0, at + 1);
    }
    for (const std::string& one : split(authority, ',')) {
        std::string host = one;
        std::string port;
        if (!host.empty() && host.front() == '[') {
            const auto close = host.find(']');
            if (close != std::string::npos) {
                port = close + 1 < host.size() && host[close + 1] == ':' ? host.substr(close + 2) : "";
                host = host.substr(1, close - 1);
            }
        } else if (const auto colon = host.rfind(':'); colon != std::string::npos) {
            port = host.substr(colon + 1);
            host.erase(colon);
        }
        hosts.push_back(host);
        ports.push_back(port);
    }
}

// The connection string of a "ducklake:postgres:" path, whether it is a URI,
// and the keywords it sets.
struct CatalogConninfo {
    std::string text;
    bool uri = false;
    std::map<std::string, std::string> given;
};

CatalogConninfo catalog_conninfo(const std::string& lake_path) {
    CatalogConninfo catalog;
    catalog.text = lake_path.substr(std::string(kCatalogPrefix).size());
    catalog.uri = is_uri(catalog.text);
    catalog.given = catalog.uri ? uri_parameters(catalog.text) : conninfo_pairs(catalog.text);
    return catalog;
}

}  // namespace

const std::vector<std::string>& catalog_connection_defaults() {
    // connect_timeout bounds the connect and the login; the keepalives find a
    // peer that went away while a connection idles in the lake's pool (within
    // 10 + 3 * 5 s), tcp_user_timeout one that stopped acknowledging what was
    // sent (30 s). Neither sees a link that acknowledges but never answers:
    // catalog_watchdog bounds that.
    static const std::vector<std::string> defaults{
        "connect_timeout=10", "keepalives=1",         "keepalives_idle=10",
        "keepalives_interval=5", "keepalives_count=3", "tcp_user_timeout=30000"};
    return defaults;
}

std::string with_catalog_network_defaults(const std::string& lake_path) {
    if (!starts_with(lake_path, kCatalogPrefix)) {
        return lake_path;
    }
    const CatalogConninfo catalog = catalog_conninfo(lake_path);
    const std::string& conninfo = catalog.text;
    const bool uri = catalog.uri;
    const auto& given = catalog.given;
    std::string out = lake_path;
    bool first_parameter = uri && conninfo.find('?') == std::string::npos;
    for (const std::string& pair : catalog_connection_defaults()) {
        const std::string key = pair.substr(0, pair.find('='));
        if (given.count(key) != 0) {
            continue;
        }
        if (uri) {
            out += first_parameter ? '?' : '&';
            first_parameter = false;
        } else if (!out.empty() && out.back() != ':') {
            out += ' ';
        }
        out += pair;
    }
    return out;
}

namespace {

std::string percent_decoded(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() &&
            std::isxdigit(static_cast<unsigned char>(text[i + 1])) != 0 &&
            std::isxdigit(static_cast<unsigned char>(text[i + 2])) != 0) {
            out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

std::string percent_encoded(const std::string& text) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (std::isalnum(byte) != 0 || c == '-' || c == '_' || c == '.' || c == '~') {
            out += c;
        } else {
            out += '%';
            out += hex[byte >> 4];
            out += hex[byte & 15];
        }
    }
    return out;
}

// `lake_path` without its URI's `options` parameters.
std::string without_uri_options(const std::string& lake_path) {
    const auto query = lake_path.find('?');
    std::string out = lake_path.substr(0, query);
    char separator = '?';
    for (const std::string& pair : split(lake_path.substr(query + 1), '&')) {
        if (pair.rfind("options=", 0) == 0 || pair.empty()) {
            continue;
        }
        out += separator;
        out += pair;
        separator = '&';
    }
    return out;
}

}  // namespace

std::string with_read_only_catalog_session(const std::string& lake_path) {
    if (!starts_with(lake_path, kCatalogPrefix)) {
        return lake_path;
    }
    const CatalogConninfo catalog = catalog_conninfo(lake_path);
    const bool uri = catalog.uri;
    const auto& given = catalog.given;
    // The caller's own options (or PGOPTIONS, which libpq reads only when the
    // string has none) stay; the read-only default comes last, so it wins.
    std::string options;
    if (auto it = given.find("options"); it != given.end()) {
        options = uri ? percent_decoded(it->second) : it->second;
    } else if (const char* from_env = std::getenv("PGOPTIONS"); from_env != nullptr) {
        options = from_env;
    }
    if (!options.empty()) {
        options += ' ';
    }
    options += "-c default_transaction_read_only=on";
    if (uri) {
        const std::string base = without_uri_options(lake_path);
        return base + (base.find('?') == std::string::npos ? '?' : '&') + "options=" +
               percent_encoded(options);
    }
    std::string quoted = "'";
    for (const char c : options) {
        if (c == '\\' || c == '\'') {
            quoted += '\\';
        }
        quoted += c;
    }
    quoted += '\'';
    // Of two pairs with one keyword libpq keeps the later.
    return lake_path + (lake_path.back() == ':' ? "" : " ") + "options=" + quoted;
}

CatalogEndpoint catalog_endpoint(const std::string& lake_path) {
    CatalogEndpoint endpoint;
    if (!starts_with(lake_path, kCatalogPrefix)) {
        return endpoint;
    }
    const std::string conninfo = lake_path.substr(std::string(kCatalogPrefix).size());
    std::vector<std::string> hosts;
    std::vector<std::string> ports;
    if (is_uri(conninfo)) {
        uri_hosts(conninfo, hosts, ports);
        const auto parameters = uri_parameters(conninfo);
        if (auto it = parameters.find("port"); it != parameters.end()) {
            ports = split(it->second, ',');
        }
        if (auto it = parameters.find("host"); it != parameters.end()) {
            hosts = split(it->second, ',');
        }
        if (auto it = parameters.find("hostaddr"); it != parameters.end()) {
            hosts = split(it->second, ',');
        }
    } else {
        const auto pairs = conninfo_pairs(conninfo);
        if (auto it = pairs.find("host"); it != pairs.end()) {
            hosts = split(it->second, ',');
        }
        if (auto it = pairs.find("hostaddr"); it != pairs.end()) {
            hosts = split(it->second, ',');
        }
        if (auto it = pairs.find("port"); it != pairs.end()) {
            ports = split(it->second, ',');
        }
    }
    const char* env_port = std::getenv("PGPORT");
    const int fallback = env_port != nullptr && std::atoi(env_port) > 0 ? std::atoi(env_port) : 5432;
    bool every_host_an_address = !hosts.empty();
    for (const std::string& host : hosts) {
        every_host_an_address = every_host_an_address && is_address(host);
    }
    for (const std::string& port : ports) {
        const int number = std::atoi(port.c_str());
        endpoint.ports.push_back(number > 0 ? number : fallback);
    }
    if (endpoint.ports.empty()) {
        endpoint.ports.push_back(fallback);
    }
    if (every_host_an_address) {
        endpoint.addresses = hosts;
    }
    endpoint.shown = (hosts.empty() ? std::string("localhost") : hosts.front()) + ":" +
                     std::to_string(endpoint.ports.front());
    return endpoint;
}

std::vector<std::string> object_store_wait_settings(const char* scope, double seconds) {
    // DuckDB counts whole seconds; a bound below one second is one second.
    const long whole = std::max(1L, static_cast<long>(std::ceil(seconds)));
    return {std::string("SET ") + scope + " http_timeout = " + std::to_string(whole),
            std::string("SET ") + scope + " http_retries = " + std::to_string(kObjectStoreRetries)};
}

}  // namespace orvane
