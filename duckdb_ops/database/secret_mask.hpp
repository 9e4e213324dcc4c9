// Keeps connection secrets out of what the ops store and report. A path may
// carry them the ways libpq reads a connection string: the keywords
// `password` and `sslpassword` (bare or single-quoted with backslash
// escapes, each occurrence), a `postgres://` / `postgresql://` URI's
// user:password@, and its query parameters with percent-encoded names and
// values. Everything here takes time and memory linear in its input, so a
// huge path costs no more than reading it. Plain C++: no Python, no database.
#pragma once

#include <string>
#include <vector>

namespace orvane {

// Every secret value a connection text gives: as written (quoted, escaped,
// percent-encoded) and as libpq decodes it, plus the form a SQL string
// literal makes of each. What an error text must never show.
std::vector<std::string> connection_secrets(const std::string& connection);

// `text` with every secret a keyword or URI shows in it, and every occurrence
// of `secrets`, replaced by "***". In a message the connection text sits
// inside double quotes, so a bare value found there also ends at one and the
// words after it stay readable; `secrets` still covers a value holding one.
std::string mask_text(const std::string& text, const std::vector<std::string>& secrets,
                      bool in_message);

// A connection text as the ops store and show it.
std::string mask_secrets(const std::string& text);

}  // namespace orvane
