// The data providers of a server session, as a client reaches them: provider names, rows
// in data packets, changes sent back. Built on a RemoteClient session, which it borrows.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/remote_client.h"

namespace norvane {

class ProviderClient {
 public:
  explicit ProviderClient(RemoteClient& session) : session_(session) {}

  std::vector<std::string> GetProviderNames();

  struct Records {
    std::optional<std::string> packet;  // nullopt: the server sent no packet (a pure reset)
    int32_t recs_out = 0;
  };
  // Option bits: 1 metadata, 2 reset. Count -1: every remaining row.
  Records GetRecords(const std::string& provider, int32_t count, int32_t options,
                     const std::string& command_text = "");

  struct Applied {
    std::optional<std::string> error_packet;  // nullopt: every change was applied
    int32_t error_count = 0;
  };
  Applied ApplyUpdates(const std::string& provider, std::string_view delta, int32_t max_errors);

  std::string RowRequest(const std::string& provider, std::string_view row, int32_t request_type);

 private:
  RemoteClient& session_;
};

}  // namespace norvane
