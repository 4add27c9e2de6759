/*
 * Reads the server settings file, rewrites it with a new user and password hash, checks logins
 * against it, and slows down addresses whose logins keep failing. WriteCredentials first reads the
 * existing file through ReadServerSettings, so a malformed file throws before anything is written.
 * It then writes the new text through WriteOwnerOnlyFile into a temporary file and renames that
 * over the original. CredentialCheck compares keyed digests, remembers the last password that
 * passed, shares one hash between concurrent checks of the same password, and lets at most two
 * hashes run at once across the process. LoginThrottle counts failures per address in a bounded
 * table.
 */
#include "host/credentials.h"

#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <semaphore>
#include <stdexcept>
#include <vector>

#include "platform/files.h"
#include "rtl/exception.h"
#include "rtl/sysutils.h"

namespace norvane {

namespace {

// The function-local static runs sodium_init once, even with concurrent first calls. A failed init
// is remembered, so every later call throws again.
void InitSodium() {
  static const bool ok = sodium_init() >= 0;
  if (!ok) throw Exception("The cryptography library could not be initialised");
}

// Round-trips through UString to reuse the library's Trim.
std::string Trimmed(const std::string& s) { return Utf8(Trim(U(s))); }

// Argon2id costs memory and time on purpose; a burst of connecting clients must not
// multiply that without bound.
std::counting_semaphore<2> g_hash_slots(2);
// Counts password hashes actually computed, summed over every CredentialCheck in the process;
// HashComputations reads it.
std::atomic<uint64_t> g_hash_computations{0};

// crypto_generichash is keyed BLAKE2b. Each CredentialCheck has its own random key, so digests
// from different instances cannot be compared.
std::string Digest(const unsigned char* key, const std::string& password) {
  unsigned char out[crypto_generichash_BYTES];
  crypto_generichash(out, sizeof out, reinterpret_cast<const unsigned char*>(password.data()),
                     password.size(), key, crypto_generichash_KEYBYTES);
  return std::string(reinterpret_cast<char*>(out), sizeof out);
}

// Digests are always crypto_generichash_BYTES long, so the size test never decides for them and
// sodium_memcmp compares every byte.
bool SameBytes(const std::string& a, const std::string& b) {
  return a.size() == b.size() && sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

// A whole-number setting within [min, max].
unsigned long long WholeSetting(const std::string& path, size_t line, const std::string& name,
                                const std::string& value, unsigned long long min,
                                unsigned long long max) {
  char* end = nullptr;
  errno = 0;
  // strtoull would wrap "-1" to a huge value, which is why a leading '-' is rejected explicitly.
  // Example: HttpPort=70000 parses cleanly but is above 65535, so it throws with the one-based
  // line number.
  const unsigned long long n = std::strtoull(value.c_str(), &end, 10);
  if (value.empty() || value[0] == '-' || *end != '\0' || errno != 0 || n < min || n > max) {
    throw Exception(path + ", line " + std::to_string(line + 1) + ": " + name +
                    " must be a whole number from " + std::to_string(min) + " to " +
                    std::to_string(max));
  }
  return n;
}

}  // namespace

ServerSettings ReadServerSettings(const std::string& program_folder) {
  ServerSettings settings;
  const std::string path = (std::filesystem::path(program_folder) / kServerSettingsFile).string();
  // A missing file leaves every setting at its default.
  if (!std::filesystem::exists(path)) return settings;
  const std::vector<UString> lines = LoadTextFileLines(path);
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string line = Trimmed(Utf8(lines[i]));
    if (line.empty() || line[0] == ';' || line[0] == '#') continue;
    // Splits at the first '=' only, so a value may itself contain '='.
    const size_t eq = line.find('=');
    if (eq == std::string::npos) {
      throw Exception(path + ", line " + std::to_string(i + 1) + ": expected Name=Value");
    }
    const std::string name = Trimmed(line.substr(0, eq));
    const std::string value = Trimmed(line.substr(eq + 1));
    if (name == "User") {
      settings.user = value;
    } else if (name == "PasswordHash") {
      settings.password_hash = value;
    } else if (name == "MaxMessageBytes") {
      char* end = nullptr;
      errno = 0;
      const unsigned long long n = std::strtoull(value.c_str(), &end, 10);
      // Has a lower bound of 1024 and no upper bound, unlike the settings checked through
      // WholeSetting.
      if (value.empty() || *end != '\0' || errno != 0 || n < 1024) {
        throw Exception(path + ", line " + std::to_string(i + 1) +
                        ": MaxMessageBytes must be a whole number of at least 1024");
      }
      settings.max_message_bytes = n;
    } else if (name == "MaxLoginMessageBytes") {
      // A connect message with a long user name and password stays under 1 KB.
      settings.max_login_message_bytes =
          WholeSetting(path, i, name, value, 1024, 1024ull * 1024 * 1024);
    } else if (name == "HttpPort") {
      settings.http_port = static_cast<int>(WholeSetting(path, i, name, value, 0, 65535));
    } else if (name == "HttpSessionTimeoutSeconds") {
      // At most a week: a session holds database connections.
      settings.http_session_timeout_seconds =
          static_cast<int>(WholeSetting(path, i, name, value, 1, 7 * 24 * 3600));
    } else if (name == "HttpMaxSessions") {
      settings.http_max_sessions = static_cast<int>(WholeSetting(path, i, name, value, 1, 100000));
    } else if (name == "HttpMaxSessionsPerUser") {
      settings.http_max_sessions_per_user =
          static_cast<int>(WholeSetting(path, i, name, value, 1, 100000));
    } else if (name == "HttpUnusedSessionTimeoutSeconds") {
      settings.http_unused_session_timeout_seconds =
          static_cast<int>(WholeSetting(path, i, name, value, 1, 7 * 24 * 3600));
    } else if (name == "StopTimeoutSeconds") {
      // At most an hour: the operator waits for it.
      settings.stop_timeout_seconds = static_cast<int>(WholeSetting(path, i, name, value, 0, 3600));
    } else if (name == "ResendWindowSeconds") {
      // At most a day: the answers kept are those of the window.
      settings.resend_window_seconds =
          static_cast<int>(WholeSetting(path, i, name, value, 0, 24 * 3600));
    } else if (name == "MaxConnections") {
      settings.max_connections = static_cast<int>(WholeSetting(path, i, name, value, 0, 1000000));
    } else if (name == "LoginTimeoutSeconds") {
      settings.login_timeout_seconds =
          static_cast<int>(WholeSetting(path, i, name, value, 1, 3600));
    } else if (name == "MessageTimeoutSeconds") {
      settings.message_timeout_seconds =
          static_cast<int>(WholeSetting(path, i, name, value, 1, 3600));
    } else if (name == "IdleTimeoutSeconds") {
      settings.idle_timeout_seconds =
          static_cast<int>(WholeSetting(path, i, name, value, 0, 7 * 24 * 3600));
    } else if (name == "LoginFailuresBeforeDelay") {
      settings.login_failures_before_delay =
          static_cast<int>(WholeSetting(path, i, name, value, 1, 1000));
    } else if (name == "LoginDelayMaxSeconds") {
      settings.login_delay_max_seconds =
          static_cast<int>(WholeSetting(path, i, name, value, 0, 3600));
    } else if (name == "LogFile") {
      settings.log_file = value;
    } else if (name == "LogFileMaxBytes") {
      settings.log_file_max_bytes = WholeSetting(path, i, name, value, 4096, 1ull << 40);
    } else if (name == "LogFileKeep") {
      settings.log_file_keep = static_cast<int>(WholeSetting(path, i, name, value, 0, 1000));
    } else {
      // A misspelled name stops the read instead of being ignored.
      throw Exception(path + ", line " + std::to_string(i + 1) + ": unknown setting '" + name +
                      "'");
    }
  }
  return settings;
}

void WriteCredentials(const std::string& program_folder, const std::string& user,
                      const std::string& password, PasswordHashCost cost) {
  InitSodium();
  // The file holds one setting per line, so a line break inside the name would split it into
  // separate lines.
  if (user.empty() || user.find_first_of("\r\n") != std::string::npos) {
    throw Exception("The user name must be one non-empty line");
  }
  char hash[crypto_pwhash_STRBYTES];
  if (crypto_pwhash_str(hash, password.data(), password.size(), cost.opslimit, cost.memlimit) !=
      0) {
    throw Exception("Out of memory while hashing the password");
  }
  // A malformed existing file throws here, before the password hash is written anywhere.
  ServerSettings old = ReadServerSettings(program_folder);
  const std::string path = (std::filesystem::path(program_folder) / kServerSettingsFile).string();
  std::string out = "User=" + user + "\r\nPasswordHash=" + hash + "\r\n";
  // The settings that differ from their defaults, kept as they were.
  const auto keep = [&out](const char* name, auto value, auto default_value) {
    if (value != default_value) out += std::string(name) + "=" + std::to_string(value) + "\r\n";
  };
  keep("MaxMessageBytes", old.max_message_bytes, kDefaultMaxMessageBytes);
  keep("MaxLoginMessageBytes", old.max_login_message_bytes, kDefaultMaxLoginMessageBytes);
  keep("HttpPort", old.http_port, 0);
  keep("HttpSessionTimeoutSeconds", old.http_session_timeout_seconds,
       kDefaultHttpSessionTimeoutSeconds);
  keep("HttpMaxSessions", old.http_max_sessions, kDefaultHttpMaxSessions);
  keep("HttpMaxSessionsPerUser", old.http_max_sessions_per_user, kDefaultHttpMaxSessionsPerUser);
  keep("HttpUnusedSessionTimeoutSeconds", old.http_unused_session_timeout_seconds,
       kDefaultHttpUnusedSessionTimeoutSeconds);
  keep("StopTimeoutSeconds", old.stop_timeout_seconds, kDefaultStopTimeoutSeconds);
  keep("ResendWindowSeconds", old.resend_window_seconds, kDefaultResendWindowSeconds);
  keep("MaxConnections", old.max_connections, 0);
  keep("LoginTimeoutSeconds", old.login_timeout_seconds, kDefaultLoginTimeoutSeconds);
  keep("MessageTimeoutSeconds", old.message_timeout_seconds, kDefaultMessageTimeoutSeconds);
  keep("IdleTimeoutSeconds", old.idle_timeout_seconds, 0);
  keep("LoginFailuresBeforeDelay", old.login_failures_before_delay,
       kDefaultLoginFailuresBeforeDelay);
  keep("LoginDelayMaxSeconds", old.login_delay_max_seconds, kDefaultLoginDelayMaxSeconds);
  // A string setting, so std::to_string in keep cannot format it.
  if (!old.log_file.empty()) out += "LogFile=" + old.log_file + "\r\n";
  keep("LogFileMaxBytes", old.log_file_max_bytes, kDefaultLogFileMaxBytes);
  keep("LogFileKeep", old.log_file_keep, kDefaultLogFileKeep);
  // The temporary file sits in the same folder, so the rename replaces the settings file in one
  // step. A reader sees either the old text or the whole new text.
  const std::string temp = path + ".new";
  WriteOwnerOnlyFile(temp, out);
  std::filesystem::rename(temp, path);
}

void WriteOwnerOnlyFile(const std::string& path, const std::string& content) {
  // The 0600 mode applies only when the file is created; O_TRUNC empties an existing file.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | platform::kOpenFlags, 0600);
  if (fd < 0) throw EFCreateError("Cannot create file \"" + path + "\". " + std::strerror(errno));
  // An existing file keeps its mode through open: narrow it before anything is written.
  bool ok = platform::RestrictToOwner(fd);
  // write may store only part of the buffer or be interrupted by a signal. The loop resumes from
  // `done` and retries on EINTR.
  for (size_t done = 0; ok && done < content.size();) {
    const auto n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A return of zero also counts as failure, otherwise the loop could spin without progress.
    ok = n > 0;
    if (ok) done += static_cast<size_t>(n);
  }
  // Saved before close, which may overwrite errno.
  const int error = errno;
  if (::close(fd) != 0) ok = false;
  if (!ok) {
    throw EFCreateError("Cannot create file \"" + path + "\". " + std::strerror(error));
  }
}

// Returns the paths of those two files that others can read; an empty result means neither is
// readable by others.
std::vector<std::string> SecretFilesReadableByOthers(const std::string& program_folder) {
  std::vector<std::string> found;
  for (const char* name : {"Configurar.txt", kServerSettingsFile}) {
    const std::string path = (std::filesystem::path(program_folder) / name).string();
    if (platform::ReadableByOthers(path)) found.push_back(path);
  }
  return found;
}

CredentialCheck::CredentialCheck(ServerSettings settings) : settings_(std::move(settings)) {
  InitSodium();
  // The key is new for each instance, so cached digests never outlive it.
  randombytes_buf(key_, sizeof key_);
}

bool CredentialCheck::Verify(const std::string& user, const std::string& password) {
  if (!settings_.HasCredentials()) return false;
  // The user name is compared through digests so that its length and content take no
  // part in the time the answer takes.
  const bool user_ok = SameBytes(Digest(key_, user), Digest(key_, settings_.user));
  // The digest of the password is the key for the cache and for in-flight hashes, so the password
  // itself is not stored.
  const std::string digest = Digest(key_, password);
  if (user_ok) {
    std::lock_guard lock(mutex_);
    // A password that passed the hash before is accepted without hashing again. Only the most
    // recent successful digest is kept.
    if (verified_digest_ && SameBytes(*verified_digest_, digest)) return true;
  }
  // A wrong name pays the hash as a wrong password does, also with the accepted password.
  const bool password_ok = VerifyHash(digest, password);
  return user_ok && password_ok;
}

// The first check of a given digest becomes the flight and computes the hash. Checks arriving
// meanwhile with the same digest wait for its result instead of hashing again.
bool CredentialCheck::VerifyHash(const std::string& digest, const std::string& password) {
  std::shared_ptr<Flight> flight;
  {
    std::unique_lock lock(mutex_);
    const auto running = flights_.find(digest);
    if (running != flights_.end()) {
      // The same password is being hashed now: its result is this check's too.
      const std::shared_ptr<Flight> joined = running->second;
      // flight_done_ is shared by all flights, so every waiter rechecks its own `done`. The
      // shared_ptr keeps the Flight alive after it is erased from flights_.
      flight_done_.wait(lock, [&] { return joined->done; });
      return joined->ok;
    }
    flight = std::make_shared<Flight>();
    flights_.emplace(digest, flight);
  }
  // Taken outside mutex_, so checks of other passwords and cache hits are not blocked while a hash
  // runs.
  g_hash_slots.acquire();
  ++g_hash_computations;
  const bool ok = crypto_pwhash_str_verify(settings_.password_hash.c_str(), password.data(),
                                           password.size()) == 0;
  g_hash_slots.release();
  {
    std::lock_guard lock(mutex_);
    // Set only on success, and each success replaces the previous digest.
    if (ok) verified_digest_ = digest;
    flight->ok = ok;
    flight->done = true;
    // Erased once done, so a later check either hits verified_digest_ or starts a new flight.
    flights_.erase(digest);
  }
  // Notified after the lock is released; waiters then find `done` set.
  flight_done_.notify_all();
  return ok;
}

uint64_t CredentialCheck::HashComputations() { return g_hash_computations.load(); }

LoginThrottle::LoginThrottle(int failures_before_delay, std::chrono::seconds max_delay,
                             size_t max_addresses)
    : failures_before_delay_(failures_before_delay),
      max_delay_(max_delay),
      max_addresses_(max_addresses) {}

bool LoginThrottle::Admit(const std::string& address) {
  std::lock_guard lock(mutex_);
  const auto found = entries_.find(address);
  // Only reads state: an address never seen, or one whose delay has passed, is admitted.
  return found == entries_.end() || Clock::now() >= found->second.held_until;
}

std::chrono::seconds LoginThrottle::Failed(const std::string& address) {
  // With no delay or no room for addresses, nothing is recorded and no delay is ever returned.
  if (max_delay_.count() <= 0 || max_addresses_ == 0) return std::chrono::seconds(0);
  std::lock_guard lock(mutex_);
  const Clock::time_point now = Clock::now();
  auto found = entries_.find(address);
  if (found == entries_.end()) {
    // oldest_ is ordered by last failure, because each failure moves the address to the back. A
    // full table therefore drops the address whose last failure is oldest.
    if (entries_.size() >= max_addresses_) {
      entries_.erase(oldest_.front());
      oldest_.pop_front();
    }
    found = entries_.emplace(address, Entry{}).first;
  } else {
    // Removes the old position; the address is appended again below.
    oldest_.erase(found->second.age);
    // An hour without failures starts the count again.
    if (now - found->second.last_failure > std::chrono::hours(1)) found->second.failures = 0;
  }
  Entry& e = found->second;
  e.age = oldest_.insert(oldest_.end(), address);
  e.last_failure = now;
  ++e.failures;
  // Example with failures_before_delay_ = 5: failures 1–4 return 0. The 5th gives beyond 0 and a 1
  // s delay, the 6th 2 s, the 7th 4 s, each capped at max_delay_.
  const int beyond = e.failures - failures_before_delay_;
  if (beyond < 0) return std::chrono::seconds(0);
  // One second, doubled with each further failure, up to the bound.
  const std::chrono::seconds delay =
      beyond >= 30 ? max_delay_ : std::min(max_delay_, std::chrono::seconds(1LL << beyond));
  e.held_until = now + delay;
  return delay;
}

void LoginThrottle::Succeeded(const std::string& address) {
  std::lock_guard lock(mutex_);
  const auto found = entries_.find(address);
  if (found == entries_.end()) return;
  // A successful login forgets the address entirely, so its next failure counts from one.
  oldest_.erase(found->second.age);
  entries_.erase(found);
}

size_t LoginThrottle::Addresses() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace norvane
