// The devices the simulated phone can be: one per built-in driver, answering its
// detection lines the way that driver expects, with that device's memories,
// character sets and habits; and "generic", a modem no driver knows.
#include <algorithm>

#include "vxsim_p.h"

namespace vx::sim {
namespace {

// A 15-digit IMEI whose last digit is the Luhn check digit, distinct per profile.
std::string Imei(int n) {
  std::string d = "35678900" + std::to_string(100000 + n * 137);
  int sum = 0;
  for (size_t i = 0; i < d.size(); ++i) {
    int v = d[i] - '0';
    if (i % 2 == 1) v = v * 2 > 9 ? v * 2 - 9 : v * 2;
    sum += v;
  }
  return d + static_cast<char>('0' + (10 - sum % 10) % 10);
}

// The standard record: index, number, type, text.
constexpr RecordLayout kPlain{1, 2, 4, 0, false};
// The same, but the number too is written in the character set.
constexpr RecordLayout kNumberInCharset{1, 2, 4, 0, true};
// Call lists of some phones: index, a count, number, type, text, time stamp.
constexpr RecordLayout kCallList{1, 3, 5, 6, true};

PhoneBookDef Book(std::string name, int capacity, RecordLayout layout, bool writable,
                  int textLength = 18) {
  PhoneBookDef d;
  d.name = std::move(name);
  d.capacity = capacity;
  d.layout = layout;
  d.writable = writable;
  d.numberLength = 40;
  d.textLength = textLength;
  return d;
}

// Phone (ME), SIM, dialled, received, missed and fixed numbers, all in the
// standard layout: the Nokia phones.
std::vector<PhoneBookDef> NokiaBooks() {
  return {Book("ME", 200, kPlain, true, 30), Book("SM", 250, kPlain, true),
          Book("DC", 10, kPlain, false),     Book("RC", 10, kPlain, false),
          Book("MC", 10, kPlain, false),     Book("FD", 10, kPlain, false)};
}

// Phones that write numbers in UCS2 too and give call lists with time stamps.
std::vector<PhoneBookDef> UcsNumberBooks() {
  return {Book("ME", 200, kNumberInCharset, true, 30),
          Book("SM", 250, kNumberInCharset, true),
          Book("DC", 10, kCallList, false),
          Book("RC", 10, kCallList, false),
          Book("MC", 10, kCallList, false),
          Book("FD", 10, kNumberInCharset, false)};
}

std::vector<PhoneBookDef> SiemensBooks(RecordLayout own) {
  return {Book("ME", 200, own, true, 30),   Book("SM", 250, own, true),
          Book("LD", 10, kCallList, false), Book("RC", 10, kCallList, false),
          Book("MC", 10, kCallList, false), Book("ON", 2, kNumberInCharset, true)};
}

std::vector<PhoneBookDef> ModemBooks(RecordLayout dialled) {
  return {Book("SM", 250, kPlain, true),    Book("DC", 10, dialled, false),
          Book("LD", 10, kCallList, false), Book("FD", 10, kCallList, false),
          Book("MC", 10, kCallList, false), Book("ON", 2, kNumberInCharset, true)};
}

// Wavecom-style modems: the standard layout everywhere, no time stamps.
std::vector<PhoneBookDef> PlainModemBooks() {
  return {Book("ME", 100, kPlain, true, 30), Book("SM", 250, kPlain, true),
          Book("LD", 10, kPlain, false),     Book("RC", 10, kPlain, false),
          Book("MC", 10, kPlain, false),     Book("ON", 2, kPlain, true)};
}

std::vector<PhoneBookDef> BenqBooks() {
  return {Book("EN", 5, kPlain, false),  Book("SM", 250, kPlain, true),
          Book("DC", 10, kPlain, false), Book("RC", 10, kPlain, false),
          Book("MC", 10, kPlain, false), Book("FD", 10, kPlain, false),
          Book("LD", 10, kPlain, false), Book("ON", 2, kPlain, true)};
}

Profile Base(std::string name, std::string driver, std::string manufacturer, std::string model,
             std::string revision, int n) {
  Profile p;
  p.name = std::move(name);
  p.driver = std::move(driver);
  p.manufacturer = std::move(manufacturer);
  p.model = std::move(model);
  p.revision = std::move(revision);
  p.imei = Imei(n);
  p.charsets = {"GSM", "IRA", "UCS2"};
  p.charset = "GSM";
  p.extras = {"+CIND", "+CFUN"};
  return p;
}

void Memories(Profile& p, std::vector<std::string> read, std::vector<std::string> write,
              std::vector<std::string> receive) {
  p.readMemories = std::move(read);
  p.writeMemories = std::move(write);
  p.receiveMemories = std::move(receive);
}

// Wavecom modems and their kin take and report two memories, have no battery,
// and keep UCS2 names on the SIM in the "80"-prefixed hex form.
Profile WavecomLike(Profile p) {
  p.battery = false;
  p.twoMemoryCpms = true;
  p.simUcs2Alpha = true;
  p.charsets = {"GSM", "PCCP437", "UCS2"};
  p.phoneBooks = PlainModemBooks();
  Memories(p, {"SM", "BM", "SR"}, {"SM"}, {"SM"});
  return p;
}

Profile Nokia(std::string name, std::string driver, std::string model, int n) {
  Profile p = Base(std::move(name), std::move(driver), "Nokia", model, "V 05.50", n);
  p.ati = {{-1, "Nokia"}, {0, "Nokia"}, {1, p.revision}, {3, model}};
  p.charsets = {"GSM", "IRA", "PCCP437", "UCS2"};
  p.charset = "IRA";
  p.cnma = false;
  p.simCapacity = 20;
  p.phoneCapacity = 150;
  p.phoneBooks = NokiaBooks();
  return p;
}

std::vector<Profile> Build() {
  std::vector<Profile> all;
  int n = 0;

  // Incoming messages go to "MT", numbered SIM first, then phone: the driver
  // reads "MT" numbers past the SIM's size as phone memory.
  Profile p = Nokia("nokia-6230i", "Nokia 6230i", "Nokia 6230i", n++);
  Memories(p, {"ME", "SM"}, {"ME", "SM"}, {"MT"});
  all.push_back(p);

  p = Nokia("nokia-7110", "Nokia 7110", "NSE-5", n++);
  p.manufacturer = "Nokia Mobile Phones";
  p.ati = {{-1, "Nokia Mobile Phones"}, {0, "Nokia Mobile Phones"}, {3, "NSE-5"}};
  // An old phone: no UCS2, so names come and go in the PC code page.
  p.charsets = {"GSM", "IRA", "PCCP437"};
  p.charset = "PCCP437";
  p.extras = {"+CFUN"};
  p.phoneBookRange = false;
  Memories(p, {"ME", "SM"}, {"ME", "SM"}, {"SM"});
  all.push_back(p);

  // Smartphone and later series: the stored messages are out of reach over
  // AT, and neither routes new messages to the line.
  p = Nokia("nokia-6120", "Nokia 6120", "Nokia 6120", n++);
  p.smsStorage = false;
  p.cnmi = false;
  p.phoneBooks.clear();
  all.push_back(p);

  p = Nokia("nokia-5310", "Nokia 5310", "Nokia 5310 XpressMusic", n++);
  p.smsStorage = false;
  p.cnmi = false;
  all.push_back(p);

  p = Nokia("nokia-cs10", "Nokia CS-10", "Nokia Internet Stick CS-10", n++);
  p.ati = {{-1, "Manufacturer: Nokia\r\nModel: Nokia Internet Stick CS-10\r\nRevision: " +
                    p.revision + "\r\nIMEI: " + p.imei},
           {3, "Nokia Internet Stick CS-10"}};
  p.charging = true;
  Memories(p, {"ME", "SM"}, {"ME", "SM"}, {"MT"});
  all.push_back(p);

  p = Base("samsung-c120", "Samsung SGH-C120", "Samsung", "SGH-C120", "C120XXFB1", n++);
  p.ati = {{-1, "SGH-C120"}};
  p.cnma = false;
  p.phoneCapacity = 100;
  p.phoneBooks = UcsNumberBooks();
  Memories(p, {"ME", "SM"}, {"ME", "SM"}, {"MT"});
  all.push_back(p);

  // Under UCS2 every string argument is hex, the character set name included.
  p = Base("se-t630", "Sony Ericsson T630", "Sony Ericsson", "T630", "R7A011", n++);
  p.ati = {{-1, "T630-T628"}, {0, "T630-T628"}, {3, "T630"}};
  p.charsets = {"GSM", "IRA", "8859-1", "UTF-8", "UCS2"};
  p.charset = "UTF-8";
  p.charsetNameInCharset = true;
  p.cnma = false;
  p.phoneBooks = UcsNumberBooks();
  Memories(p, {"ME", "SM"}, {"ME", "SM"}, {"ME"});
  all.push_back(p);

  // Siemens rings with "+CRING: VOICE" from power-on.
  p = Base("siemens-a65", "Siemens A65", "SIEMENS", "A65", "REVISION 50.00", n++);
  p.ati = {{-1, "SIEMENS\r\nA65\r\nREVISION 50.00"}, {0, "SIEMENS\r\nA65\r\nREVISION 50.00"}};
  p.extendedRing = true;
  p.extras = {"^SIND", "+CIND", "+CFUN"};
  p.phoneBooks = SiemensBooks(kNumberInCharset);
  Memories(p, {"ME", "SM", "MT"}, {"ME", "SM", "MT"}, {"ME", "SM", "MT"});
  all.push_back(p);

  p = Base("siemens-mc35i", "Siemens M35i[t]", "SIEMENS", "MC35i", "REVISION 02.00", n++);
  p.ati = {{-1, "SIEMENS\r\nMC35i\r\nREVISION 02.00"}, {0, "SIEMENS\r\nMC35i\r\nREVISION 02.00"}};
  p.extendedRing = true;
  p.battery = false;
  p.extras = {"^SIND", "+CIND", "+CFUN"};
  p.phoneBooks = SiemensBooks(kPlain);
  Memories(p, {"ME", "SM", "MT"}, {"ME", "SM", "MT"}, {"SM", "MT"});
  all.push_back(p);

  p = WavecomLike(Base("wavecom-modem", "Wavecom Modem", "WAVECOM MODEM", "MULTIBAND  900E  1800",
                       "641b09gg", n++));
  p.ati = {{-1, "WAVECOM MODEM\r\nMULTIBAND  900E  1800"},
           {0, "WAVECOM MODEM\r\nMULTIBAND  900E  1800"},
           {3, "641b09gg.Q2406B"}};
  all.push_back(p);

  p = WavecomLike(Base("wavecom-cpu", "Wavecom Wireless CPU", "WAVECOM WIRELESS CPU",
                       "MULTIBAND  900E  1800", "R7.4", n++));
  p.ati = {{-1, "WAVECOM WIRELESS CPU"}, {0, "WAVECOM WIRELESS CPU"}, {3, "R7.4"}};
  p.extras = {"+CIND", "+CFUN", "+WHCNF", "+WBHV"};
  all.push_back(p);

  // Acknowledges directly delivered messages without being told to (+CSMS=1
  // from power-on), as its driver's bare "AT+CNMA" expects.
  p = Base("benq-m22", "BenQ M2x", "BenQ", "M22", "1.17", n++);
  p.ati = {{-1, "BenQ M22"}};
  p.csmsDefault = 1;
  p.charsets = {"GSM", "IRA", "PCCP437", "UCS2"};
  p.charset = "PCCP437";
  p.phoneBooks = BenqBooks();
  Memories(p, {"ME", "SM"}, {"ME", "SM"}, {"SM"});
  all.push_back(p);

  p = Base("huawei-e220", "Huawei E220", "huawei", "E220", "11.117.10.02.00", n++);
  p.ati = {{-1, "Manufacturer: huawei\r\nModel: E220\r\nRevision: 11.117.10.02.00\r\nIMEI: " +
                    p.imei + "\r\n+GCAP: +CGSM,+DS,+ES"}};
  p.battery = false;
  p.extras = {"^CURC", "+CIND", "+CFUN"};
  p.phoneBooks = ModemBooks(kNumberInCharset);
  Memories(p, {"SM"}, {"SM"}, {"SM"});
  all.push_back(p);

  p = Base("simcom-sim340", "Simcom SIM340", "SIMCOM_Ltd", "SIMCOM_SIM340", "Revision:1008B03",
           n++);
  p.ati = {{-1, "SIM340 R10.08"}};
  p.battery = false;
  p.phoneBooks = ModemBooks(kPlain);
  Memories(p, {"SM"}, {"SM"}, {"SM"});
  all.push_back(p);

  p = Base("itegno", "iTegno (iWOW)", "iWOW", "TR-800", "V1.2", n++);
  p.ati = {{-1, "iWOW TR-800"}};
  p.cnma = false;
  p.charsets = {"GSM", "IRA", "PCCP437", "UCS2"};
  p.charset = "PCCP437";
  p.phoneBooks = BenqBooks();
  Memories(p, {"ME", "SM"}, {"ME", "SM"}, {"SM"});
  all.push_back(p);

  p = Base("novatel-mc950d", "Novatel Ovation MC950D", "Novatel Wireless Incorporated",
           "Ovation MC950D Card", "11.104.04.01.00", n++);
  p.ati = {{-1, "Manufacturer: Novatel Wireless Incorporated\r\nModel: Ovation MC950D Card"}};
  p.cnma = false;
  p.phoneBooks = {Book("SM", 250, kPlain, true), Book("DC", 10, kPlain, false),
                  Book("FD", 10, kPlain, false), Book("LD", 10, kPlain, false),
                  Book("ON", 2, kPlain, true)};
  Memories(p, {"SM"}, {"SM"}, {"SM"});
  all.push_back(p);

  p = WavecomLike(
      Base("sierra", "Sierra Wireless", "Sierra Wireless", "MC-Series Modem", "R7.52", n++));
  p.ati = {{-1, "Sierra Wireless\r\nMC-Series Modem"}, {0, "Sierra Wireless\r\nMC-Series Modem"}};
  p.charsets = {"GSM", "IRA", "UCS2"};
  p.extras = {"+CIND", "+CFUN", "+WHCNF", "+WBHV"};
  all.push_back(p);

  p = Base("zte", "ZTE", "ZTE CORPORATION", "MF-Series Modem", "BD_V1.0", n++);
  p.ati = {{-1, "Manufacturer: ZTE CORPORATION\r\nModel: MF-Series Modem"}};
  p.battery = false;
  p.phoneBooks = ModemBooks(kNumberInCharset);
  Memories(p, {"SM"}, {"SM"}, {"SM"});
  all.push_back(p);

  p = Base("generic", "", "vxCommLib", "Simulated GSM Modem", "1.0", n++);
  p.ati = {{-1, "vxCommLib Simulated GSM Modem"},
           {0, "vxCommLib Simulated GSM Modem"},
           {3, "Simulated GSM Modem"}};
  p.charsets = {"GSM", "IRA", "8859-1", "UTF-8", "UCS2"};
  p.charset = "IRA";
  p.phoneBooks = {Book("SM", 250, kPlain, true), Book("ME", 200, kPlain, true, 30),
                  Book("ON", 2, kPlain, true),   Book("DC", 10, kPlain, false),
                  Book("RC", 10, kPlain, false), Book("MC", 10, kPlain, false)};
  Memories(p, {"SM", "ME", "MT"}, {"SM", "ME"}, {"SM", "ME", "MT"});
  all.push_back(p);
  return all;
}

}  // namespace

const std::vector<Profile>& Profiles() {
  static const std::vector<Profile> all = Build();
  return all;
}

const Profile* FindProfile(std::string_view name) {
  const std::string wanted = Upper(name);
  for (const Profile& p : Profiles())
    if (Upper(p.name) == wanted) return &p;
  return nullptr;
}

std::string ProfileNames() {
  std::string out;
  for (const Profile& p : Profiles()) {
    if (!out.empty()) out += ' ';
    out += p.name;
  }
  return out;
}

}  // namespace vx::sim
