/*
 * Reads the port setting and manages per-option marker files in the program folder. Each ticked
 * option is stored only as the presence of its marker file.
 */
#include "console_logic/console_files.h"

#include <filesystem>
#include <system_error>
#include <vector>

#include "console_logic/pane_text.h"
#include "rtl/sysutils.h"

namespace norvane {

std::optional<UString> ReadPortFile(const std::string& folder) {
  const std::string path = (std::filesystem::path(folder) / "Porta.txt").string();
  std::error_code ec;
  // Returns nullopt for a missing Porta.txt, and also when the existence check fails.
  if (!std::filesystem::exists(path, ec)) return std::nullopt;
  const std::vector<UString> lines = LoadTextFileLines(path);
  UString text;
  for (size_t i = 0; i < lines.size(); ++i) {
    // Multi-line files are joined with CRLF before the pane round trip.
    if (i > 0) text += u"\r\n";
    text += lines[i];
  }
  // The file's text goes through the request pane and is read back from it.
  return Trim(PaneReadBack(PaneLines(text)));
}

std::string OptionMarkerPath(const std::string& folder, ConsoleOption option) {
  return (std::filesystem::path(folder) / OptionMarkerFile(option)).string();
}

bool OptionMarkerExists(const std::string& folder, ConsoleOption option) {
  std::error_code ec;
  // A failed check counts as an absent marker.
  return std::filesystem::exists(OptionMarkerPath(folder, option), ec);
}

void SaveOption(const std::string& folder, ConsoleOption option, bool ticked) {
  const std::string path = OptionMarkerPath(folder, option);
  if (ticked) {
    // The marker holds one line; only its existence is read back.
    SaveTextFileLines(path, {UString(kOptionMarkerText)});
  } else {
    std::error_code ec;
    // Removing an absent marker is not an error, and any failure is ignored.
    std::filesystem::remove(path, ec);
  }
}

}  // namespace norvane
