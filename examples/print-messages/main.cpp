// Prints every message the phone or modem on a serial port receives, the parts
// of a long message joined, until COUNT messages (default: until Ctrl-C):
//
//   print-messages PORT [COUNT]    e.g. print-messages /dev/ttyUSB0
#include <QCoreApplication>
#include <iostream>
#include <string>

#include <vxcommlib/pdu/vxsmsassembly.h>
#include <vxcommlib/platform/text.h>
#include "modem.h"

int main(int argc, char** argv) {
  // The library's waits, and its events, run on the main thread's event loop.
  QCoreApplication app(argc, argv);
  if (argc < 2 || argc > 3) {
    std::cerr << "usage: print-messages PORT [COUNT]\n";
    return 2;
  }
  const long limit = argc == 3 ? std::stol(argv[2]) : 0;
  long printed = 0;
  vx::Event done(true);
  vx::SmsAssembly assembly;

  example::Modem modem;
  // Messages are delivered to the program rather than stored on the device;
  // the initialisation sends the routing that goes with it.
  modem.gsm.SetNewSmsMode(nsmSkipSave);
  modem.gsm.SetOnSmsReceived([&](vx::Object*, const std::string&, int index, TvxPduSms* sms) {
    vx::SmsAssembly::Part part;
    part.sms = *sms;
    part.index = index;
    auto added = assembly.Add(std::move(part));
    if (added.outcome != vx::SmsAssembly::Outcome::Complete) return;
    std::cout << vx::Utf16ToUtf8(added.message->sender) << ": "
              << vx::Utf16ToUtf8(added.message->Text()) << std::endl;
    if (++printed == limit) done.Set();
  });
  try {
    if (!example::OpenAndInitialise(modem, argv[1])) {
      std::cerr << "print-messages: no initialised device on " << argv[1] << "\n";
      return 1;
    }
  } catch (const EvxError& e) {
    std::cerr << "print-messages: " << e.what() << "\n";
    return 1;
  }
  std::cout << "waiting for messages" << std::endl;
  vx::WaitProcessing(done, vx::kInfinite, [&modem] { return !modem.comm.IsOpen(); });
  return done.IsSet() ? 0 : 1;
}
