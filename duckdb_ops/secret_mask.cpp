#include "secret_mask.hpp"

#include <algorithm>
#include <cctype>

namespace orvane {
namespace {

constexpr const char* kMask = "***";

bool is_space(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

bool is_word(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_';
}

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// libpq's value syntax: single-quoted with backslash escapes, else up to the
// next space. Returns the value's [begin, end) and its decoded text.
// In an error message the connection text sits inside double quotes; a bare
// value is cut there, so the words after it stay readable.
size_t value_end(const std::string& text, size_t begin, std::string& value, bool in_message) {
    size_t i = begin;
    if (i < text.size() && text[i] == '\'') {
        ++i;
        while (i < text.size() && text[i] != '\'') {
            if (text[i] == '\\' && i + 1 < text.size()) {
                ++i;
            }
            value += text[i++];
        }
        return std::min(i + 1, text.size());
    }
    while (i < text.size() && !is_space(text[i]) && !(in_message && text[i] == '"')) {
        value += text[i++];
    }
    return i;
}

struct Span {
    size_t begin;
    size_t end;
    std::string value;
};

std::vector<Span> password_spans(const std::string& text, bool in_message) {
    std::vector<Span> spans;
    const std::string low = lower(text);
    const std::string keyword = "password";
    for (size_t at = low.find(keyword); at != std::string::npos; at = low.find(keyword, at + 1)) {
        if (at > 0 && is_word(low[at - 1])) {
            continue;
        }
        size_t i = at + keyword.size();
        while (i < text.size() && is_space(text[i])) {
            ++i;
        }
        if (i >= text.size() || text[i] != '=') {
            continue;
        }
        ++i;
        while (i < text.size() && is_space(text[i])) {
            ++i;
        }
        Span span{i, 0, {}};
        span.end = value_end(text, i, span.value, in_message);
        if (span.end > span.begin) {
            spans.push_back(span);
        }
    }
    // scheme://user:password@host
    for (const std::string scheme : {"postgres://", "postgresql://"}) {
        for (size_t at = low.find(scheme); at != std::string::npos;
             at = low.find(scheme, at + 1)) {
            const size_t start = at + scheme.size();
            size_t stop = start;
            while (stop < text.size() && !is_space(text[stop]) && text[stop] != '/' &&
                   text[stop] != '@') {
                ++stop;
            }
            if (stop >= text.size() || text[stop] != '@') {
                continue;
            }
            const size_t colon = text.find(':', start);
            if (colon != std::string::npos && colon < stop && colon + 1 < stop) {
                spans.push_back(Span{colon + 1, stop, text.substr(colon + 1, stop - colon - 1)});
            }
        }
    }
    std::sort(spans.begin(), spans.end(),
              [](const Span& a, const Span& b) { return a.begin < b.begin; });
    return spans;
}

std::string mask_spans(const std::string& text, bool in_message) {
    std::string out;
    size_t copied = 0;
    for (const Span& span : password_spans(text, in_message)) {
        if (span.begin < copied) {
            continue;
        }
        out.append(text, copied, span.begin - copied);
        out += kMask;
        copied = span.end;
    }
    out.append(text, copied, std::string::npos);
    return out;
}

}  // namespace

std::vector<std::string> find_passwords(const std::string& text) {
    std::vector<std::string> found;
    for (const Span& span : password_spans(text, false)) {
        if (!span.value.empty()) {
            found.push_back(span.value);
        }
    }
    return found;
}

std::string mask_secrets(const std::string& text) { return mask_spans(text, false); }

std::string mask_error(const std::string& message, const std::string& connection) {
    std::string out = mask_spans(message, true);
    // Longest first, so that a password holding another is not half shown.
    std::vector<std::string> secrets = find_passwords(connection);
    std::sort(secrets.begin(), secrets.end(),
              [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    for (const std::string& secret : secrets) {
        for (size_t at = out.find(secret); at != std::string::npos;
             at = out.find(secret, at + std::char_traits<char>::length(kMask))) {
            out.replace(at, secret.size(), kMask);
        }
    }
    return out;
}

}  // namespace orvane
