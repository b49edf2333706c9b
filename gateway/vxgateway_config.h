// The gateway's configuration: one INI file with a [gateway] section, one
// [modem NAME] section per modem and one [webhook NAME] section per webhook. Options on the command
// line override it, so a daemon can also run without one. Reading never stops at the first fault:
// every fault found is one sentence, so that --check-config lists them all.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <vxcommlib/gateway/vxgateway_store.h>

namespace vx::gateway {

struct ModemConfig {
  std::string name;
  std::string port;  // a path, a /dev/serial/by-id link, or "auto"
  std::string pin;
  std::string driver;     // a driver caption; empty: detected
  int baud = 0;           // 0: the port's default
  std::string onReceive;  // a program run for every received message
  // New messages routed to the line (+CMT), kept before they are
  // acknowledged, rather than stored on the device and announced (+CMTI).
  bool direct = false;
  // Milliseconds between a final result and the next line; unset: the driver's own.
  std::optional<int> lineGapMs;
  // With port = auto: the folder whose entries are the ports tried; empty:
  // the machine's serial ports.
  std::string autoPorts;
  // The groups a message may name to be sent by this modem or another in them.
  std::vector<std::string> groups;
  // The most parts its SIM sends in any minute and in any day; 0: no limit.
  int maxPerMinute = 0;
  int maxPerDay = 0;

  bool IsAuto() const { return port == "auto"; }
  // The name of the modem with this IMEI that a port = auto section found.
  std::string FoundModemName(const std::string& imei) const { return name + "-" + imei; }
  // Whether `modem` names one this section found (or may find).
  bool Found(const std::string& modem) const {
    return IsAuto() && modem.size() > name.size() + 1 && modem.starts_with(FoundModemName(""));
  }
};

// What one client of the HTTP side may take of the daemon.
struct HttpLimits {
  size_t maxHeaderBytes = 16384;
  size_t maxBodyBytes = 1048576;
  int maxConnections = 256;
  // A request must have come whole, and an answer been read, within this.
  int64_t requestTimeoutMs = 30000;
  // A connection with nothing under way is closed after this.
  int64_t idleTimeoutMs = 60000;
  // Requests a second for each token (each client address when there is no
  // token), with as many at once; 0: no limit.
  int rateLimit = 50;
};

// Where the gateway posts its events (docs/gateway.md names them).
struct WebhookConfig {
  std::string name;
  std::string url;                  // http:// or https://
  std::string secret;               // signs every request; read from secret_file when that is given
  std::vector<std::string> events;  // empty: every event
};

struct GatewayConfig {
  std::string source;    // the file read, empty when none was
  std::string database;  // a store URL; empty: DefaultDatabasePath()
  int64_t leaseMs = 120000;
  // How many messages a modem claims at once: it keeps them and sends them in
  // order, and gives back those it has not begun when it stops or falls sick.
  int claimBatch = 1;
  // This host among those sharing a database; empty: the machine's name.
  std::string host;
  int64_t incompleteAfterMs = 3600000;
  int64_t reportWindowMs = 3 * 86400000LL;
  // How long an on_receive program may run before it is killed.
  int64_t onReceiveTimeoutMs = 30000;
  // How often each modem's signal, registration and operator are asked.
  int64_t healthEveryMs = 60000;
  // Errors in a row after which a modem is reset, one step further each
  // time; 0: never.
  int resetAfter = 3;
  RetryPolicy retry;
  // How long a webhook delivery is tried before it is given up, and the wait
  // before its first retry (doubled for each further one, up to ten minutes).
  int64_t webhookMaxAgeMs = 86400000;
  int64_t webhookRetryAfterMs = 1000;
  std::vector<WebhookConfig> webhooks;
  // Every line exchanged with the modems is written there (run --log); empty: nowhere.
  std::string libraryLog;
  // ADDR:PORT or [ADDR]:PORT of the HTTP side; port 0: no HTTP side.
  std::string listen = "127.0.0.1:8080";
  // The bearer tokens a client must show; empty: none, and the HTTP side
  // answers on a loopback address only.
  std::string tokenFile;
  HttpLimits http;
  std::vector<ModemConfig> modems;
};

struct ConfigResult {
  GatewayConfig config;
  std::vector<std::string> faults;  // one sentence each, naming file and line
};

// Parses the text of a configuration file; `source` names it in the faults.
ConfigResult ParseConfig(const std::string& text, const std::string& source);
// Reads the file; one that does not exist is a fault only when `mustExist`.
ConfigResult LoadConfig(const std::string& path, bool mustExist);

// $XDG_CONFIG_HOME/vxgsmd.conf, or ~/.config/vxgsmd.conf.
std::string DefaultConfigPath();
// $XDG_STATE_HOME/vxgsmd/vxgsmd.db, or ~/.local/state/vxgsmd/vxgsmd.db.
std::string DefaultDatabasePath();

struct ListenAddress {
  std::string host;  // an IPv4 or IPv6 address, without brackets
  uint16_t port = 0;
};
// "127.0.0.1:8080" or "[::1]:8080"; nullopt for anything else.
std::optional<ListenAddress> ParseListen(const std::string& text);
// 127.0.0.0/8 or ::1.
bool IsLoopback(const std::string& host);

// "90", "90s", "15m", "2h", "7d" in milliseconds; nullopt for anything else.
std::optional<int64_t> ParseDuration(const std::string& text);

}  // namespace vx::gateway
