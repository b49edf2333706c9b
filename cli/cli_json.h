// A small JSON writer for the tool's machine-readable output: one object on
// one line, keys in the order they are written.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vx::cli {

class JsonWriter {
 public:
  JsonWriter& BeginObject();
  JsonWriter& EndObject();
  JsonWriter& BeginArray();
  JsonWriter& EndArray();
  JsonWriter& Key(std::string_view key);
  // UTF-8 text.
  JsonWriter& String(std::string_view value);
  JsonWriter& String(std::u16string_view value);
  JsonWriter& Int(long long value);
  // The shortest form that reads back as the same double.
  JsonWriter& Number(double value);
  JsonWriter& Bool(bool value);
  JsonWriter& Null();

  const std::string& Text() const { return out_; }

 private:
  void BeforeValue();

  std::string out_;
  // One entry per open object or array: whether a member was written yet.
  std::vector<bool> hasMember_;
  bool afterKey_ = false;
};

}  // namespace vx::cli
