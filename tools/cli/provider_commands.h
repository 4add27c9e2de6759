// norvane-cli's provider commands: fetch a provider's rows and print them, send changes.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "client/remote_client.h"
#include "packet/packet.h"

namespace norvane {

struct FetchOptions {
  int32_t packet_rows = 500;  // -1: every row in one packet
  bool json = false;          // otherwise CSV
  // Methods called first in the same session, with empty arguments (EchoString leaves the
  // active-products statement for dspProduto).
  std::vector<std::string> calls_first;
};

// Downloads every row of the provider in packets and writes them to `out`; shows progress
// on `progress` when it is a terminal. Returns the program's exit code.
int FetchRows(RemoteClient& client, const std::string& provider, const FetchOptions& options,
              std::FILE* out, std::FILE* progress);

// Sends the changes (a JSON changes document, or a binary delta packet as is) and prints
// how many rows failed and why. Returns 0 when every row was applied, 4 otherwise.
int ApplyChanges(RemoteClient& client, const std::string& provider, const std::string& changes,
                 int32_t max_errors, std::FILE* out);

// The rows of a packet as CSV lines (a field holding a comma, a quote, CR or LF in quotes, quotes
// doubled; CR LF line ends), the column names first when `header`. Text in UTF-8, numbers with '.',
// date-times as YYYY-MM-DDTHH:MM:SS.mmm, binary data in base64, null as an empty field.
std::string CsvRows(const packet::Packet& packet, bool header);
// One value as CsvRows writes it (unquoted).
std::string CellText(const packet::Column& column, const packet::Cell& cell);

}  // namespace norvane
