// Sends one SMS through the phone or modem on a serial port and prints the
// reference the device gives each part:
//
//   send-sms PORT NUMBER TEXT      e.g. send-sms /dev/ttyUSB0 +491701234567 "Hello"
#include <QCoreApplication>
#include <iostream>
#include <string>
#include <vector>

#include <vxcommlib/platform/text.h>
#include "modem.h"

int main(int argc, char** argv) {
  // The library's waits run the main thread's event loop.
  QCoreApplication app(argc, argv);
  if (argc != 4) {
    std::cerr << "usage: send-sms PORT NUMBER TEXT\n";
    return 2;
  }
  example::Modem modem;
  try {
    if (!example::OpenAndInitialise(modem, argv[1])) {
      std::cerr << "send-sms: no initialised device on " << argv[1] << "\n";
      return 1;
    }
  } catch (const EvxError& e) {
    std::cerr << "send-sms: " << e.what() << "\n";
    return 1;
  }

  std::vector<int> refs;
  std::string refusal;
  modem.gsm.SetOnSmsSent(
      [&refs](vx::Object*, const std::string&, int ref, TvxPduSms*) { refs.push_back(ref); });
  modem.gsm.SetOnGsmError([&refusal](vx::Object*, const std::string& text) { refusal = text; });
  TvxPduSms sms(false);
  sms.SetPhone(vx::Utf8ToUtf16(argv[2]));
  sms.SetAutoCutText(true);  // a long text goes out in parts
  sms.SetText(vx::Utf8ToUtf16(argv[3]));
  modem.gsm.SmsSend(sms);
  if (!modem.gsm.SmsSendWait()) {
    std::cerr << "send-sms: not sent" << (refusal.empty() ? "" : ": " + refusal) << "\n";
    return 1;
  }
  for (int ref : refs) std::cout << "reference " << ref << "\n";
  return 0;
}
