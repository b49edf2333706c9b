// The termios port on real pseudo-terminals, and the port list on a sysfs fixture.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <vxcommlib/platform/serialport.h>
#include <vxcommlib/platform/ticks.h>
#include "pty.h"

using vxtest::Pty;

namespace {

std::unique_ptr<vx::SerialPort> OpenPty(const Pty& pty) {
  int error = 0;
  auto port = vx::OpenSerialPort(pty.Path(), error);
  EXPECT_TRUE(port) << "open failed: " << error;
  return port;
}

vx::CommState State(uint32_t baud, uint8_t size, vx::CommParity parity, uint8_t stop,
                    uint32_t flags) {
  vx::CommState s;
  s.BaudRate = baud;
  s.ByteSize = size;
  s.Parity = parity;
  s.StopBits = stop;
  s.Flags = flags;
  s.XonChar = 0x11;
  s.XoffChar = 0x13;
  return s;
}

// Waits for the next event report, past wake-ups.
uint32_t NextEvents(vx::SerialPort& port) {
  uint32_t events = 0;
  vx::SerialPort::WaitResult result;
  while ((result = port.WaitEvent(events)) == vx::SerialPort::WaitResult::Woken) {
  }
  EXPECT_EQ(result, vx::SerialPort::WaitResult::Event);
  return events;
}

// TermiosFlagsFor is checked first and separately, so a wrong translation is told apart from a
// setting the pseudo-terminal refused or changed.
TEST(SerialPort, SettingsReachTheTerminalAndReadBack) {
  using enum vx::CommParity;
  // Only the bits that shape the line are compared against the table, which keeps the speed bits
  // and CREAD/CLOCAL out of each case's expected value.
  constexpr tcflag_t kLine = CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS;
  const struct {
    vx::CommState state;
    tcflag_t cflag;  // of kLine
    tcflag_t iflag;
  } cases[] = {
      {State(19200, 8, None, 0, 0x2015), CS8 | CRTSCTS, 0},
      {State(9600, 7, Even, 2, 0x1011 | 0x2), CS7 | PARENB | CSTOPB, INPCK},
      {State(115200, 8, Odd, 0, 0x1311), CS8 | PARENB | PARODD, IXON | IXOFF},
      {State(123456, 5, Mark, 1, 0x1011), CS5 | PARENB | PARODD | CMSPAR | CSTOPB, 0},
      {State(1200, 6, Space, 0, 0x1011), CS6 | PARENB | CMSPAR, 0},
  };
  Pty pty;
  auto port = OpenPty(pty);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state.BaudRate);
    // The cases assert only the line-shape bits and INPCK/IXON/IXOFF of the computed flags; the
    // full iflag is then compared against what the terminal holds.
    const auto wanted = vx::TermiosFlagsFor(c.state);
    EXPECT_EQ(wanted.cflag & kLine, c.cflag);
    EXPECT_EQ(wanted.iflag & (INPCK | IXON | IXOFF), c.iflag);

    ASSERT_TRUE(port->SetState(c.state));
    const auto t = pty.Settings();
    // The speed is compared as a plain number, 123456 included, so the port must set arbitrary
    // rates rather than only the standard table.
    EXPECT_EQ(t.c_ospeed, c.state.BaudRate);
    // A pseudo-terminal keeps everything but its fixed 8 data bits without parity.
    EXPECT_EQ(t.c_cflag & kLine & ~(CSIZE | PARENB), c.cflag & ~(CSIZE | PARENB));
    EXPECT_EQ(t.c_cflag & (CREAD | CLOCAL), tcflag_t(CREAD | CLOCAL));
    EXPECT_EQ(t.c_iflag, wanted.iflag);
    // Raw mode is required: no canonical input, echo or signal characters, and no output
    // processing.
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG), 0u);
    EXPECT_EQ(t.c_oflag & OPOST, 0u);
    // Byte size and parity are not read back, since the pseudo-terminal has replaced them with its
    // own fixed 8 bits without parity.
    vx::CommState back;
    ASSERT_TRUE(port->GetState(back));
    EXPECT_EQ(back.BaudRate, c.state.BaudRate);
    EXPECT_EQ(back.Flags, c.state.Flags);
    EXPECT_EQ(back.StopBits, c.state.StopBits);
  }

  // What termios cannot do is refused, and the terminal keeps its settings.
  for (const auto& bad : {State(0, 8, None, 0, 0), State(9600, 4, None, 0, 0),
                          State(9600, 8, static_cast<vx::CommParity>(5), 0, 0)}) {
    // The three bad states are a zero baud rate, four data bits and a parity value outside the
    // enum; each must fail with errno set to EINVAL.
    EXPECT_FALSE(port->SetState(bad));
    EXPECT_EQ(errno, EINVAL);
  }
  // 1200 is the rate of the last good case, so none of the refused calls reached the terminal.
  EXPECT_EQ(pty.Settings().c_ospeed, 1200u);
}

TEST(SerialPort, CloseLeavesTheTerminalAsItWasFound) {
  Pty pty;
  // The starting settings are made unlike raw mode (echo, canonical input, a BOTHER speed of
  // 38400) and then re-read, so the comparisons use what the kernel kept rather than what was
  // asked for.
  struct termios2 found = pty.Settings();
  found.c_lflag |= ECHO | ICANON;
  found.c_cflag = (found.c_cflag & ~CBAUD) | BOTHER;
  found.c_ospeed = found.c_ispeed = 38400;
  ASSERT_EQ(::ioctl(pty.Slave(), TCSETS2, &found), 0);
  found = pty.Settings();
  {
    // The port lives only inside this block; its destruction must restore every flag word and the
    // speed.
    auto port = OpenPty(pty);
    ASSERT_TRUE(port->SetState(State(19200, 8, vx::CommParity::None, 0, 0x1011)));
    EXPECT_EQ(pty.Settings().c_lflag & (ECHO | ICANON), 0u);
  }
  const struct termios2 after = pty.Settings();
  EXPECT_EQ(after.c_iflag, found.c_iflag);
  EXPECT_EQ(after.c_oflag, found.c_oflag);
  EXPECT_EQ(after.c_cflag, found.c_cflag);
  EXPECT_EQ(after.c_lflag, found.c_lflag);
  EXPECT_EQ(after.c_ospeed, 38400u);
}

TEST(SerialPort, ReportsArrivalOnceAndDrainedOutput) {
  Pty pty;
  auto port = OpenPty(pty);
  port->SetMask(vx::EV_RXCHAR | vx::EV_TXEMPTY);
  pty.Write("hello");
  // The first wait reports the arrival of "hello".
  EXPECT_EQ(NextEvents(*port), vx::EV_RXCHAR);

  // Bytes nobody reads are not news again; more bytes are.
  std::thread waker([&] {
    // The 100 ms delay lets WaitEvent block first; because the unread "hello" must not count as a
    // new arrival, only Wake can end the wait.
    vx::Sleep(100);
    port->Wake();
  });
  uint32_t events = 0;
  EXPECT_EQ(port->WaitEvent(events), vx::SerialPort::WaitResult::Woken);
  waker.join();
  pty.Write("!");
  EXPECT_EQ(NextEvents(*port), vx::EV_RXCHAR);

  vx::CommStatus status;
  // 99 is a sentinel, so a call that left the count untouched would fail.
  uint32_t errors = 99;
  ASSERT_TRUE(port->ClearError(&errors, &status));
  EXPECT_EQ(errors, 0u);  // a pseudo-terminal counts no line errors
  // Six bytes wait: five from "hello" and one from "!".
  EXPECT_EQ(status.cbInQue, 6u);
  char buffer[16];
  uint32_t done = 0;
  ASSERT_TRUE(port->ReadAvailable(buffer, sizeof buffer, done));
  EXPECT_EQ(std::string(buffer, done), "hello!");

  ASSERT_TRUE(port->Write("AT\r", 3, done));
  EXPECT_EQ(done, 3u);
  // Once the three bytes have left the port, EV_TXEMPTY is reported; the far end then reads them
  // unchanged.
  EXPECT_EQ(NextEvents(*port), vx::EV_TXEMPTY);
  EXPECT_EQ(pty.Read(3), "AT\r");

  // A pseudo-terminal has no modem lines; asking for their events costs no polling.
  uint32_t lines = 0;
  EXPECT_FALSE(port->GetModemStatus(lines));
  EXPECT_FALSE(port->Properties().ModemLines);
}

TEST(SerialPort, FarEndHangingUpLosesThePort) {
  Pty pty;
  auto port = OpenPty(pty);
  port->SetMask(vx::EV_RXCHAR);
  uint32_t events = 0;
  std::thread hangUp([&] {
    // Closing the master after 50 ms hangs up the line under a blocked wait, which must end with
    // Lost rather than Woken.
    vx::Sleep(50);
    pty.CloseMaster();
  });
  vx::SerialPort::WaitResult result;
  while ((result = port->WaitEvent(events)) == vx::SerialPort::WaitResult::Woken) {
  }
  EXPECT_EQ(result, vx::SerialPort::WaitResult::Lost);
  hangUp.join();
  char byte;
  uint32_t done;
  // After the loss, both reads and writes fail.
  EXPECT_FALSE(port->Read(&byte, 1, done));
  EXPECT_FALSE(port->Write("x", 1, done));
}

TEST(SerialPort, OpenIsExclusiveAndFailuresSayWhy) {
  Pty pty;
  const auto exclusive = [&] {
    // TIOCGEXCL reads the terminal's exclusive-mode flag through the slave descriptor the fixture
    // keeps open.
    int on = -1;
    EXPECT_EQ(::ioctl(pty.Slave(), TIOCGEXCL, &on), 0);
    return on;
  };
  auto first = OpenPty(pty);
  // Others are kept out by the terminal itself, and by the lock when root.
  EXPECT_EQ(exclusive(), 1);
  int error = 0;
  // A second open while the first port lives fails with EBUSY.
  EXPECT_EQ(vx::OpenSerialPort(pty.Path(), error), nullptr);
  EXPECT_EQ(error, EBUSY);
  // Closing the first port clears the exclusive flag, so a new open succeeds.
  first.reset();
  EXPECT_EQ(exclusive(), 0);
  EXPECT_NE(vx::OpenSerialPort(pty.Path(), error), nullptr);

  EXPECT_EQ(vx::OpenSerialPort("/dev/vx-no-such-port", error), nullptr);
  EXPECT_EQ(error, ENOENT);
  // For ENOENT the text is the system's message for that error.
  EXPECT_EQ(vx::SerialOpenErrorText("/dev/vx-no-such-port", ENOENT), "No such file or directory");
}

// A group is named only when joining it would let the user in; never root.
TEST(SerialPort, AccessDeniedAdvisesWhatWouldHelp) {
  const struct group* dialout = ::getgrnam("dialout");
  // Giving the file to the dialout group and to root takes root rights, so the test is skipped
  // otherwise.
  if (!dialout || ::geteuid() != 0) GTEST_SKIP() << "needs root and a dialout group to set owners";
  char folder[] = "/tmp/vxport.XXXXXX";
  ASSERT_NE(::mkdtemp(folder), nullptr);
  const std::string path = std::string(folder) + "/ttyUSB7";
  // An empty regular file stands in for the device; the text is built from EACCES and the file's
  // owner, group and mode.
  std::ofstream(path).close();
  const struct {
    mode_t mode;
    gid_t group;
    const char* says;
  } cases[] = {
      {0660, dialout->gr_gid,
       "Permission denied. The user must be a member of the group \"dialout\" that owns "},
      {0600, 0, "Permission denied. Only the user \"root\" may open "},
      {0660, 0, "Permission denied. Only the user \"root\" may open "},
      {0640, dialout->gr_gid, "Permission denied. Only the user \"root\" may open "},
  };
  // Only the first case lets a dialout member read and write; root's own group, no group access,
  // or read-only group access leave root as the only user who may open the file.
  for (const auto& c : cases) {
    ASSERT_EQ(::chown(path.c_str(), 0, c.group), 0);
    ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
    const std::string text = vx::SerialOpenErrorText(path, EACCES);
    // rfind at position 0 tests for a prefix.
    EXPECT_EQ(text.rfind(c.says, 0), 0u) << text;
    EXPECT_EQ(text.find("usermod -aG root"), std::string::npos) << text;
    const bool udev = text.find("udev rule") != std::string::npos;
    // Each text gives exactly one kind of advice: either a udev rule or a usermod line.
    EXPECT_EQ(udev, text.find("usermod") == std::string::npos) << text;
    EXPECT_NE(text.find(path), std::string::npos) << text;
  }
  std::filesystem::remove_all(folder);
}

TEST(SerialPort, WhatIsNoTerminalIsRefusedAtOnce) {
  namespace fs = std::filesystem;
  // The process id in the name keeps concurrent runs from sharing the file.
  const fs::path file = fs::temp_directory_path() / ("vx-not-a-port-" + std::to_string(::getpid()));
  std::ofstream(file) << "root:x:0:0::/root:/bin/sh\n";
  for (const std::string& path : {std::string("/dev/null"), file.string()}) {
    SCOPED_TRACE(path);
    int error = 0;
    EXPECT_EQ(vx::OpenSerialPort(path, error), nullptr);
    // /dev/null, a character device, and a regular file with text in it both fail as ENOTTY.
    EXPECT_EQ(error, ENOTTY);
    EXPECT_EQ(vx::SerialOpenErrorText(path, error),
              path + " is not a serial port: it is not a terminal device.");
  }
  // An adopted descriptor is refused too, and closed as promised.
  const int fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  int error = 0;
  // The adopted descriptor must be refused with ENOTTY.
  EXPECT_EQ(vx::AdoptSerialPort(fd, error), nullptr);
  EXPECT_EQ(error, ENOTTY);
  // F_GETFD failing shows that the descriptor was closed by the refused adopt.
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
  fs::remove(file);
}

TEST(SerialPort, TimeoutsEndReadsAndWritesWithWhatTheyHave) {
  Pty pty;
  auto port = OpenPty(pty);
  char buffer[8];
  uint32_t done = 0;

  vx::CommTimeouts t;
  // An all-ones read interval with no total time-out makes Read return at once with whatever is
  // buffered, here nothing.
  t.ReadIntervalTimeout = 0xFFFFFFFFu;
  port->SetTimeouts(t);
  EXPECT_TRUE(port->Read(buffer, sizeof buffer, done));  // at once, nothing there
  EXPECT_EQ(done, 0u);

  t = {};
  // With only a 60 ms total time-out, a read for 8 bytes waits out the time and returns the 3 that
  // came; 50 rather than 60 leaves room for tick granularity.
  t.ReadTotalTimeoutConstant = 60;
  port->SetTimeouts(t);
  pty.Write("abc");
  const uint32_t start = vx::GetTickCount();
  EXPECT_TRUE(port->Read(buffer, sizeof buffer, done));
  EXPECT_GE(vx::GetTickCount() - start, 50u);
  EXPECT_EQ(std::string(buffer, done), "abc");

  // Nobody reads the far end: the write runs out of room and then out of time.
  t = {};
  t.WriteTotalTimeoutConstant = 60;
  port->SetTimeouts(t);
  // 1 << 20 is 1,048,576 bytes, more than the pseudo-terminal buffers while no one reads the far
  // end.
  const std::string big = vxtest::Pattern(1 << 20);
  EXPECT_FALSE(port->Write(big.data(), static_cast<uint32_t>(big.size()), done));
  // The failing write reports ETIMEDOUT and counts in done the part it got out.
  EXPECT_EQ(errno, ETIMEDOUT);
  EXPECT_GT(done, 0u);
  EXPECT_LT(done, big.size());
}

// Without write time-outs a write still ends when nobody takes the bytes (a device
// that holds the output back), after the time the line needs and a grace.
TEST(SerialPort, AWriteWithoutTimeoutsEndsWhenNobodyTakesTheBytes) {
  Pty pty;
  auto port = OpenPty(pty);
  // At 4,000,000 baud and 10 bits a byte, the 131,072 bytes need about a third of a second on the
  // line, far below the 60 s guard.
  ASSERT_TRUE(port->SetState(State(4000000, 8, vx::CommParity::None, 0, 0x1011)));
  const std::string big = vxtest::Pattern(1 << 17);
  uint32_t done = 0;
  int error = 0;
  // The write runs on its own thread, so a write that never ends is detected instead of hanging
  // the test.
  auto write = std::async(std::launch::async, [&] {
    const bool ok = port->Write(big.data(), static_cast<uint32_t>(big.size()), done);
    // errno is taken inside the thread because each thread has its own.
    error = errno;
    return ok;
  });
  const bool ended = write.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  // A std::async future blocks in its destructor until the task ends, so reading the far end is
  // needed for the failed test to finish.
  if (!ended) pty.Read(big.size(), 100);  // lets an endless write go, so that the test ends
  ASSERT_TRUE(ended);
  EXPECT_FALSE(write.get());
  EXPECT_EQ(error, ETIMEDOUT);
  EXPECT_GT(done, 0u);
  EXPECT_LT(done, big.size());
  // A pseudo-terminal has no output queue of its own: it drains at once.
  EXPECT_TRUE(port->Drain(1000));
}

// The one rule by which the real port and the fake turn line changes into events.
TEST(SerialPort, ModemLineChangesBecomeEvents) {
  using namespace vx;
  const struct {
    uint32_t before, after, events;
  } cases[] = {
      {0, 0, 0},
      {MS_CTS_ON | MS_DSR_ON | MS_RLSD_ON | MS_RING_ON,
       MS_CTS_ON | MS_DSR_ON | MS_RLSD_ON | MS_RING_ON, 0},
      {0, MS_CTS_ON, EV_CTS},
      {MS_CTS_ON, 0, EV_CTS},
      {0, MS_DSR_ON, EV_DSR},
      {MS_DSR_ON, 0, EV_DSR},
      {0, MS_RLSD_ON, EV_RLSD},
      {MS_RLSD_ON, 0, EV_RLSD},
      {0, MS_RING_ON, EV_RING},
      {MS_RING_ON, 0, 0},  // a ring indication that ends is no new ring
      {0, MS_CTS_ON | MS_DSR_ON | MS_RLSD_ON | MS_RING_ON, EV_CTS | EV_DSR | EV_RLSD | EV_RING},
      {MS_CTS_ON | MS_RING_ON, MS_DSR_ON, EV_CTS | EV_DSR},
      {MS_DSR_ON, MS_DSR_ON | MS_RING_ON, EV_RING},
  };
  // Each of the four modem-line bits is compared between the old and the new status; ring gives an
  // event only when it turns on.
  for (const auto& c : cases)
    EXPECT_EQ(ModemLineEvents(c.before, c.after), c.events)
        << std::hex << c.before << " -> " << c.after;
}

TEST(SerialPort, ListHoldsPortsWithADeviceInNumberOrder) {
  namespace fs = std::filesystem;
  // The directory stands in for the sysfs tty class tree, and its name carries the process id.
  const fs::path root = fs::temp_directory_path() / ("vx-tty-" + std::to_string(::getpid()));
  fs::remove_all(root);
  // Each entry is a directory, optionally with a device link and a type file.
  auto add = [&](const std::string& name, bool device, const char* type = nullptr) {
    fs::create_directories(root / name);
    // The link target need not exist; the list only checks that the link is there.
    if (device) fs::create_directory_symlink("../../devices/x", root / name / "device");
    if (type) std::ofstream(root / name / "type") << type << "\n";
  };
  add("ttyS0", true, "4");
  add("ttyS1", true, "0");  // a placeholder without a UART
  add("ttyS12", true, "4");
  add("ttyUSB10", true);
  add("ttyUSB2", true);
  add("ttyACM0", true);
  add("tty0", false);
  add("ptmx", false);

  // Only entries with a device link appear, ttyS1 is dropped because of its type of 0, and the
  // order follows Number, so ttyUSB2 comes before ttyUSB10 rather than in text order.
  const auto ports = vx::ListSerialPorts(root.string());
  std::vector<std::pair<std::string, int>> got;
  for (const auto& p : ports) got.emplace_back(p.Path, p.Number);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, int>>{{"/dev/ttyS0", 1},
                                                           {"/dev/ttyS12", 13},
                                                           {"/dev/ttyACM0", 4097},
                                                           {"/dev/ttyUSB2", 4098},
                                                           {"/dev/ttyUSB10", 4099}}));
  // KernelName is the bare name without /dev/.
  EXPECT_EQ(ports[2].KernelName, "ttyACM0");
  // A missing root yields an empty list rather than an error.
  EXPECT_TRUE(vx::ListSerialPorts((root / "missing").string()).empty());
  fs::remove_all(root);
}

}  // namespace
