// The response types of the driver texts: the third column of a "Responses"
// line says what the pattern means, whatever words the device uses for it.
#pragma once

#include <cstdint>

namespace vx::at {

// Unscoped on purpose: a type is compared with and stored as the plain number
// the driver text gives, and a driver may use numbers that have no name here.
enum ResponseType : int32_t {
  // Result codes every device shares.
  rtOk = 0,
  rtRinging = 1,
  rtConnect = 2,
  rtError = 3,
  rtNoCarrier = 4,
  rtNoDialtone = 5,
  rtBusy = 6,
  rtNoAnswer = 7,
  rtRing = 8,
  // The GSM vocabulary.
  rtPrompt = 101,           // "> ": the device waits for the message PDU
  rtSmsSent = 102,          // send confirmation with the message reference
  rtGsmError = 103,         // message service error
  rtSmsNotify = 104,        // a new message was stored; data 1: numbered over both memories
  rtRingNotify = 105,       // an incoming call, with the calling number
  rtSmsListItem = 106,      // listing entry: header line and PDU line
  rtSmsDirectNotify = 107,  // message delivered directly: header line and PDU line
  rtDetect = 109,           // reply that identifies the device to its driver
  rtPinStatus = 110,        // SIM PIN status
  rtOtherNotify = 111,      // any other line the device sends on its own
};

}  // namespace vx::at
