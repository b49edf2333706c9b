/*
 * Reads the gateway's INI-style configuration into a GatewayConfig and collects every fault as a
 * sentence rather than stopping at the first. ParseConfig hands each line and its number to a
 * Reader. The Reader tracks the current section and passes each key = value pair to the gateway,
 * modem or webhook handler, which checks the value and stores it. Finish then checks what only the
 * whole file can show, such as missing ports, urls and secrets. LoadConfig reads a file into
 * ParseConfig, and the free functions supply default paths and parse listen addresses, loopback
 * hosts and durations.
 */
#include "vxgateway_config.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

namespace vx::gateway {
namespace {

// Strips blanks, tabs and carriage returns from both ends; an all-blank string gives an empty one,
// and "  a b\r" gives "a b".
std::string Trim(const std::string& s) {
  const size_t b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t\r") - b + 1);
}

// Names with commas or blanks between.
std::vector<std::string> Words(std::string list) {
  // Commas become blanks so that stream extraction splits on either; "a,b  c" gives a, b and c,
  // and the empty item in "a,,b" vanishes.
  for (char& c : list)
    if (c == ',') c = ' ';
  std::istringstream in(list);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

// Kept in the store with blanks between, and given in URLs and on command lines.
bool IsGroupName(const std::string& name) {
  // The empty name fails, and only ASCII letters, digits, '-', '_' and '.' pass, so no group name
  // can contain the blank the store separates names with.
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.';
  });
}

// The XDG variable is used only when it holds an absolute path; otherwise $HOME is used, or "."
// when HOME is unset or empty, giving for example "./.config".
std::string HomeFolder(const char* xdgVariable, const char* fallback) {
  if (const char* xdg = std::getenv(xdgVariable); xdg && *xdg == '/') return xdg;
  const char* home = std::getenv("HOME");
  return std::string(home && *home ? home : ".") + "/" + fallback;
}

// A program named without a folder is looked up as the shell would.
bool IsRunnable(const std::string& command) {
  // The program is the command up to its first blank; the arguments after it are not examined.
  const std::string program = command.substr(0, command.find(' '));
  // With a slash in it, the path is tested for execute permission directly, relative to the
  // working folder when it does not begin with '/'.
  if (program.find('/') != std::string::npos) return ::access(program.c_str(), X_OK) == 0;
  const char* path = std::getenv("PATH");
  // Without PATH, /usr/bin and /bin are searched; empty PATH entries are skipped rather than taken
  // as the current folder.
  std::stringstream folders(path ? path : "/usr/bin:/bin");
  for (std::string folder; std::getline(folders, folder, ':');)
    if (!folder.empty() && ::access((folder + "/" + program).c_str(), X_OK) == 0) return true;
  return false;
}

// Holds the parse state of one file: the source name for messages, the result it fills in place,
// the current line and section, and the webhook keys given with faults. Line must be called for
// each line in order, then Finish once.
class Reader {
 public:
  Reader(std::string source, ConfigResult& result) : source_(std::move(source)), r_(result) {}

  void Line(int number, const std::string& raw) {
    line_ = number;
    const std::string text = Trim(raw);
    // A comment must start the trimmed line; a '#' after a value stays part of the value.
    if (text.empty() || text[0] == '#' || text[0] == ';') return;
    if (text.front() == '[') return OpenSection(text);
    const size_t eq = text.find('=');
    if (eq == std::string::npos)
      return Fault("\"" + text + "\" is neither a [section] nor a key = value line");
    const std::string key = Trim(text.substr(0, eq)), value = Trim(text.substr(eq + 1));
    if (section_ == Section::None)
      return Fault("the key " + key + " stands before any [gateway] or [modem NAME] section");
    // Keys under a bad, duplicate or unknown header are dropped silently, because that header has
    // already been reported.
    if (section_ == Section::Skipped) return;
    if (section_ == Section::Gateway)
      GatewayKey(key, value);
    else if (section_ == Section::Webhook)
      WebhookKey(key, value);
    else
      ModemKey(key, value);
  }

  void Finish() {
    for (const WebhookConfig& w : r_.config.webhooks) {
      // A key given with a fault was said already.
      if (w.url.empty() && !faulted_.contains(w.name + " url"))
        r_.faults.push_back(source_ + ": the webhook " + w.name + " has no url (url = URL).");
      if (w.secret.empty() && !faulted_.contains(w.name + " secret"))
        r_.faults.push_back(source_ + ": the webhook " + w.name +
                            " has no secret (secret = TEXT or secret_file = PATH).");
    }
    // Counts port = auto sections; the fault fires when the count reaches exactly two, so a third
    // such modem adds no further fault.
    int automatic = 0;
    for (const ModemConfig& m : r_.config.modems) {
      if (m.port.empty())
        r_.faults.push_back(source_ + ": the modem " + m.name + " has no port (port = PATH).");
      if (m.IsAuto() && ++automatic == 2)
        r_.faults.push_back(source_ + ": the modem " + m.name +
                            " is a second one with port = auto; one finds every modem.");
      // auto_ports is only meaningful with port = auto, so it is refused anywhere else.
      if (!m.autoPorts.empty() && !m.IsAuto())
        r_.faults.push_back(source_ + ": the modem " + m.name +
                            " has auto_ports without port = auto.");
    }
  }

 private:
  // None is the state before the first header; Skipped swallows keys until the next header that
  // opens cleanly.
  enum class Section { None, Gateway, Modem, Webhook, Skipped };

  // Every fault names the source and the current line and ends with a period.
  void Fault(const std::string& what) {
    r_.faults.push_back(source_ + " line " + std::to_string(line_) + ": " + what + ".");
  }

  void OpenSection(const std::string& text) {
    // A header without its closing bracket skips the keys that follow it, just as an unknown
    // section does.
    if (text.back() != ']') {
      section_ = Section::Skipped;
      return Fault("the section header " + text + " lacks its closing ]");
    }
    // Blanks inside the brackets are allowed, so "[ gateway ]" opens the gateway section; repeated
    // [gateway] headers simply reopen it.
    const std::string inside = Trim(text.substr(1, text.size() - 2));
    if (inside == "gateway") {
      section_ = Section::Gateway;
      return;
    }
    // The word must be followed by a blank or a tab, so "[webhookX]" is an unknown section rather
    // than a webhook.
    if (inside.rfind("webhook", 0) == 0 && inside.size() > 7 &&
        (inside[7] == ' ' || inside[7] == '\t')) {
      const std::string name = Trim(inside.substr(7));
      // Skipped is set before the duplicate test, so a repeated webhook's keys cannot land in the
      // first section of that name.
      section_ = Section::Skipped;
      for (const WebhookConfig& w : r_.config.webhooks)
        if (w.name == name) return Fault("the webhook " + name + " is configured twice");
      // WebhookKey edits back(), so the new entry must be the last one pushed.
      r_.config.webhooks.push_back({});
      r_.config.webhooks.back().name = name;
      section_ = Section::Webhook;
      return;
    }
    if (inside.rfind("modem", 0) == 0 && inside.size() > 5 &&
        (inside[5] == ' ' || inside[5] == '\t')) {
      const std::string name = Trim(inside.substr(5));
      for (const ModemConfig& m : r_.config.modems)
        if (m.name == name) {
          section_ = Section::Skipped;
          return Fault("the modem " + name + " is configured twice");
        }
      // Checked after the duplicate test; a refused modem name also skips the section's keys.
      if (name.find_first_of(" \t\"'") != std::string::npos) {
        section_ = Section::Skipped;
        return Fault("the modem name \"" + name + "\" has a blank or a quote in it");
      }
      r_.config.modems.push_back({});
      r_.config.modems.back().name = name;
      section_ = Section::Modem;
      return;
    }
    section_ = Section::Skipped;
    Fault("unknown section [" + inside +
          "]; the sections are [gateway], [modem NAME] and [webhook NAME]");
  }

  // Malformed, zero and negative durations are all reported and give nullopt, so the caller keeps
  // the earlier value; "0s" is refused.
  std::optional<int64_t> Duration(const std::string& key, const std::string& value) {
    const auto ms = ParseDuration(value);
    if (!ms || *ms <= 0)
      Fault(key + " must be a duration such as 90, 90s, 15m, 2h or 7d, not \"" + value + "\"");
    return ms && *ms > 0 ? ms : std::nullopt;
  }

  // The whole value must be consumed and lie within the inclusive bounds, so "12x" and "1001" for
  // a range of 1 to 1000 fail.
  std::optional<int> Whole(const std::string& key, const std::string& value, int min, int max) {
    char* end = nullptr;
    const long v = std::strtol(value.c_str(), &end, 10);
    if (value.empty() || *end != '\0' || v < min || v > max) {
      Fault(key + " must be a whole number from " + std::to_string(min) + " to " +
            std::to_string(max) + ", not \"" + value + "\"");
      return std::nullopt;
    }
    return static_cast<int>(v);
  }

  // Each key overwrites, so the last line wins; a refused value leaves the earlier or default
  // value in place.
  void GatewayKey(const std::string& key, const std::string& value) {
    GatewayConfig& c = r_.config;
    if (key == "database") {
      if (value.empty()) return Fault("database needs a path or a sqlite:PATH URL");
      c.database = value;
    } else if (key == "lease") {
      if (auto ms = Duration(key, value)) c.leaseMs = *ms;
    } else if (key == "host") {
      if (value.empty() || value.find_first_of(" \t\"'") != std::string::npos)
        return Fault("host must be a name without blanks or quotes, not \"" + value + "\"");
      c.host = value;
    } else if (key == "claim_batch") {
      if (auto n = Whole(key, value, 1, 1000)) c.claimBatch = *n;
    } else if (key == "incomplete_after") {
      if (auto ms = Duration(key, value)) c.incompleteAfterMs = *ms;
    } else if (key == "report_window") {
      if (auto ms = Duration(key, value)) c.reportWindowMs = *ms;
    } else if (key == "on_receive_timeout") {
      if (auto ms = Duration(key, value)) c.onReceiveTimeoutMs = *ms;
    } else if (key == "retry_after") {
      if (auto ms = Duration(key, value)) c.retry.firstBackOffMs = *ms;
    } else if (key == "max_attempts") {
      if (auto n = Whole(key, value, 1, 100)) c.retry.maxAttempts = *n;
    } else if (key == "health_every") {
      if (auto ms = Duration(key, value)) c.healthEveryMs = *ms;
    } else if (key == "reset_after") {
      if (auto n = Whole(key, value, 0, 1000)) c.resetAfter = *n;
    } else if (key == "listen") {
      // The address is parsed here only to validate it; it is stored as the text given.
      if (!ParseListen(value))
        return Fault("listen must be ADDRESS:PORT such as 127.0.0.1:8080 or [::1]:8080, not \"" +
                     value + "\"");
      c.listen = value;
    } else if (key == "token_file") {
      if (value.empty()) return Fault("token_file needs a file name");
      c.tokenFile = value;
    } else if (key == "max_header") {
      if (auto n = Whole(key, value, 1024, 1048576))
        c.http.maxHeaderBytes = static_cast<size_t>(*n);
    } else if (key == "max_body") {
      if (auto n = Whole(key, value, 0, 1073741824)) c.http.maxBodyBytes = static_cast<size_t>(*n);
    } else if (key == "max_connections") {
      if (auto n = Whole(key, value, 1, 100000)) c.http.maxConnections = *n;
    } else if (key == "request_timeout") {
      if (auto ms = Duration(key, value)) c.http.requestTimeoutMs = *ms;
    } else if (key == "idle_timeout") {
      if (auto ms = Duration(key, value)) c.http.idleTimeoutMs = *ms;
    } else if (key == "rate_limit") {
      if (auto n = Whole(key, value, 0, 1000000)) c.http.rateLimit = *n;
    } else if (key == "webhook_max_age") {
      if (auto ms = Duration(key, value)) c.webhookMaxAgeMs = *ms;
    } else if (key == "webhook_retry_after") {
      if (auto ms = Duration(key, value)) c.webhookRetryAfterMs = *ms;
    } else {
      Fault("unknown key " + key +
            " in [gateway]; the keys are database, host, lease, claim_batch, "
            "incomplete_after, report_window, retry_after, max_attempts, on_receive_timeout, "
            "health_every, reset_after, listen, token_file, max_header, max_body, "
            "max_connections, request_timeout, idle_timeout, rate_limit, webhook_max_age "
            "and webhook_retry_after");
    }
  }

  void WebhookKey(const std::string& key, const std::string& value) {
    WebhookConfig& w = r_.config.webhooks.back();
    // The key is marked as faulted up front and unmarked on success, so Finish does not report "no
    // url" again after a bad url line. secret_file shares the mark of secret.
    faulted_.insert(w.name + " " + (key == "secret_file" ? "secret" : key));
    if (key == "url") {
      const size_t scheme = value.starts_with("http://")    ? 7
                            : value.starts_with("https://") ? 8
                                                            : 0;
      if (!scheme || value.size() == scheme || value[scheme] == '/' ||
          value.find_first_of(" \t") != std::string::npos)
        return Fault("the url of the webhook " + w.name +
                     " must be an http:// or https:// URL with a host");
      w.url = value;
      faulted_.erase(w.name + " url");
    } else if (key == "secret") {
      if (value.empty()) return Fault("the secret of the webhook " + w.name + " is empty");
      w.secret = value;
      faulted_.erase(w.name + " secret");
    } else if (key == "secret_file") {
      // A path of its own is taken from the configuration file's folder.
      std::filesystem::path path(value);
      if (path.is_relative()) path = std::filesystem::path(source_).parent_path() / path;
      // The whole file is read as bytes; trailing CR and LF are stripped, so "abc\r\n" gives
      // "abc".
      std::ifstream file(path, std::ios::binary);
      std::stringstream text;
      text << file.rdbuf();
      std::string secret = text.str();
      while (!secret.empty() && (secret.back() == '\n' || secret.back() == '\r')) secret.pop_back();
      // A file that cannot be opened and a file holding only line ends are reported alike.
      if (!file || secret.empty())
        return Fault("the secret_file of the webhook " + w.name + " (" + path.string() +
                     ") cannot be read or is empty");
      w.secret = secret;
      faulted_.erase(w.name + " secret");
    } else if (key == "events") {
      // Cleared first so that a later events line replaces the earlier list instead of adding to
      // it.
      w.events.clear();
      std::string list = value;
      for (char& c : list)
        if (c == ',') c = ' ';
      std::istringstream names(list);
      for (std::string name; names >> name;) {
        static const char* const kEvents[] = {
            "message.received", "message.sent", "message.delivered", "message.failed",
            "message.in_doubt", "modem.up",     "modem.down"};
        // An unknown name faults and returns at once, leaving the names before it in w.events.
        if (std::find(std::begin(kEvents), std::end(kEvents), name) == std::end(kEvents))
          return Fault("unknown event " + name + " for the webhook " + w.name +
                       "; the events are message.received, message.sent, message.delivered, "
                       "message.failed, message.in_doubt, modem.up and modem.down");
        w.events.push_back(name);
      }
      // Reached by a value of only commas or blanks.
      if (w.events.empty()) return Fault("events of the webhook " + w.name + " names none");
    } else {
      Fault("unknown key " + key + " in [webhook " + w.name +
            "]; the keys are url, secret, secret_file and events");
    }
  }

  void ModemKey(const std::string& key, const std::string& value) {
    ModemConfig& m = r_.config.modems.back();
    if (key == "port") {
      if (value.empty()) return Fault("port needs a path, a by-id link or auto");
      m.port = value;
    } else if (key == "pin") {
      // Exactly 4 to 8 ASCII digits; blanks and signs are refused.
      if (value.size() < 4 || value.size() > 8 ||
          value.find_first_not_of("0123456789") != std::string::npos)
        return Fault("pin must be 4 to 8 digits");
      m.pin = value;
    } else if (key == "driver") {
      m.driver = value;
    } else if (key == "baud") {
      if (auto n = Whole(key, value, 1, 4000000)) m.baud = *n;
    } else if (key == "on_receive") {
      // An empty value is allowed and clears the program; otherwise the check runs against the
      // filesystem as it is when the file is read.
      if (!value.empty() && !IsRunnable(value))
        return Fault("the on_receive program of the modem " + m.name + " is not an executable (" +
                     value.substr(0, value.find(' ')) + ")");
      m.onReceive = value;
    } else if (key == "incoming") {
      if (value != "notify" && value != "direct")
        return Fault("incoming must be notify or direct, not \"" + value + "\"");
      m.direct = value == "direct";
    } else if (key == "line_gap") {
      if (auto n = Whole(key, value, 0, 1000)) m.lineGapMs = *n;
    } else if (key == "auto_ports") {
      // Must be an absolute path, beginning with '/'.
      if (value.empty() || value[0] != '/') return Fault("auto_ports needs a folder's full path");
      m.autoPorts = value;
    } else if (key == "group") {
      // Groups are replaced, not added; duplicates are dropped while first-seen order is kept, so
      // "a,b,a" gives a and b.
      m.groups.clear();
      for (const std::string& g : Words(value)) {
        if (!IsGroupName(g))
          return Fault("the group name \"" + g +
                       "\" may have only letters, digits, '-', '_' and '.' in it");
        if (std::find(m.groups.begin(), m.groups.end(), g) == m.groups.end()) m.groups.push_back(g);
      }
      if (m.groups.empty()) return Fault("group needs a name, or several with commas between");
    } else if (key == "max_per_minute") {
      if (auto n = Whole(key, value, 0, 1000000)) m.maxPerMinute = *n;
    } else if (key == "max_per_day") {
      if (auto n = Whole(key, value, 0, 100000000)) m.maxPerDay = *n;
    } else {
      Fault("unknown key " + key + " in [modem " + m.name +
            "]; the keys are port, pin, driver, baud, line_gap, on_receive, incoming, "
            "auto_ports, group, max_per_minute and max_per_day");
    }
  }

  std::string source_;
  // The result is filled in place, so it must outlive the Reader, as it does in ParseConfig.
  ConfigResult& r_;
  int line_ = 0;
  Section section_ = Section::None;
  // Entries are "NAME KEY", so two webhooks' marks cannot collide unless their names do.
  std::set<std::string> faulted_;  // "WEBHOOK KEY" given with a fault
};

}  // namespace

std::optional<ListenAddress> ParseListen(const std::string& text) {
  // Split at the last colon, so the colons of a bracketed IPv6 address stay in the host:
  // "[::1]:8080" gives "[::1]" and "8080".
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  std::string host = text.substr(0, colon);
  const std::string port = text.substr(colon + 1);
  // At most five digits, so stoi cannot overflow, and anything above 65535 is refused; port 0
  // passes.
  if (port.empty() || port.size() > 5 ||
      port.find_first_not_of("0123456789") != std::string::npos || std::stoi(port) > 65535)
    return std::nullopt;
  // Only bracketed hosts are read as IPv6, and unbracketed ones only as IPv4, so "::1:8080" fails;
  // host names are never accepted. size > 2 keeps "[]" from counting as bracketed.
  const bool bracketed = host.size() > 2 && host.front() == '[' && host.back() == ']';
  if (bracketed) host = host.substr(1, host.size() - 2);
  unsigned char bytes[16];
  if (bracketed ? ::inet_pton(AF_INET6, host.c_str(), bytes) != 1
                : ::inet_pton(AF_INET, host.c_str(), bytes) != 1)
    return std::nullopt;
  return ListenAddress{host, static_cast<uint16_t>(std::stoi(port))};
}

bool IsLoopback(const std::string& host) {
  unsigned char bytes[16];
  // Any IPv4 address whose first byte is 127 counts.
  if (::inet_pton(AF_INET, host.c_str(), bytes) == 1) return bytes[0] == 127;
  static const unsigned char kLoopback6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  // For IPv6, only the exact address ::1 counts.
  return ::inet_pton(AF_INET6, host.c_str(), bytes) == 1 &&
         std::equal(bytes, bytes + 16, kLoopback6);
}

// getline splits on '\n' alone; Trim removes the '\r' of CRLF lines. Lines are numbered from 1.
ConfigResult ParseConfig(const std::string& text, const std::string& source) {
  ConfigResult result;
  result.config.source = source;
  Reader reader(source, result);
  std::istringstream lines(text);
  int number = 0;
  for (std::string line; std::getline(lines, line);) reader.Line(++number, line);
  reader.Finish();
  return result;
}

ConfigResult LoadConfig(const std::string& path, bool mustExist) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    ConfigResult result;
    // A file that exists but cannot be opened is always a fault; a missing one is silent unless
    // mustExist, leaving the defaults and an empty source.
    if (mustExist || ::access(path.c_str(), F_OK) == 0)
      result.faults.push_back("the configuration file " + path + " cannot be read.");
    return result;
  }
  std::stringstream text;
  text << file.rdbuf();
  return ParseConfig(text.str(), path);
}

std::string DefaultConfigPath() {
  // The file sits directly in the config folder, for example "$HOME/.config/vxgsmd.conf".
  return HomeFolder("XDG_CONFIG_HOME", ".config") + "/vxgsmd.conf";
}

std::string DefaultDatabasePath() {
  return HomeFolder("XDG_STATE_HOME", ".local/state") + "/vxgsmd/vxgsmd.db";
}

// Digits followed by an optional unit, the bare number meaning seconds: "90" gives 90000 and "15m"
// gives 900000. Signs, blanks and fractions such as "1.5h" give nullopt, and "0" gives 0, which
// Reader refuses.
std::optional<int64_t> ParseDuration(const std::string& text) {
  if (text.empty() || text.size() > 12) return std::nullopt;
  int64_t value = 0;
  size_t i = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
    value = value * 10 + (text[i] - '0');
  if (i == 0) return std::nullopt;
  const std::string unit = text.substr(i);
  if (unit.empty() || unit == "s") return value * 1000;
  if (unit == "m") return value * 60000;
  if (unit == "h") return value * 3600000;
  if (unit == "d") return value * 86400000;
  return std::nullopt;
}

}  // namespace vx::gateway
