// The only way the ops touch the host's payload dict: presence tests, reads
// and writes. Each works on the host's own object, never on a copy, and
// reports failures by throwing (a Python error as pybind11::error_already_set).
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace orvane {

// Dictionary containment; a key holding None counts as present.
bool payload_has(pybind11::handle payload, const char* key);

// Throws std::runtime_error "<op> requires payload['<key>']" when absent.
void payload_require(const char* op_name, pybind11::handle payload, const char* key);

// The value under the key (generic item protocol); an absent key is KeyError.
pybind11::object payload_item(pybind11::handle payload, const char* key);

// The value as bytes: a str as UTF-8, bytes and bytearray unchanged; anything
// else is pybind11's cast_error.
std::string payload_string(pybind11::handle payload, const char* key);

// payload_string when the key is present (even as None), else the fallback.
std::string payload_string_or(pybind11::handle payload, const char* key,
                              const std::string& fallback);

// Strict UTF-8 decoding into a Python str; invalid bytes raise UnicodeDecodeError.
pybind11::str utf8_text(const std::string& text);

// Stores the value under the key with the generic item protocol.
void payload_set(pybind11::handle payload, const char* key, pybind11::handle value);

}  // namespace orvane
