// Host credentials for loopback tests of the host and the REST service. Header only: the
// tests that include it link norvane_host themselves.
#pragma once

#include <filesystem>
#include <string>

#include "host/credentials.h"
#include "test_support/temp_folder.h"

namespace norvane::test_support {

// The host settings with the user joe and the password secret, hashed once for the whole
// run (the hash is slow on purpose).
inline const ServerSettings& JoeSecretCredentials() {
  static const ServerSettings settings = [] {
    TempFolder folder("norvane-credentials");
    WriteCredentials(folder.path().string(), "joe", "secret");
    return ReadServerSettings(folder.path().string());
  }();
  return settings;
}

}  // namespace norvane::test_support
