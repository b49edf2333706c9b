/*
 * Default terminal actions: a typed key inserts its low byte; attaching does nothing.
 */
#include <vxcommlib/framework/vxterminal.h>

void TvxTerminal::TypeChar(char16_t Key) {
  const char byte = static_cast<char>(Key & 0xFF);
  InsertText(std::string_view(&byte, 1));
}

void TvxTerminal::DeviceAttached(TvxBaseIO*) {}
