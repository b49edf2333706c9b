// The configuration file: what it sets, and one sentence per fault.
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <vxcommlib/gateway/vxgateway_config.h>

namespace vx::gateway {
namespace {

// Parses one file that sets every gateway key and two modems, then checks each parsed field.
// Durations come out in milliseconds, so lease = 2m gives 2 × 60 × 1000 = 120000.
TEST(Config, ReadsTheGatewayAndEveryModem) {
  // The second argument is the file name that fault messages start with. Here it appears only if a
  // fault slips through.
  const ConfigResult r = ParseConfig(
      "# comment\n[gateway]\ndatabase = sqlite:/var/lib/x.db\nlease = 2m\n"
      "incomplete_after = 1h\nmax_attempts = 5\nretry_after = 10s\nhealth_every = 15s\n"
      "reset_after = 0\nlisten = [::1]:9000\ntoken_file = /etc/vxgsmd/tokens\nmax_body = 2048\n"
      "max_header = 4096\nmax_connections = 10\nrequest_timeout = 5s\nidle_timeout = 2m\n"
      "rate_limit = 0\nclaim_batch = 5\nhost = gw-2\n\n"
      "[modem a]\nport = /dev/ttyUSB0\npin = 1234\nline_gap = 0\ngroup = eu, sales eu\n"
      "max_per_minute = 10\nmax_per_day = 500\n"
      "[modem b]\nport=auto\nbaud = 9600\nincoming = direct\nauto_ports = /dev/serial/by-id\n",
      "f.conf");
  // gtest builds the message after << only when the expectation fails, so front() is read only
  // when faults holds at least one entry.
  EXPECT_TRUE(r.faults.empty()) << r.faults.front();
  EXPECT_EQ(r.config.database, "sqlite:/var/lib/x.db");
  EXPECT_EQ(r.config.leaseMs, 120000);
  EXPECT_EQ(r.config.claimBatch, 5);
  EXPECT_EQ(r.config.host, "gw-2");
  // incomplete_after = 1h is 60 × 60 × 1000 = 3600000 ms.
  EXPECT_EQ(r.config.incompleteAfterMs, 3600000);
  EXPECT_EQ(r.config.retry.maxAttempts, 5);
  // retry_after = 10s is stored as the retry's first back-off, 10000 ms.
  EXPECT_EQ(r.config.retry.firstBackOffMs, 10000);
  EXPECT_EQ(r.config.healthEveryMs, 15000);
  // A zero here is taken as given, not replaced by a default.
  EXPECT_EQ(r.config.resetAfter, 0);
  EXPECT_EQ(r.config.listen, "[::1]:9000");
  EXPECT_EQ(r.config.tokenFile, "/etc/vxgsmd/tokens");
  EXPECT_EQ(r.config.http.maxBodyBytes, 2048u);
  EXPECT_EQ(r.config.http.maxHeaderBytes, 4096u);
  EXPECT_EQ(r.config.http.maxConnections, 10);
  EXPECT_EQ(r.config.http.requestTimeoutMs, 5000);
  EXPECT_EQ(r.config.http.idleTimeoutMs, 120000);
  EXPECT_EQ(r.config.http.rateLimit, 0);
  ASSERT_EQ(r.config.modems.size(), 2u);
  EXPECT_EQ(r.config.modems[0].name, "a");
  EXPECT_EQ(r.config.modems[0].pin, "1234");
  EXPECT_EQ(r.config.modems[0].lineGapMs, 0);
  // Modem a sets line_gap = 0 and keeps 0. Modem b leaves it unset and gets nullopt, so "unset"
  // and "zero" stay distinct.
  EXPECT_EQ(r.config.modems[1].lineGapMs, std::nullopt);
  // "eu, sales eu" yields eu and sales only: names split on commas and blanks, and the repeated eu
  // appears once.
  EXPECT_EQ(r.config.modems[0].groups, (std::vector<std::string>{"eu", "sales"}));
  EXPECT_TRUE(r.config.modems[1].groups.empty());
  EXPECT_EQ(r.config.modems[0].maxPerMinute, 10);
  EXPECT_EQ(r.config.modems[0].maxPerDay, 500);
  // A modem with no max_per_day line gets 0.
  EXPECT_EQ(r.config.modems[1].maxPerDay, 0);
  EXPECT_EQ(r.config.modems[1].port, "auto");
  EXPECT_EQ(r.config.modems[1].baud, 9600);
  EXPECT_EQ(r.config.modems[1].autoPorts, "/dev/serial/by-id");
  // direct is true only where incoming = direct is written.
  EXPECT_FALSE(r.config.modems[0].direct);
  EXPECT_TRUE(r.config.modems[1].direct);
}

// Pairs a config text with the expected beginning of the single fault it must produce.
struct FaultCase {
  const char* text;
  const char* fault;
};

TEST(Config, EveryFaultIsOneSentenceWithItsLine) {
  // Each case is parsed under the name "f". Faults tied to a line read "f line N:". Faults found
  // only once a section is complete read "f:", such as a modem without a port or a second port =
  // auto.
  const FaultCase cases[] = {
      {"port = x\n", "f line 1: the key port stands before any [gateway] or [modem NAME] section."},
      {"[gateway]\nlease = soon\n",
       "f line 2: lease must be a duration such as 90, 90s, 15m, "
       "2h or 7d, not \"soon\"."},
      {"[gateway]\nspeed = 3\n", "f line 2: unknown key speed in [gateway]"},
      {"[modems a]\n", "f line 1: unknown section [modems a]"},
      {"[modem a\n", "f line 1: the section header [modem a lacks its closing ]."},
      {"[modem a]\nport = /dev/x\n[modem a]\nport = /dev/y\n",
       "f line 3: the modem a is configured twice."},
      {"[modem a]\nport = /dev/x\npin = 12\n", "f line 3: pin must be 4 to 8 digits."},
      {"[modem a]\n", "f: the modem a has no port (port = PATH)."},
      {"[modem a]\nport = /dev/x\nline_gap = 1001\n",
       "f line 3: line_gap must be a whole number from 0 to 1000, not \"1001\"."},
      {"[modem a]\nport = /dev/x\non_receive = /nonexistent/hook --x\n",
       "f line 3: the on_receive program of the modem a is not an executable "
       "(/nonexistent/hook)."},
      {"[modem a]\nport = /dev/x\nincoming = cmt\n",
       "f line 3: incoming must be notify or direct, not \"cmt\"."},
      {"[modem a]\nport = auto\n[modem b]\nport = auto\n",
       "f: the modem b is a second one with port = auto; one finds every modem."},
      {"[modem a]\nport = /dev/x\nauto_ports = /dev/serial/by-id\n",
       "f: the modem a has auto_ports without port = auto."},
      {"[modem a]\nport = auto\nauto_ports = by-id\n",
       "f line 3: auto_ports needs a folder's full path."},
      {"[modem a]\nport = /dev/x\ngroup = eu/west\n",
       "f line 3: the group name \"eu/west\" may have only letters, digits, '-', '_' and '.' in "
       "it."},
      {"[modem a]\nport = /dev/x\ngroup = ,\n",
       "f line 3: group needs a name, or several with commas between."},
      {"[gateway]\nlisten = 8080\n",
       "f line 2: listen must be ADDRESS:PORT such as 127.0.0.1:8080 or [::1]:8080, not \"8080\"."},
      {"[gateway]\nlisten = ::1:8080\n", "f line 2: listen must be ADDRESS:PORT"},
      {"[gateway]\nlisten = 127.0.0.1:65536\n", "f line 2: listen must be ADDRESS:PORT"},
      {"[gateway]\nmax_header = 100\n",
       "f line 2: max_header must be a whole number from 1024 to 1048576, not \"100\"."},
      {"[gateway]\nidle_timeout = 0\n", "f line 2: idle_timeout must be a duration"},
      {"[gateway]\nclaim_batch = 0\n",
       "f line 2: claim_batch must be a whole number from 1 to 1000, not \"0\"."},
      {"[gateway]\nhost = gw 2\n",
       "f line 2: host must be a name without blanks or quotes, not \"gw 2\"."},
      {"[webhook w]\nurl = ftp://x/\nsecret = s\n",
       "f line 2: the url of the webhook w must be an http:// or https:// URL with a host."},
      {"[webhook w]\nurl = http:///path\nsecret = s\n", "f line 2: the url of the webhook w"},
      {"[webhook w]\nurl = http://x/\n",
       "f: the webhook w has no secret (secret = TEXT or secret_file = PATH)."},
      {"[webhook w]\nsecret = s\n", "f: the webhook w has no url (url = URL)."},
      {"[webhook w]\nurl = http://x/\nsecret_file = /nonexistent/secret\n",
       "f line 3: the secret_file of the webhook w (/nonexistent/secret) cannot be read"},
      {"[webhook w]\nurl = http://x/\nsecret = s\nevents = message.sent, sms.sent\n",
       "f line 4: unknown event sms.sent for the webhook w"},
      {"[webhook w]\nurl = http://x/\nsecret = s\n[webhook w]\n",
       "f line 4: the webhook w is configured twice."},
      {"[webhook w]\nurl = http://x/\nsecret = s\ntoken = t\n",
       "f line 4: unknown key token in [webhook w]"},
      {"[gateway]\njust words\n",
       "f line 2: \"just words\" is neither a [section] nor a key = "
       "value line."},
  };
  // Each text must yield exactly one fault, so the parser must neither stop early nor report a
  // follow-on fault.
  for (const FaultCase& c : cases) {
    const ConfigResult r = ParseConfig(c.text, "f");
    ASSERT_EQ(r.faults.size(), 1u) << c.text;
    // rfind with position 0 returns 0 only when the fault starts with the expected text. Several
    // cases therefore give only a prefix, such as "unknown key speed in [gateway]".
    EXPECT_EQ(r.faults[0].rfind(c.fault, 0), 0u) << r.faults[0];
  }
  // All of them at once, not only the first.
  EXPECT_EQ(ParseConfig("[gateway]\nlease = x\nfoo = 1\n[bar]\n", "f").faults.size(), 3u);
}

TEST(Config, ReadsWebhooksWithTheirSecretsAndEvents) {
  // The process id keeps runs of this test at the same time from sharing one secret file.
  const std::string secretFile = testing::TempDir() + "vxgw_secret_" + std::to_string(::getpid());
  std::ofstream(secretFile) << "from-a-file\n";
  const ConfigResult r = ParseConfig(
      "[gateway]\nwebhook_max_age = 2h\nwebhook_retry_after = 3s\n"
      "[webhook a]\nurl = https://example.org/in\nsecret = s3cret\n"
      "events = message.received, modem.down\n"
      "[webhook b]\nurl = http://127.0.0.1:8080/\nsecret_file = " +
          secretFile + "\n",
      "f.conf");
  // The file is removed right after parsing, so the secret must already be read inside
  // ParseConfig. The check below shows its trailing newline is dropped: "from-a-file\n" becomes
  // "from-a-file".
  std::remove(secretFile.c_str());
  EXPECT_TRUE(r.faults.empty()) << r.faults.front();
  // webhook_max_age = 2h is 7200000 ms, and webhook_retry_after = 3s is 3000 ms.
  EXPECT_EQ(r.config.webhookMaxAgeMs, 7200000);
  EXPECT_EQ(r.config.webhookRetryAfterMs, 3000);
  ASSERT_EQ(r.config.webhooks.size(), 2u);
  EXPECT_EQ(r.config.webhooks[0].url, "https://example.org/in");
  EXPECT_EQ(r.config.webhooks[0].secret, "s3cret");
  EXPECT_EQ(r.config.webhooks[0].events,
            (std::vector<std::string>{"message.received", "modem.down"}));
  EXPECT_EQ(r.config.webhooks[1].secret, "from-a-file");
  // A webhook with no events line keeps an empty list.
  EXPECT_TRUE(r.config.webhooks[1].events.empty());
  // Empty text is a valid config: no faults and all defaults. The webhook age default is 86400000
  // ms, which is 24 hours.
  const ConfigResult defaults = ParseConfig("", "f");
  EXPECT_EQ(defaults.config.webhookMaxAgeMs, 86400000);
  EXPECT_TRUE(defaults.config.webhooks.empty());
}

// LoadConfig's second argument says whether the path was named. A missing file that was not named
// yields no fault; a missing named file yields exactly one.
TEST(Config, MissingFileIsAFaultOnlyWhenNamed) {
  EXPECT_TRUE(LoadConfig("/nonexistent/vxgsmd.conf", false).faults.empty());
  ASSERT_EQ(LoadConfig("/nonexistent/vxgsmd.conf", true).faults.size(), 1u);
}

}  // namespace
}  // namespace vx::gateway
