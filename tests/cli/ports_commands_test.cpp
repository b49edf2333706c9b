// vxgsm ports and --port NAME over a recorded machine (VX_PORT_ROOT), and over
// this machine's own ports.
#include <gtest/gtest.h>
#include <signal.h>

#include <vxcommlib/platform/serialport.h>
#include "cli_test_util.h"
#include "port_tree.h"
#include "scoped_env.h"

namespace {

using vx::test::ChildProcess;
using vx::test::Contains;
using vx::test::LineReader;
using vx::test::Vxgsm;
using vxtest::PortTree;
using vxtest::TreePort;

// In the expected listing, this port shows only a driver line, while the modem's extra lines
// supply its description, manufacturer and by-id link.
const TreePort kUart{"ttyS77", {"pnp0", "00:00=pnp:serial"}, "4"};
// The ID_MODEL and ID_VENDOR values appear in the listing with their underscores turned into
// spaces, and the S: line becomes the /dev/serial/by-id path.
const TreePort kModem{"ttyUSB41",
                      {"pci0000:00", "1-2:1.0=usb:option", "ttyUSB41=usb-serial:option1"},
                      nullptr,
                      {"E:ID_MODEL=E220_HSDPA_Modem", "E:ID_VENDOR=HUAWEI_Technology",
                       "S:serial/by-id/usb-HUAWEI_Mobile-if00-port0"}};
// This port is not in any starting tree; the watch test adds and removes it to see it arrive and
// leave.
const TreePort kPhone{"ttyACM37",
                      {"pci0000:00", "1-3:1.0=usb:cdc_acm"},
                      nullptr,
                      {"E:ID_MODEL_FROM_DATABASE=Nokia 6230i Modem"}};

TEST(VxgsmPorts, ListsEveryPortWithWhatIsKnownOfIt) {
  // tty1 is given no parent entries and does not appear in the listing below.
  PortTree tree({kUart, kModem, {"tty1", {}}});
  // ScopedEnv points VX_PORT_ROOT at the recorded tree, so vxgsm lists these ports instead of this
  // machine's.
  vxtest::ScopedEnv root("VX_PORT_ROOT", tree.Root());
  const auto text = Vxgsm({"ports"});
  ASSERT_EQ(text.status, 0) << text.err;
  // The recorded ports have no device nodes on this machine.
  EXPECT_EQ(text.out,
            "/dev/ttyS77\n"
            "  driver:        serial\n"
            "  state:         cannot be opened: No such file or directory\n"
            "/dev/ttyUSB41 (E220 HSDPA Modem)\n"
            "  path:          /dev/ttyUSB41\n"
            "  by-id:         /dev/serial/by-id/usb-HUAWEI_Mobile-if00-port0\n"
            "  manufacturer:  HUAWEI Technology\n"
            "  driver:        option1\n"
            "  state:         cannot be opened: No such file or directory\n");

  // The JSON keeps every field and writes null where nothing is known, while the text form leaves
  // those lines out.
  const auto json = Vxgsm({"ports", "--json"});
  ASSERT_EQ(json.status, 0) << json.err;
  EXPECT_EQ(json.out,
            R"({"ports":[{"name":"/dev/ttyS77","path":"/dev/ttyS77","kernel_name":"ttyS77",)"
            R"("number":78,"by_id":null,"description":null,"manufacturer":null,"driver":"serial",)"
            R"("serial_number":null,"in_use":null,"access":true},)"
            R"j({"name":"/dev/ttyUSB41 (E220 HSDPA Modem)","path":"/dev/ttyUSB41",)j"
            R"("kernel_name":"ttyUSB41","number":4097,)"
            R"("by_id":"/dev/serial/by-id/usb-HUAWEI_Mobile-if00-port0",)"
            R"("description":"E220 HSDPA Modem","manufacturer":"HUAWEI Technology",)"
            R"("driver":"option1","serial_number":null,"in_use":null,"access":true}]})"
            "\n");

  PortTree empty;
  vxtest::ScopedEnv none("VX_PORT_ROOT", empty.Root());
  EXPECT_EQ(Vxgsm({"ports"}).out, "No serial ports.\n");
  EXPECT_EQ(Vxgsm({"--json", "ports"}).out, "{\"ports\":[]}\n");
}

TEST(VxgsmPorts, WatchShowsPortsThatComeAndGo) {
  PortTree tree({kUart});
  vxtest::ScopedEnv root("VX_PORT_ROOT", tree.Root());
  // The watch first prints the ports already present with their detail lines, which the two
  // unchecked reads skip, and then an announcement; after that, each added or removed port gives a
  // + or - line.
  ChildProcess watch(VXGSM_PROGRAM, {"ports", "--watch"});
  LineReader lines(watch);
  EXPECT_EQ(lines.Next(10000), "/dev/ttyS77");
  lines.Next(10000);
  lines.Next(10000);
  ASSERT_EQ(lines.Next(10000), "Watching for ports that come and go; Ctrl-C ends.");
  tree.Add(kPhone);
  EXPECT_EQ(lines.Next(10000), "+ /dev/ttyACM37 (Nokia 6230i Modem)");
  tree.Remove("ttyACM37");
  EXPECT_EQ(lines.Next(10000), "- /dev/ttyACM37 (Nokia 6230i Modem)");
  // SIGINT, as Ctrl-C sends, must end the watch with status 0; the JSON run below checks the same
  // for SIGTERM.
  ASSERT_TRUE(watch.Signal(SIGINT));
  EXPECT_EQ(watch.Reap(10000), 0);

  ChildProcess json(VXGSM_PROGRAM, {"--json", "ports", "--watch"});
  LineReader jsonLines(json);
  EXPECT_TRUE(Contains(jsonLines.Next(10000), R"({"event":"present","name":"/dev/ttyS77",)"));
  tree.Add(kModem);
  const std::string arrival = jsonLines.Next(10000);
  EXPECT_TRUE(
      Contains(arrival, R"j({"event":"arrival","name":"/dev/ttyUSB41 (E220 HSDPA Modem)",)j"))
      << arrival;
  ASSERT_TRUE(json.Signal(SIGTERM));
  EXPECT_EQ(json.Reap(10000), 0);
}

// Nobody reads a watch whose output cannot be written: it ends, as a failure.
TEST(VxgsmPorts, WatchEndsWhenItsOutputCannotBeWritten) {
  PortTree tree({kUart});
  vxtest::ScopedEnv root("VX_PORT_ROOT", tree.Root());
  // With its output on a full device, the watch must end with status 1 within the 10000 timeout
  // instead of watching on.
  const auto run = vx::test::RunProgramIntoFullDevice(VXGSM_PROGRAM, {"ports", "--watch"}, 10000);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "vxgsm: the output could not be written (No space left on device).\n");
}

TEST(VxgsmPorts, PortTakesANameTheListShows) {
  PortTree tree({kUart, kModem});
  vxtest::ScopedEnv root("VX_PORT_ROOT", tree.Root());
  // Both the kernel name and the display name from the list lead to /dev/ttyUSB41; the open error
  // names that path, which shows the name was resolved, and it fails because the recorded port has
  // no device node.
  for (const char* name : {"ttyUSB41", "/dev/ttyUSB41 (E220 HSDPA Modem)"}) {
    const auto named = Vxgsm({"--port", name, "info"});
    EXPECT_EQ(named.status, 1);
    EXPECT_TRUE(Contains(named.err, "\"/dev/ttyUSB41\" Open Error")) << named.err;
  }
  // A name that matches no listed port is a usage error with status 2.
  const auto unknown = Vxgsm({"--port", "ttyUSB9", "info"});
  EXPECT_EQ(unknown.status, 2);
  EXPECT_EQ(unknown.err,
            "vxgsm: there is no serial port named \"ttyUSB9\"; vxgsm ports lists them.\n");
}

TEST(VxgsmPorts, ThisMachinesPortsAndWhetherTheyAreInUse) {
  // This listing is taken before any port is held, so it is expected to report a port that is not
  // in use.
  const auto free = Vxgsm({"--json", "ports"});
  ASSERT_EQ(free.status, 0) << free.err;
  const auto ports = vx::ListSerialPorts();
  if (ports.empty()) GTEST_SKIP() << "no serial port here";
  // Held by this test as the serial component holds a port it opened.
  int error = 0;
  // While this handle stays open, the next listing must report the port at ports[0].Path as in
  // use.
  const auto held = vx::OpenSerialPort(ports[0].Path, error);
  if (!held) GTEST_SKIP() << ports[0].Path << " cannot be opened here";
  const auto busy = Vxgsm({"--json", "ports"});
  ASSERT_EQ(busy.status, 0) << busy.err;
  EXPECT_TRUE(Contains(busy.out, "\"path\":\"" + ports[0].Path + "\"")) << busy.out;
  EXPECT_TRUE(Contains(busy.out, R"("in_use":true)")) << busy.out;
  EXPECT_TRUE(Contains(free.out, R"("in_use":false)")) << free.out;
}

}  // namespace
