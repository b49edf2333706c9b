// Helpers shared by the codec's tests.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <vxcommlib/pdu/vxgsmpdu.h>

namespace vx::test {

// Text as UTF-8 for readable failure messages.
std::string Utf8(std::u16string_view text);
std::u16string Utf16(std::string_view utf8);

TDateTime MakeDateTime(int year, int month, int day, int hour, int minute, int second);

// Text a part holds (GSM codes, octets or UTF-16 units): alone, and in each
// part of a cut text, by coding and port.
struct Capacity {
  TvxPduCoding coding;
  TvxPduPort port;
  int single;
  int each;
};
extern const std::vector<Capacity> kCapacities;

TvxPduSms Decoded(const std::string& pdu);

// Every part of an outgoing message, in order.
std::vector<std::string> EncodeAllParts(TvxPduSms& sms);

// The user data length octet and the user data of an encoded SMS-SUBMIT or
// SMS-DELIVER, found by walking its fields.
struct UserData {
  int udl = 0;
  std::string hex;  // header and text
};
UserData UserDataOf(const std::string& pdu);

// A parsed JSON value: enough of JSON for the corpus file.
struct Json {
  enum Kind { kNull, kBool, kNumber, kString, kObject } kind = kNull;
  bool boolean = false;
  double number = 0;
  std::string string;  // UTF-8
  std::map<std::string, Json> object;

  bool Has(const std::string& key) const { return object.count(key) != 0; }
  const Json& operator[](const std::string& key) const;
};
// Throws std::runtime_error on malformed input.
Json ParseJson(std::string_view text);

}  // namespace vx::test
