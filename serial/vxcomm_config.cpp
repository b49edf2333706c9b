// Saving and restoring a serial port's choice and line settings.
//
// The value itself keeps the layout other programs of this kind read and write:
// 49 bytes, the low 8 bits of the port number, then the line settings as the
// 28-byte state record. What it cannot hold goes into two values beside it: the
// whole port number (on Linux every USB port is numbered above 4096, which the
// low 8 bits would turn into a UART) and the five time-outs. A load takes each
// only from data it has read.
#include <array>
#include <cstring>

#include <vxcommlib/serial/vxcomm.h>

namespace {

constexpr size_t kConfigSize = 49;
constexpr size_t kStateSize = 28;
constexpr size_t kStateOffset = 2;
constexpr const char* kPortNoSuffix = ".PortNo";
constexpr const char* kTimeoutsSuffix = ".Timeouts";

class ByteWriter {
 public:
  explicit ByteWriter(std::vector<uint8_t>& Out) : out_(Out) {}
  template <class T>
  ByteWriter& Put(T Value) {
    for (size_t i = 0; i < sizeof(T); ++i)
      out_.push_back(static_cast<uint8_t>(static_cast<uint64_t>(Value) >> (8 * i)));
    return *this;
  }

 private:
  std::vector<uint8_t>& out_;
};

class ByteReader {
 public:
  ByteReader(const std::vector<uint8_t>& In, size_t Offset) : in_(In), at_(Offset) {}
  template <class T>
  T Get() {
    uint64_t value = 0;
    for (size_t i = 0; i < sizeof(T); ++i) value |= uint64_t{in_[at_++]} << (8 * i);
    return static_cast<T>(value);
  }

 private:
  const std::vector<uint8_t>& in_;
  size_t at_;
};

std::vector<uint8_t> ConfigBlock(uint16_t PortNo, const vx::CommState& Dcb) {
  std::vector<uint8_t> block;
  ByteWriter w(block);
  w.Put<uint16_t>(PortNo & 0xFF);
  w.Put<uint32_t>(kStateSize).Put(Dcb.BaudRate).Put(Dcb.Flags).Put<uint16_t>(0);
  w.Put(Dcb.XonLim).Put(Dcb.XoffLim).Put(Dcb.ByteSize).Put(Dcb.Parity).Put(Dcb.StopBits);
  w.Put(Dcb.XonChar).Put(Dcb.XoffChar).Put(Dcb.ErrorChar).Put(Dcb.EofChar).Put(Dcb.EvtChar);
  w.Put<uint16_t>(0);
  block.resize(kConfigSize, 0);
  return block;
}

vx::CommState StateOf(const std::vector<uint8_t>& Block) {
  ByteReader r(Block, kStateOffset + 4);  // after the record's own length
  vx::CommState dcb;
  dcb.BaudRate = r.Get<uint32_t>();
  dcb.Flags = r.Get<uint32_t>();
  r.Get<uint16_t>();
  dcb.XonLim = r.Get<uint16_t>();
  dcb.XoffLim = r.Get<uint16_t>();
  dcb.ByteSize = r.Get<uint8_t>();
  dcb.Parity = r.Get<vx::CommParity>();
  dcb.StopBits = r.Get<uint8_t>();
  dcb.XonChar = r.Get<char>();
  dcb.XoffChar = r.Get<char>();
  dcb.ErrorChar = r.Get<char>();
  dcb.EofChar = r.Get<char>();
  dcb.EvtChar = r.Get<char>();
  return dcb;
}

// Settings no port can take (a rate of 0 would even hang the line up) are not
// loaded: such a value was not written by a save.
bool Usable(const vx::CommState& Dcb) {
  return Dcb.BaudRate != 0 && Dcb.ByteSize >= 4 && Dcb.ByteSize <= 8 &&
         Dcb.Parity <= vx::CommParity::Space && Dcb.StopBits <= sbTwo;
}

std::vector<uint8_t> TimeoutsBlock(const vx::CommTimeouts& T) {
  std::vector<uint8_t> block;
  ByteWriter(block)
      .Put(T.ReadIntervalTimeout)
      .Put(T.ReadTotalTimeoutMultiplier)
      .Put(T.ReadTotalTimeoutConstant)
      .Put(T.WriteTotalTimeoutMultiplier)
      .Put(T.WriteTotalTimeoutConstant);
  return block;
}

std::optional<vx::CommTimeouts> TimeoutsOf(const std::optional<std::vector<uint8_t>>& Block) {
  if (!Block || Block->size() != 5 * sizeof(uint32_t)) return std::nullopt;
  ByteReader r(*Block, 0);
  vx::CommTimeouts t;
  t.ReadIntervalTimeout = r.Get<uint32_t>();
  t.ReadTotalTimeoutMultiplier = r.Get<uint32_t>();
  t.ReadTotalTimeoutConstant = r.Get<uint32_t>();
  t.WriteTotalTimeoutMultiplier = r.Get<uint32_t>();
  t.WriteTotalTimeoutConstant = r.Get<uint32_t>();
  return t;
}

std::vector<uint8_t> PortNoBlock(uint16_t PortNo) {
  std::vector<uint8_t> block;
  ByteWriter(block).Put(PortNo);
  return block;
}

// The whole number, when it belongs to the same save as the value.
uint16_t PortNoOf(const std::optional<std::vector<uint8_t>>& Block, uint8_t Low) {
  if (!Block || Block->size() != sizeof(uint16_t)) return Low;
  const uint16_t number = ByteReader(*Block, 0).Get<uint16_t>();
  return (number & 0xFF) == Low ? number : Low;
}

}  // namespace

void TvxCustomSerialComm::SaveConfig(vx::SettingsScope Root, const std::string& Key,
                                     const std::string& Name) {
  try {
    vx::Settings settings(Root, Key);
    if (!settings.WriteBytes(Name, ConfigBlock(fComPortNo, CommCfg.Dcb)) ||
        !settings.WriteBytes(Name + kPortNoSuffix, PortNoBlock(fComPortNo)) ||
        !settings.WriteBytes(Name + kTimeoutsSuffix, TimeoutsBlock(CommTimeouts())))
      throw EvxError("The settings could not be written");
    WriteLog(dlDetail, "Configuration was saved");
  } catch (const std::exception&) {
    DoFatalErrors(1, 0, "Error on save config information from registry", false);
  }
}

void TvxCustomSerialComm::LoadConfig(vx::SettingsScope Root, const std::string& Key,
                                     const std::string& Name) {
  try {
    const vx::Settings settings(Root, Key);
    const auto block = settings.ReadBytes(Name);
    if (block && block->size() == kConfigSize && Usable(StateOf(*block))) {
      SetComPortNo(PortNoOf(settings.ReadBytes(Name + kPortNoSuffix), (*block)[0]));
      CommCfg.Dcb = StateOf(*block);
      ApplyCommState();
      if (const auto timeouts = TimeoutsOf(settings.ReadBytes(Name + kTimeoutsSuffix)))
        ApplyTimeouts(*timeouts);
    }
    WriteLog(dlDetail, "Configuration was loaded");
  } catch (const std::exception&) {
    DoFatalErrors(1, 0, "Error on load config information from registry", false);
  }
}
