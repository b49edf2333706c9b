// The terminal of a device: a text control that shows what the device receives
// and sends what is typed into it.
#pragma once

#include <functional>
#include <string_view>
#include <utility>

#include <vxcommlib/framework/vxcomponent.h>

class TvxBaseIO;

// Which directions a terminal takes part in.
enum TTerminalUsage { tuNone, tuSend, tuReceive, tuBoth };

// Sees a key typed into a terminal before the terminal shows it; true means the
// key was taken and must not be shown.
using TTerminalKeyEvent = std::function<bool(char16_t Key)>;

// A text control used as the terminal of a device: what is typed into it goes to
// the device, what the device receives appears in it. The widgets adapt their
// edit control to this; tests use their own.
class TvxTerminal : public TvxComponent {
 public:
  using TvxComponent::TvxComponent;

  // Received bytes inserted at the caret; each byte shows as the character of the
  // same code (so 0xE9 is é).
  virtual void InsertText(std::string_view bytes) = 0;
  // One character handled as if it had been typed: control characters act
  // (backspace deletes the character before the caret, CR breaks the line).
  virtual void TypeChar(char16_t Key);
  // A device announces that it now uses this terminal, or no longer (nullptr).
  virtual void DeviceAttached(TvxBaseIO* Device);

  const TTerminalKeyEvent& OnKeyTyped() const { return fOnKeyTyped; }
  void SetOnKeyTyped(TTerminalKeyEvent Value) { fOnKeyTyped = std::move(Value); }

 protected:
  // A concrete terminal calls this for every character typed into it and shows the
  // character only when the result is true.
  bool KeyTyped(char16_t Key) { return !(fOnKeyTyped && fOnKeyTyped(Key)); }

 private:
  TTerminalKeyEvent fOnKeyTyped;
};
