// Internal to the codec: the conversions of vxgsmpdu.h in a form that appends
// to a caller's buffer, so that encoding and decoding a message reuse the
// message's own strings instead of building temporaries.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vx::pdu {

// Reads octets of a hex string by 1-based position. The public functions read
// upper case only; the decoder accepts either case, as if it had upper-cased
// the PDU, without copying it.
class HexReader {
 public:
  HexReader(std::string_view s, bool anyCase) : s_(s), anyCase_(anyCase) {}
  int Length() const { return static_cast<int>(s_.size()); }
  // 0 when a digit is missing or invalid.
  uint8_t Octet(int p) const;
  // The character at p, upper-cased when any case is accepted; 0 when missing.
  char At(int p) const;

 private:
  std::string_view s_;
  bool anyCase_;
};

// Keeps a position inside a string's range so that loops over huge or negative
// positions neither overflow nor spin over nothing.
int ClampPosition(int p, int length);

void AppendHexOctet(std::string& out, uint8_t v);
void AppendTextToGsm(std::string& out, std::u16string_view text);
void AppendGsmToText(std::u16string& out, std::string_view g);
// With leadingBlank the packed text is a blank followed by g.
void AppendPackedSeptets(std::string& out, std::string_view g, int f, bool leadingBlank);
void AppendUnpackedSeptets(std::string& out, const HexReader& s, int p, int n, int f);
void AppendUcs2Hex(std::string& out, std::u16string_view text);
// Both read from p up to the hex position `last`, the user data's end.
// Without the SIM's 0x80 marker rule: in SMS user data that octet is text.
void AppendUcs2Text(std::u16string& out, const HexReader& s, int p, int last);
void AppendBytesHex(std::string& out, std::u16string_view text);
void AppendBytesText(std::u16string& out, const HexReader& s, int p, int last);
void AppendAddress(std::string& out, std::u16string_view text, bool serviceCenter);
void AppendDecodedAddress(std::u16string& out, const HexReader& s, int p, int n, int t);

}  // namespace vx::pdu
