#include "host/credentials.h"

#include <sodium.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <semaphore>
#include <stdexcept>
#include <vector>

#include "rtl/exception.h"
#include "rtl/sysutils.h"

namespace norvane {

namespace {

void InitSodium() {
  static const bool ok = sodium_init() >= 0;
  if (!ok) throw Exception("The cryptography library could not be initialised");
}

std::string Trimmed(const std::string& s) { return Utf8(Trim(U(s))); }

// Argon2id costs memory and time on purpose; a burst of connecting clients must not
// multiply that without bound.
std::counting_semaphore<2> g_hash_slots(2);

std::string Digest(const unsigned char* key, const std::string& password) {
  unsigned char out[crypto_generichash_BYTES];
  crypto_generichash(out, sizeof out, reinterpret_cast<const unsigned char*>(password.data()),
                     password.size(), key, crypto_generichash_KEYBYTES);
  return std::string(reinterpret_cast<char*>(out), sizeof out);
}

bool SameBytes(const std::string& a, const std::string& b) {
  return a.size() == b.size() && sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

// A whole-number setting within [min, max].
unsigned long long WholeSetting(const std::string& path, size_t line, const std::string& name,
                                const std::string& value, unsigned long long min,
                                unsigned long long max) {
  char* end = nullptr;
  errno = 0;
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
  if (!std::filesystem::exists(path)) return settings;
  const std::vector<UString> lines = LoadTextFileLines(path);
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string line = Trimmed(Utf8(lines[i]));
    if (line.empty() || line[0] == ';' || line[0] == '#') continue;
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
    } else {
      throw Exception(path + ", line " + std::to_string(i + 1) + ": unknown setting '" + name +
                      "'");
    }
  }
  return settings;
}

void WriteCredentials(const std::string& program_folder, const std::string& user,
                      const std::string& password) {
  InitSodium();
  if (user.empty() || user.find_first_of("\r\n") != std::string::npos) {
    throw Exception("The user name must be one non-empty line");
  }
  char hash[crypto_pwhash_STRBYTES];
  if (crypto_pwhash_str(hash, password.data(), password.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                        crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0) {
    throw Exception("Out of memory while hashing the password");
  }
  ServerSettings old = ReadServerSettings(program_folder);
  const std::string path = (std::filesystem::path(program_folder) / kServerSettingsFile).string();
  const std::string temp = path + ".new";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    if (!out) throw EFCreateError("Cannot create file \"" + temp + "\". " + std::strerror(errno));
    ::chmod(temp.c_str(), 0600);
    out << "User=" << user << "\r\nPasswordHash=" << hash << "\r\n";
    if (old.max_message_bytes != kDefaultMaxMessageBytes) {
      out << "MaxMessageBytes=" << old.max_message_bytes << "\r\n";
    }
    if (old.max_login_message_bytes != kDefaultMaxLoginMessageBytes) {
      out << "MaxLoginMessageBytes=" << old.max_login_message_bytes << "\r\n";
    }
    if (old.http_port != 0) out << "HttpPort=" << old.http_port << "\r\n";
    if (old.http_session_timeout_seconds != kDefaultHttpSessionTimeoutSeconds) {
      out << "HttpSessionTimeoutSeconds=" << old.http_session_timeout_seconds << "\r\n";
    }
    if (old.http_max_sessions != kDefaultHttpMaxSessions) {
      out << "HttpMaxSessions=" << old.http_max_sessions << "\r\n";
    }
    if (old.http_max_sessions_per_user != kDefaultHttpMaxSessionsPerUser) {
      out << "HttpMaxSessionsPerUser=" << old.http_max_sessions_per_user << "\r\n";
    }
    if (old.http_unused_session_timeout_seconds != kDefaultHttpUnusedSessionTimeoutSeconds) {
      out << "HttpUnusedSessionTimeoutSeconds=" << old.http_unused_session_timeout_seconds
          << "\r\n";
    }
    if (old.stop_timeout_seconds != kDefaultStopTimeoutSeconds) {
      out << "StopTimeoutSeconds=" << old.stop_timeout_seconds << "\r\n";
    }
    if (old.resend_window_seconds != kDefaultResendWindowSeconds) {
      out << "ResendWindowSeconds=" << old.resend_window_seconds << "\r\n";
    }
    if (old.max_connections != 0) out << "MaxConnections=" << old.max_connections << "\r\n";
    if (old.login_timeout_seconds != kDefaultLoginTimeoutSeconds) {
      out << "LoginTimeoutSeconds=" << old.login_timeout_seconds << "\r\n";
    }
    if (old.message_timeout_seconds != kDefaultMessageTimeoutSeconds) {
      out << "MessageTimeoutSeconds=" << old.message_timeout_seconds << "\r\n";
    }
    if (old.idle_timeout_seconds != 0) {
      out << "IdleTimeoutSeconds=" << old.idle_timeout_seconds << "\r\n";
    }
    if (!out.flush()) throw EFCreateError("Cannot create file \"" + temp + "\". Write failed");
  }
  std::filesystem::rename(temp, path);
}

CredentialCheck::CredentialCheck(ServerSettings settings) : settings_(std::move(settings)) {
  InitSodium();
  randombytes_buf(key_, sizeof key_);
}

bool CredentialCheck::Verify(const std::string& user, const std::string& password) {
  if (!settings_.HasCredentials()) return false;
  // The user name is compared through digests so that its length and content take no
  // part in the time the answer takes.
  const bool user_ok = SameBytes(Digest(key_, user), Digest(key_, settings_.user));
  const std::string digest = Digest(key_, password);
  {
    std::lock_guard lock(mutex_);
    if (verified_digest_ && SameBytes(*verified_digest_, digest)) return user_ok;
  }
  g_hash_slots.acquire();
  const bool password_ok = crypto_pwhash_str_verify(settings_.password_hash.c_str(),
                                                    password.data(), password.size()) == 0;
  g_hash_slots.release();
  if (password_ok) {
    std::lock_guard lock(mutex_);
    verified_digest_ = digest;
  }
  return user_ok && password_ok;
}

}  // namespace norvane
