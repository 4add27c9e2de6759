/*
 * Maps the console's label and option values to their component names and marker file names, finds
 * an option by name, and gives the text an error box shows.
 */
#include "console_seam/console_seam.h"

namespace norvane {

const char* ConsoleLabelName(ConsoleLabel label) {
  switch (label) {
    case ConsoleLabel::Label2:
      return "Label2";
    case ConsoleLabel::Label3:
      return "Label3";
    case ConsoleLabel::Label4:
      return "Label4";
    case ConsoleLabel::Label5:
      return "Label5";
    case ConsoleLabel::LbNome:
      return "LbNome";
  }
  // Reached only for a value outside the enum's five.
  return "?";
}

const char* ConsoleOptionName(ConsoleOption option) {
  switch (option) {
    case ConsoleOption::CHPre:
      return "CHPre";
    case ConsoleOption::CHEstoque:
      return "CHEstoque";
    case ConsoleOption::CHFat:
      return "CHFat";
    case ConsoleOption::CHMesa:
      return "CHMesa";
    case ConsoleOption::ChNomeDupl:
      return "ChNomeDupl";
  }
  return "?";
}

const char* OptionMarkerFile(ConsoleOption option) {
  switch (option) {
    case ConsoleOption::CHPre:
      return "Rascunho.txt";
    case ConsoleOption::CHEstoque:
      return "CHEstoque.txt";
    case ConsoleOption::CHFat:
      return "chfat.txt";
    case ConsoleOption::CHMesa:
      return "CHMesa.txt";
    case ConsoleOption::ChNomeDupl:
      return "ChNomeDupl.txt";
  }
  // An empty name for a value outside the enum's five.
  return "";
}

// Matches against ConsoleOptionName, so only those five names are found, case for case; `option`
// is left unchanged when none matches.
bool ConsoleOptionByName(std::string_view name, ConsoleOption& option) {
  for (ConsoleOption o : {ConsoleOption::CHPre, ConsoleOption::CHEstoque, ConsoleOption::CHFat,
                          ConsoleOption::CHMesa, ConsoleOption::ChNomeDupl}) {
    if (name == ConsoleOptionName(o)) {
      option = o;
      return true;
    }
  }
  return false;
}

UString ErrorBoxText(const UString& message) {
  // A message ending above '.' gains one: "...directory" ends in 'y' and becomes "...directory.".
  // One ending in '.' or '!' (which sorts below '.'), or an empty one, is returned as it is.
  if (!message.empty() && message.back() > u'.') return message + u".";
  return message;
}

}  // namespace norvane
