// The console's settings in the program's folder: the port (Porta.txt) and the five option
// boxes, each ticked while its marker file (console_seam's OptionMarkerFile) exists.
#pragma once

#include <optional>
#include <string>

#include "console_seam/console_seam.h"
#include "rtl/ustring.h"

namespace norvane {

// The port box's text from Porta.txt: the file's lines as the request pane reads them back,
// trimmed. nullopt when there is no Porta.txt. Raises when the file cannot be read.
std::optional<UString> ReadPortFile(const std::string& folder);

// The text a ticked option writes into its marker file.
inline constexpr char16_t kOptionMarkerText[] = u"MemoSalvar";

// The path of `option`'s marker file in `folder`.
std::string OptionMarkerPath(const std::string& folder, ConsoleOption option);
bool OptionMarkerExists(const std::string& folder, ConsoleOption option);
// Ticked: writes the marker file (raises when it cannot be written). Not ticked: removes
// it; a file that cannot be removed stays, silently.
void SaveOption(const std::string& folder, ConsoleOption option, bool ticked);

}  // namespace norvane
