/*
 * Builds JSON text by appending to one string. Every value writer first calls BeforeValue, which
 * puts a comma before each member of an open object or array except the first, and puts none right
 * after Key so that a key and its value stay together. Begin calls push a fresh flag onto
 * hasMember_ and End calls pop it, so Begin and End calls must pair up in nesting order, and
 * exactly one value must follow each Key.
 */
#include "cli_json.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include <vxcommlib/platform/text.h>

namespace vx::cli {

// A value right after a key takes no comma; clearing the flag makes the next value count as a
// member again. With no container open, nothing is added, so top-level values get no separator.
void JsonWriter::BeforeValue() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (!hasMember_.empty()) {
    if (hasMember_.back()) out_ += ',';
    hasMember_.back() = true;
  }
}

JsonWriter& JsonWriter::BeginObject() {
  BeforeValue();
  out_ += '{';
  hasMember_.push_back(false);
  return *this;
}

// Closing does not call BeforeValue, because the comma before this container was already written
// when it opened.
JsonWriter& JsonWriter::EndObject() {
  out_ += '}';
  hasMember_.pop_back();
  return *this;
}

JsonWriter& JsonWriter::BeginArray() {
  BeforeValue();
  out_ += '[';
  hasMember_.push_back(false);
  return *this;
}

JsonWriter& JsonWriter::EndArray() {
  out_ += ']';
  hasMember_.pop_back();
  return *this;
}

// The key goes through String, so it gets a member's comma and escaping; afterKey_ then makes the
// following value skip both.
JsonWriter& JsonWriter::Key(std::string_view key) {
  String(key);
  out_ += ':';
  afterKey_ = true;
  return *this;
}

JsonWriter& JsonWriter::String(std::string_view value) {
  BeforeValue();
  out_ += '"';
  for (char c : value) {
    switch (c) {
      case '"':
        out_ += "\\\"";
        break;
      case '\\':
        out_ += "\\\\";
        break;
      case '\n':
        out_ += "\\n";
        break;
      case '\r':
        out_ += "\\r";
        break;
      case '\t':
        out_ += "\\t";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          char escaped[8];
          std::snprintf(escaped, sizeof escaped, "\\u%04X", static_cast<unsigned char>(c));
          out_ += escaped;
        } else {
          out_ += c;
        }
    }
  }
  out_ += '"';
  return *this;
}

JsonWriter& JsonWriter::String(std::u16string_view value) {
  return String(vx::Utf16ToUtf8(value));
}

JsonWriter& JsonWriter::Int(long long value) {
  BeforeValue();
  out_ += std::to_string(value);
  return *this;
}

JsonWriter& JsonWriter::Number(double value) {
  if (!std::isfinite(value)) return Null();  // JSON has no infinities
  BeforeValue();
  char buffer[32];
  // to_chars with no format argument gives the shortest form that reads back as the same double,
  // so 0.1 is written as 0.1.
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out_.append(buffer, result.ptr);
  return *this;
}

JsonWriter& JsonWriter::Bool(bool value) {
  BeforeValue();
  out_ += value ? "true" : "false";
  return *this;
}

JsonWriter& JsonWriter::Null() {
  BeforeValue();
  out_ += "null";
  return *this;
}

}  // namespace vx::cli
