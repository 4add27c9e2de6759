#include "host/credentials.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "rtl/exception.h"
#include "test_support/temp_folder.h"

namespace norvane {
namespace {

namespace fs = std::filesystem;

class CredentialsTest : public ::testing::Test {
 protected:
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
  EXPECT_NE(text.find("User=garcom\r\n"), std::string::npos);
  EXPECT_NE(text.find("PasswordHash=$argon2id$"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / kServerSettingsFile).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The same password hashed again gets another salt.
  WriteCredentials(dir_.string(), "garcom", "Senha#123");
  EXPECT_NE(File(), text);
}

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
  std::ofstream(dir_ / kServerSettingsFile) << "User=a\r\nColour=blue\r\n";
  EXPECT_THROW(ReadServerSettings(dir_.string()), Exception);
  for (const char* bad :
       {"StopTimeoutSeconds=-1", "StopTimeoutSeconds=3601",
        "StopTimeoutSeconds=", "MaxLoginMessageBytes=1023", "MaxLoginMessageBytes=64k",
        "LoginTimeoutSeconds=0", "MessageTimeoutSeconds=0", "MessageTimeoutSeconds=3601",
        "IdleTimeoutSeconds=-5", "MaxConnections=many"}) {
    std::ofstream(dir_ / kServerSettingsFile) << bad << "\r\n";
    EXPECT_THROW(ReadServerSettings(dir_.string()), Exception) << bad;
  }
  const ServerSettings defaults = ReadServerSettings(dir_.string() + "/none");
  EXPECT_EQ(defaults.stop_timeout_seconds, 15);
  EXPECT_EQ(defaults.max_login_message_bytes, 65536u);
  EXPECT_EQ(defaults.max_connections, 0);
  EXPECT_EQ(defaults.login_timeout_seconds, 30);
  EXPECT_EQ(defaults.message_timeout_seconds, 60);
  EXPECT_EQ(defaults.idle_timeout_seconds, 0);
  std::ofstream(dir_ / kServerSettingsFile)
      << "MaxMessageBytes=2048\r\nStopTimeoutSeconds=0\r\nMaxLoginMessageBytes=4096\r\n"
         "MaxConnections=200\r\nLoginTimeoutSeconds=10\r\nMessageTimeoutSeconds=20\r\n"
         "IdleTimeoutSeconds=600\r\n";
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
  EXPECT_EQ(s.user, "u");
}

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

}  // namespace
}  // namespace norvane
