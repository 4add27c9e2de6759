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
//   LoginFailuresBeforeDelay=<optional: failed logins from one address before back-off; 5>
//   LoginDelayMaxSeconds=<optional: longest back-off of an address; 30, 0 for none>
//   LogFile=<optional: file the headless server writes its request lines and errors to,
//            relative to the program's folder; absent or empty, none>
//   LogFileMaxBytes=<optional: size at which the log file is rotated; 10 MiB>
//   LogFileKeep=<optional: rotated log files kept (LogFile.1 ...); 5>
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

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
constexpr int kDefaultLoginFailuresBeforeDelay = 5;
constexpr int kDefaultLoginDelayMaxSeconds = 30;
constexpr uint64_t kDefaultLogFileMaxBytes = 10ull * 1024 * 1024;
constexpr int kDefaultLogFileKeep = 5;

// The work factor of the password hash. Argon2id with 2 passes over 19 MiB takes some
// tens of milliseconds on a small PC, so that a burst of phones logging in right after a
// start is served in a second or two; a stored hash carries its own parameters and
// verifies whatever they are.
struct PasswordHashCost {
  unsigned long long opslimit;
  size_t memlimit;
};
constexpr PasswordHashCost kPasswordHashCost{2, 19u * 1024 * 1024};
// libsodium's "interactive" cost (2 passes over 64 MiB), for comparison in the benchmark.
constexpr PasswordHashCost kInteractivePasswordHashCost{2, 64u * 1024 * 1024};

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
  int login_failures_before_delay = kDefaultLoginFailuresBeforeDelay;
  int login_delay_max_seconds = kDefaultLoginDelayMaxSeconds;  // 0: no back-off
  std::string log_file;                                        // as written; empty: no log file
  uint64_t log_file_max_bytes = kDefaultLogFileMaxBytes;
  int log_file_keep = kDefaultLogFileKeep;
  bool HasCredentials() const { return !user.empty() && !password_hash.empty(); }
};

// Reads <folder>/Servidor.txt. A missing file gives the defaults (no credentials). Raises
// norvane::Exception naming the file and line for a malformed line or value.
ServerSettings ReadServerSettings(const std::string& program_folder);

// Hashes the password and writes the user and hash into <folder>/Servidor.txt (readable
// by the owner only), keeping the file's other settings (those with other than their
// default values).
void WriteCredentials(const std::string& program_folder, const std::string& user,
                      const std::string& password, PasswordHashCost cost = kPasswordHashCost);

// Writes `content` to `path` readable and writable by the owner only (mode 0600), also
// when the file exists with wider permissions. For files that hold secrets.
void WriteOwnerOnlyFile(const std::string& path, const std::string& content);

// The files of the program folder that hold secrets (Configurar.txt, Servidor.txt) and
// that other users may read; their full paths.
std::vector<std::string> SecretFilesReadableByOthers(const std::string& program_folder);

// Checks a client's user name and password against the settings. Every refusal costs one
// slow hash whatever the user name, so the time of an answer tells nothing about which
// names exist. The slow hash is computed at most a few at a time; checks of the same
// password at the same time wait for one computation; the accepted password is remembered
// as a keyed digest, so reconnecting clients do not pay the hash again. Safe to call from
// many threads.
class CredentialCheck {
 public:
  explicit CredentialCheck(ServerSettings settings);
  bool Verify(const std::string& user, const std::string& password);
  bool Configured() const { return settings_.HasCredentials(); }
  // Slow hashes computed by every check of this process so far.
  static uint64_t HashComputations();

 private:
  struct Flight {
    bool done = false;
    bool ok = false;
  };
  bool VerifyHash(const std::string& digest, const std::string& password);

  ServerSettings settings_;
  std::mutex mutex_;
  std::condition_variable flight_done_;
  std::optional<std::string> verified_digest_;              // keyed digest of the accepted password
  std::map<std::string, std::shared_ptr<Flight>> flights_;  // by digest: hashes running
  unsigned char key_[32];
};

// Back-off of failed logins by the peer's address. After `failures_before_delay` failures
// in a row from one address, that address is refused at once (no hash is computed) for a
// delay that doubles with each further failure, from one second up to `max_delay`. A
// success from the address clears it. At most `max_addresses` addresses are remembered;
// the one with the oldest failure makes room. Safe to call from many threads.
class LoginThrottle {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr size_t kDefaultMaxAddresses = 4096;
  LoginThrottle(int failures_before_delay, std::chrono::seconds max_delay,
                size_t max_addresses = kDefaultMaxAddresses);
  // False while the address is held back: the attempt is refused without a check.
  bool Admit(const std::string& address);
  // Records a failure; the delay that now holds the address back (zero for none).
  std::chrono::seconds Failed(const std::string& address);
  void Succeeded(const std::string& address);
  size_t Addresses() const;

 private:
  struct Entry {
    int failures = 0;
    Clock::time_point last_failure;
    Clock::time_point held_until;
    std::list<std::string>::iterator age;  // place in oldest_
  };
  const int failures_before_delay_;
  const std::chrono::seconds max_delay_;
  const size_t max_addresses_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;
  std::list<std::string> oldest_;  // addresses, oldest failure first
};

}  // namespace norvane
