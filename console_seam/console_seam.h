// What the server's remote calls may do to the operator's console, from any session
// thread: write the request pane, the log pane and the status labels (display only,
// never read back), read the option boxes at the moment a step needs them, and show
// an error box that holds the calling thread until the operator acknowledges it.
//
// Implementations: the console window, a headless console for servers without a window
// (options are marker files), and a recording console for tests. Every method must be
// safe to call from many threads at once.
#pragma once

#include <string>
#include <string_view>

#include "rtl/ustring.h"

namespace norvane {

enum class ConsoleLabel { Label2, Label3, Label4, Label5, LbNome };

enum class ConsoleOption {
  CHPre,       // "Tornar pré-venda"
  CHEstoque,   // "Baixar estoque"
  CHFat,       // "Faturado (Orvalis)"
  CHMesa,      // "Nome na mesa"
  ChNomeDupl,  // "Permitir duplicar mesa nomes diferentes"
};

const char* ConsoleLabelName(ConsoleLabel label);
const char* ConsoleOptionName(ConsoleOption option);
// The option marker file's name in the program's folder ("chfat.txt", "CHMesa.txt", ...).
const char* OptionMarkerFile(ConsoleOption option);
// Case-sensitive lookup by component name ("CHEstoque"); false when unknown.
bool ConsoleOptionByName(std::string_view name, ConsoleOption& option);

class ConsoleSeam {
 public:
  virtual ~ConsoleSeam() = default;

  // Request pane (Memo1): its whole text is replaced.
  virtual void SetRequestPane(const UString& text) = 0;
  // Log pane (Memo2).
  virtual void ClearLogPane() = 0;
  virtual void AppendLogLine(const UString& line) = 0;
  virtual void SetLogPane(const UString& text) = 0;
  // Status labels.
  virtual void SetLabel(ConsoleLabel label, const UString& text) = 0;
  // Whether the option box is ticked right now.
  virtual bool Option(ConsoleOption option) = 0;
  // Shows `message` in an error box captioned with the application's title and returns
  // once the operator has closed it.
  virtual void ShowErrorBox(const UString& message) = 0;
  // Called once a request has been answered, with the request text and its answer; a
  // console without panes may use it to show one line per request.
  virtual void RequestCompleted(const UString& /*request*/, const UString& /*answer*/) {}
};

// The platform's error box adds a full stop to a message that does not already end in
// one or in a character that sorts below it.
UString ErrorBoxText(const UString& message);

}  // namespace norvane
