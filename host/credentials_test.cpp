/*
 * Tests of the server settings file and of the two login guards built on it. Each CredentialsTest
 * case gets a fresh temporary folder: WriteCredentials writes Servidor.txt there,
 * ReadServerSettings reads it back, and a CredentialCheck is built from what was read, so one test
 * can check the file's text, its parsed values and the answers of the check. The hash counter is
 * shared by the whole process, so hash costs are measured as differences around each call.
 * LoginThrottle is tested on its own, with no file.
 */
#include "host/credentials.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <latch>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/files.h"
#include "rtl/exception.h"
#include "test_support/temp_folder.h"

namespace norvane {
namespace {

namespace fs = std::filesystem;

// dir_ is initialised from folder_, which works only because folder_ is declared first and so is
// built first.
class CredentialsTest : public ::testing::Test {
 protected:
  // Read in binary mode so that the CRLF line ends reach the test as written.
  std::string File() const {
    std::ifstream in(dir_ / kServerSettingsFile, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  test_support::TempFolder folder_{"norvane-cred"};
  fs::path dir_ = folder_.path();
};

TEST_F(CredentialsTest, PasswordIsStoredOnlyAsASaltedSlowHash) {
  WriteCredentials(dir_.string(), "garcom", "Senha#123");
  const std::string text = File();
  EXPECT_EQ(text.find("Senha#123"), std::string::npos);
  // The file is written with CRLF line ends, so the search includes them.
  EXPECT_NE(text.find("User=garcom\r\n"), std::string::npos);
  EXPECT_NE(text.find("PasswordHash=$argon2id$"), std::string::npos);
  EXPECT_TRUE(platform::OwnerOnly((dir_ / kServerSettingsFile).string()));
  // The same password hashed again gets another salt.
  WriteCredentials(dir_.string(), "garcom", "Senha#123");
  // The user and password are the same both times, so the text can differ only because the new
  // hash carries a fresh random salt.
  EXPECT_NE(File(), text);
}

// The refused cases show that the check neither trims spaces nor folds case. The last case repeats
// the first, so that it is answered from the remembered digest rather than by a new hash.
TEST_F(CredentialsTest, OnlyTheExactPairIsAccepted) {
  WriteCredentials(dir_.string(), "garcom", "Senha#123");
  CredentialCheck check(ReadServerSettings(dir_.string()));
  ASSERT_TRUE(check.Configured());
  struct Case {
    const char* user;
    const char* password;
    bool ok;
  } cases[] = {
      {"garcom", "Senha#123", true},   {"garcom", "senha#123", false},
      {"Garcom", "Senha#123", false},  {"garcom", "", false},
      {"", "Senha#123", false},        {"garcom ", "Senha#123", false},
      {"garcom", "Senha#123 ", false}, {"garcom", "Senha#123", true},  // again, from the cache
  };
  for (const auto& c : cases) {
    EXPECT_EQ(check.Verify(c.user, c.password), c.ok) << c.user << " / " << c.password;
  }
}

// A fresh folder has no Servidor.txt, so HasCredentials is false and even an empty name with an
// empty password is refused.
TEST_F(CredentialsTest, WithoutCredentialsEveryoneIsRefused) {
  CredentialCheck check(ReadServerSettings(dir_.string()));
  EXPECT_FALSE(check.Configured());
  EXPECT_FALSE(check.Verify("", ""));
  EXPECT_FALSE(check.Verify("admin", "admin"));
}

TEST_F(CredentialsTest, SettingsFileErrorsNameTheLine) {
  std::ofstream(dir_ / kServerSettingsFile) << "User=a\r\nMaxMessageBytes=12x\r\n";
  try {
    ReadServerSettings(dir_.string());
    FAIL();
  } catch (const Exception& e) {
    EXPECT_NE(std::string(e.what()).find("line 2: MaxMessageBytes"), std::string::npos) << e.what();
  }
  // An unknown key is an error, not something the parser skips.
  std::ofstream(dir_ / kServerSettingsFile) << "User=a\r\nColour=blue\r\n";
  EXPECT_THROW(ReadServerSettings(dir_.string()), Exception);
  // Each bad line is written alone into the file. Together with the accepted edge values further
  // down, they pin the ranges: StopTimeoutSeconds 0 to 3600, LogFileMaxBytes from 4096 and
  // LogFileKeep 0 to 1000. Empty values and unit suffixes such as "64k" or "1M" are refused.
  for (const char* bad : {"StopTimeoutSeconds=-1",
                          "StopTimeoutSeconds=3601",
                          "StopTimeoutSeconds=",
                          "MaxLoginMessageBytes=1023",
                          "MaxLoginMessageBytes=64k",
                          "LoginTimeoutSeconds=0",
                          "MessageTimeoutSeconds=0",
                          "MessageTimeoutSeconds=3601",
                          "IdleTimeoutSeconds=-5",
                          "MaxConnections=many",
                          "LoginFailuresBeforeDelay=0",
                          "LoginFailuresBeforeDelay=x",
                          "LoginDelayMaxSeconds=-1",
                          "LoginDelayMaxSeconds=3601",
                          "HttpMaxSessions=0",
                          "HttpMaxSessions=100001",
                          "HttpMaxSessions=",
                          "HttpMaxSessionsPerUser=0",
                          "HttpMaxSessionsPerUser=x",
                          "HttpMaxSessionsPerUser=100001",
                          "HttpUnusedSessionTimeoutSeconds=0",
                          "HttpUnusedSessionTimeoutSeconds=604801",
                          "HttpUnusedSessionTimeoutSeconds=1m",
                          "LogFileMaxBytes=4095",
                          "LogFileMaxBytes=1M",
                          "LogFileKeep=-1",
                          "LogFileKeep=1001"}) {
    std::ofstream(dir_ / kServerSettingsFile) << bad << "\r\n";
    EXPECT_THROW(ReadServerSettings(dir_.string()), Exception) << bad;
  }
  // The folder does not exist, so no file is found and every field keeps its default.
  const ServerSettings defaults = ReadServerSettings(dir_.string() + "/none");
  EXPECT_EQ(defaults.stop_timeout_seconds, 15);
  EXPECT_EQ(defaults.max_login_message_bytes, 65536u);
  EXPECT_EQ(defaults.max_connections, 0);
  EXPECT_EQ(defaults.login_timeout_seconds, 30);
  EXPECT_EQ(defaults.message_timeout_seconds, 60);
  EXPECT_EQ(defaults.idle_timeout_seconds, 0);
  EXPECT_EQ(defaults.login_failures_before_delay, 5);
  EXPECT_EQ(defaults.login_delay_max_seconds, 30);
  EXPECT_EQ(defaults.http_max_sessions, 128);
  EXPECT_EQ(defaults.http_max_sessions_per_user, 64);
  EXPECT_EQ(defaults.http_unused_session_timeout_seconds, 60);
  EXPECT_EQ(defaults.log_file, "");
  EXPECT_EQ(defaults.log_file_max_bytes, 10u * 1024 * 1024);
  EXPECT_EQ(defaults.log_file_keep, 5);
  // Several values sit exactly at the edge of their accepted range (StopTimeoutSeconds=0,
  // HttpMaxSessions=100000, LogFileMaxBytes=4096, LogFileKeep=0). The log path, with its space,
  // must come back exactly as written.
  std::ofstream(dir_ / kServerSettingsFile)
      << "MaxMessageBytes=2048\r\nStopTimeoutSeconds=0\r\nMaxLoginMessageBytes=4096\r\n"
         "MaxConnections=200\r\nLoginTimeoutSeconds=10\r\nMessageTimeoutSeconds=20\r\n"
         "IdleTimeoutSeconds=600\r\nLoginFailuresBeforeDelay=3\r\nLoginDelayMaxSeconds=0\r\n"
         "HttpMaxSessions=100000\r\nHttpMaxSessionsPerUser=1\r\n"
         "HttpUnusedSessionTimeoutSeconds=604800\r\n"
         "LogFile=/var/lib/norvane/log/norvane server.log\r\nLogFileMaxBytes=4096\r\n"
         "LogFileKeep=0\r\n";
  EXPECT_EQ(ReadServerSettings(dir_.string()).max_message_bytes, 2048u);
  EXPECT_EQ(ReadServerSettings(dir_.string()).stop_timeout_seconds, 0);
  // Credentials written later keep the other settings.
  WriteCredentials(dir_.string(), "u", "p");
  const ServerSettings s = ReadServerSettings(dir_.string());
  EXPECT_EQ(s.max_message_bytes, 2048u);
  EXPECT_EQ(s.stop_timeout_seconds, 0);
  EXPECT_EQ(s.max_login_message_bytes, 4096u);
  EXPECT_EQ(s.max_connections, 200);
  EXPECT_EQ(s.login_timeout_seconds, 10);
  EXPECT_EQ(s.message_timeout_seconds, 20);
  EXPECT_EQ(s.idle_timeout_seconds, 600);
  EXPECT_EQ(s.login_failures_before_delay, 3);
  EXPECT_EQ(s.login_delay_max_seconds, 0);
  EXPECT_EQ(s.http_max_sessions, 100000);
  EXPECT_EQ(s.http_max_sessions_per_user, 1);
  EXPECT_EQ(s.http_unused_session_timeout_seconds, 604800);
  EXPECT_EQ(s.log_file, "/var/lib/norvane/log/norvane server.log");
  EXPECT_EQ(s.log_file_max_bytes, 4096u);
  EXPECT_EQ(s.log_file_keep, 0);
  EXPECT_EQ(s.user, "u");
}

// The window accepts 0 to 86400 and allows spaces around the '='. A value out of range, empty or
// with a unit is refused, with a message naming the file, the line and the range.
TEST_F(CredentialsTest, ResendWindowSeconds) {
  struct Case {
    const char* line;
    int window;  // -1: refused
  } cases[] = {
      {"", 600},
      {"ResendWindowSeconds=0", 0},
      {"ResendWindowSeconds=90", 90},
      {"ResendWindowSeconds = 86400", 86400},
      {"ResendWindowSeconds=86401", -1},
      {"ResendWindowSeconds=-5", -1},
      {"ResendWindowSeconds=", -1},
      {"ResendWindowSeconds=10m", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    std::ofstream(dir_ / kServerSettingsFile, std::ios::trunc) << "User=a\r\n" << c.line << "\r\n";
    if (c.window >= 0) {
      EXPECT_EQ(ReadServerSettings(dir_.string()).resend_window_seconds, c.window);
      continue;
    }
    try {
      ReadServerSettings(dir_.string());
      ADD_FAILURE() << "accepted";
    } catch (const Exception& e) {
      const std::string message = e.what();
      EXPECT_NE(message.find((dir_ / kServerSettingsFile).string() +
                             ", line 2: ResendWindowSeconds "
                             "must be a whole number from 0 to 86400"),
                std::string::npos)
          << message;
    }
  }
  // Credentials written later keep the window.
  std::ofstream(dir_ / kServerSettingsFile, std::ios::trunc) << "ResendWindowSeconds=30\r\n";
  WriteCredentials(dir_.string(), "u", "p");
  EXPECT_EQ(ReadServerSettings(dir_.string()).resend_window_seconds, 30);
}

// Every refusal costs one slow hash, whatever the name: also a wrong name with the password
// accepted a moment ago, which the cache must not answer.
TEST_F(CredentialsTest, AWrongNameCostsTheHashAWrongPasswordCosts) {
  WriteCredentials(dir_.string(), "garcom", "Senha#123");
  CredentialCheck check(ReadServerSettings(dir_.string()));
  // This first success pays one hash and remembers the password's digest, so each accepted case
  // below costs 0.
  ASSERT_TRUE(check.Verify("garcom", "Senha#123"));  // now remembered
  struct Case {
    const char* user;
    const char* password;
    bool ok;
    uint64_t hashes;
  } cases[] = {
      {"garcom", "Senha#123", true, 0}, {"garcom", "wrong", false, 1},
      {"nobody", "wrong", false, 1},    {"nobody", "Senha#123", false, 1},
      {"", "Senha#123", false, 1},      {"garcom", "Senha#123", true, 0},
  };
  for (const auto& c : cases) {
    // HashComputations counts for the whole process, so only the difference belongs to this call.
    const uint64_t before = CredentialCheck::HashComputations();
    EXPECT_EQ(check.Verify(c.user, c.password), c.ok) << c.user << " / " << c.password;
    EXPECT_EQ(CredentialCheck::HashComputations() - before, c.hashes)
        << c.user << " / " << c.password;
  }
}

// Phones logging in together right after a start: one hash serves them all.
TEST_F(CredentialsTest, ChecksOfOnePasswordAtOnceComputeOneHash) {
  WriteCredentials(dir_.string(), "garcom", "Senha#123");
  CredentialCheck check(ReadServerSettings(dir_.string()));
  const uint64_t before = CredentialCheck::HashComputations();
  // The latch lets all twelve threads through together, so their Verify calls overlap. One
  // computation in total means that the overlapping checks waited for a single hash, and any later
  // ones were answered from the remembered digest.
  std::latch start(12);
  std::atomic<int> accepted{0};
  std::vector<std::thread> phones;
  for (int i = 0; i < 12; ++i) {
    phones.emplace_back([&] {
      start.arrive_and_wait();
      if (check.Verify("garcom", "Senha#123")) ++accepted;
    });
  }
  for (auto& t : phones) t.join();
  EXPECT_EQ(accepted, 12);
  EXPECT_EQ(CredentialCheck::HashComputations() - before, 1u);
}

// New hashes carry the lighter cost; a hash stored with the heavier one still verifies.
TEST_F(CredentialsTest, HashesOfEitherCostVerify) {
  WriteCredentials(dir_.string(), "garcom", "Senha#123");
  // m is in KiB: 19 MiB × 1024 = 19456, and t=2 is the opslimit of kPasswordHashCost.
  EXPECT_NE(File().find("$argon2id$v=19$m=19456,t=2,p=1$"), std::string::npos) << File();
  WriteCredentials(dir_.string(), "garcom", "Senha#123", kInteractivePasswordHashCost);
  // The interactive cost gives 64 MiB = 65536 KiB. Verify reads the parameters from the stored
  // string, so this hash still verifies.
  EXPECT_NE(File().find("$argon2id$v=19$m=65536,t=2,p=1$"), std::string::npos) << File();
  CredentialCheck check(ReadServerSettings(dir_.string()));
  EXPECT_TRUE(check.Verify("garcom", "Senha#123"));
  EXPECT_FALSE(check.Verify("garcom", "Senha#124"));
}

// Files that hold secrets end up readable by their owner only, also when they existed
// readable by everyone.
TEST_F(CredentialsTest, SecretFilesAreWrittenOwnerOnly) {
  const fs::path servidor = dir_ / kServerSettingsFile;
  const fs::path other = dir_ / "Configurar.txt";
  std::ofstream(servidor) << "User=old\r\n";
  // The old text is longer than the new one, so the exact "new" read back below proves that the
  // file is truncated, not overwritten in place.
  std::ofstream(other) << "old text, longer than the new\r\n";
  ASSERT_TRUE(platform::OpenToEveryone(servidor.string()));
  ASSERT_TRUE(platform::OpenToEveryone(other.string()));
  // Both files are listed while they are open to everyone; the expected vector gives
  // Configurar.txt first.
  EXPECT_EQ(SecretFilesReadableByOthers(dir_.string()),
            (std::vector<std::string>{other.string(), servidor.string()}));
  WriteCredentials(dir_.string(), "garcom", "Senha#123");
  WriteOwnerOnlyFile(other.string(), "new");
  for (const fs::path& p : {servidor, other}) {
    EXPECT_TRUE(platform::OwnerOnly(p.string())) << p;
  }
  std::ifstream in(other, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  EXPECT_EQ(content.str(), "new");
  EXPECT_TRUE(SecretFilesReadableByOthers(dir_.string()).empty());
}

// A worked trace with 3 failures before delay and a bound of 8 s: failures 1 and 2 give 0; the
// third gives 1 s; then 2, 4 and 8; the seventh stays at 8. Admit refuses exactly when the delay
// is not zero.
TEST(LoginThrottleTest, FailuresFromOneAddressDoubleItsDelayUpToTheBound) {
  LoginThrottle throttle(3, std::chrono::seconds(8));
  const long long expected[] = {0, 0, 1, 2, 4, 8, 8};
  for (size_t i = 0; i < std::size(expected); ++i) {
    EXPECT_EQ(throttle.Failed("10.0.0.1").count(), expected[i]) << "failure " << i + 1;
    EXPECT_EQ(throttle.Admit("10.0.0.1"), expected[i] == 0) << "after failure " << i + 1;
  }
  EXPECT_TRUE(throttle.Admit("10.0.0.2"));  // another address is not held back
  throttle.Succeeded("10.0.0.1");
  EXPECT_TRUE(throttle.Admit("10.0.0.1"));
  // The success cleared the address, so this failure is its first again and gives 0.
  EXPECT_EQ(throttle.Failed("10.0.0.1").count(), 0);  // the count starts again
  // No bound, no back-off.
  LoginThrottle off(1, std::chrono::seconds(0));
  EXPECT_EQ(off.Failed("10.0.0.1").count(), 0);
  EXPECT_TRUE(off.Admit("10.0.0.1"));
}

// The throttle holds three addresses and backs off from the second failure. After .1 fails again,
// the order from oldest failure is .2, .3, .1. Adding .4 evicts .2, leaving .3, .1, .4. The
// failure of .3 moves it to the end, giving .1, .4, .3. The forgotten .2 then evicts .1, so the
// count stays at 3.
TEST(LoginThrottleTest, TheAddressWithTheOldestFailureMakesRoom) {
  LoginThrottle throttle(2, std::chrono::seconds(30), 3);
  for (const char* a : {"10.0.0.1", "10.0.0.2", "10.0.0.3"}) throttle.Failed(a);
  EXPECT_EQ(throttle.Failed("10.0.0.1").count(), 1);  // its second: now the newest
  throttle.Failed("10.0.0.4");
  EXPECT_EQ(throttle.Addresses(), 3u);
  EXPECT_EQ(throttle.Failed("10.0.0.3").count(), 1);  // remembered: its second failure
  EXPECT_EQ(throttle.Failed("10.0.0.2").count(), 0);  // forgotten: its first again
  EXPECT_EQ(throttle.Addresses(), 3u);
}

}  // namespace
}  // namespace norvane
