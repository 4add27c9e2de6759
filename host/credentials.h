// The host credentials: the one user name and password the host accepts, a setting of
// the server kept in Servidor.txt in the program's folder. The password is stored only as
// a salted Argon2id hash ("PasswordHash=$argon2id$..."), never in the clear.
//
//   User=<name>
//   PasswordHash=<libsodium crypto_pwhash_str string>
//   MaxMessageBytes=<optional: largest request the host reads>
//   MaxLoginMessageBytes=<optional: largest message read before a client has logged in; 65536>
//   HttpPort=<optional: port of the REST service; absent or 0, no REST service>
//   HttpSessionTimeoutSeconds=<optional: quiet time after which a REST session ends; 1200>
//   HttpMaxSessions=<optional: REST sessions alive at once; 128>
//   HttpMaxSessionsPerUser=<optional: REST sessions of one user alive at once; 64>
//   HttpUnusedSessionTimeoutSeconds=<optional: life of a REST session never named again; 60>
//   StopTimeoutSeconds=<optional: how long a stop waits for the calls running; 15>
//   ResendWindowSeconds=<optional: how long an answer is given again to a request sent
//                        again before its answer reached the phone; 600; 0 turns that off>
//   MaxConnections=<optional: connections served at once; absent or 0, from the
//                   descriptor limit>
//   LoginTimeoutSeconds=<optional: from accept to a completed login; 30>
//   MessageTimeoutSeconds=<optional: from a message's first byte to its last; 60>
//   IdleTimeoutSeconds=<optional: quiet time after which a logged-in client is closed;
//                       absent or 0, never>
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace norvane {

constexpr const char* kServerSettingsFile = "Servidor.txt";
constexpr uint64_t kDefaultMaxMessageBytes = 64ull * 1024 * 1024;
constexpr uint64_t kDefaultMaxLoginMessageBytes = 64 * 1024;
constexpr int kDefaultHttpSessionTimeoutSeconds = 1200;
constexpr int kDefaultHttpMaxSessions = 128;
constexpr int kDefaultHttpMaxSessionsPerUser = 64;
constexpr int kDefaultHttpUnusedSessionTimeoutSeconds = 60;
constexpr int kDefaultStopTimeoutSeconds = 15;
constexpr int kDefaultResendWindowSeconds = 600;
constexpr int kDefaultLoginTimeoutSeconds = 30;
constexpr int kDefaultMessageTimeoutSeconds = 60;

struct ServerSettings {
  std::string user;
  std::string password_hash;                             // empty: no credentials configured
  uint64_t max_message_bytes = kDefaultMaxMessageBytes;  // also the REST bodies' limit
  // Until a connection has logged in, its messages are at most this long (never more than
  // max_message_bytes): a connect message is a few hundred bytes.
  uint64_t max_login_message_bytes = kDefaultMaxLoginMessageBytes;
  int http_port = 0;  // 0: the REST service is off
  int http_session_timeout_seconds = kDefaultHttpSessionTimeoutSeconds;
  int http_max_sessions = kDefaultHttpMaxSessions;
  int http_max_sessions_per_user = kDefaultHttpMaxSessionsPerUser;
  // A session made by a request without a session header and never named again.
  int http_unused_session_timeout_seconds = kDefaultHttpUnusedSessionTimeoutSeconds;
  int stop_timeout_seconds = kDefaultStopTimeoutSeconds;    // 0: interrupt at once
  int resend_window_seconds = kDefaultResendWindowSeconds;  // 0: the resend guard is off
  int max_connections = 0;  // 0: derived from the descriptor limit at start
  int login_timeout_seconds = kDefaultLoginTimeoutSeconds;
  int message_timeout_seconds = kDefaultMessageTimeoutSeconds;
  int idle_timeout_seconds = 0;  // 0: a quiet logged-in client stays
  bool HasCredentials() const { return !user.empty() && !password_hash.empty(); }
};

// Reads <folder>/Servidor.txt. A missing file gives the defaults (no credentials). Raises
// norvane::Exception naming the file and line for a malformed line or value.
ServerSettings ReadServerSettings(const std::string& program_folder);

// Hashes the password and writes the user and hash into <folder>/Servidor.txt (readable
// by the owner only), keeping the file's other settings (those with other than their
// default values).
void WriteCredentials(const std::string& program_folder, const std::string& user,
                      const std::string& password);

// Checks a client's user name and password against the settings. The comparison takes the
// same time whatever the user name, and the slow hash is computed at most a few at a time
// (a pair once verified is remembered as a keyed digest, so reconnecting clients do not
// pay the hash again). Safe to call from many threads.
class CredentialCheck {
 public:
  explicit CredentialCheck(ServerSettings settings);
  bool Verify(const std::string& user, const std::string& password);
  bool Configured() const { return settings_.HasCredentials(); }

 private:
  ServerSettings settings_;
  std::mutex mutex_;
  std::optional<std::string> verified_digest_;  // keyed digest of the accepted password
  unsigned char key_[32];
};

}  // namespace norvane
