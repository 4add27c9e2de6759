/*
 * Converts between what a pane is given, what it shows and what it reads back: PaneLines turns
 * each kind of line end into '\n', and PaneReadBack turns shown line ends back into CR LF.
 */
#include "console_logic/pane_text.h"

namespace norvane {

UString PaneLines(UStringView text) {
  UString out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char16_t c = text[i];
    if (c == u'\r') {
      out += u'\n';
      // Only an LF directly after the CR is swallowed, so LF then CR counts as two line ends.
      if (i + 1 < text.size() && text[i + 1] == u'\n') ++i;
    } else {
      out += c;
    }
  }
  return out;
}

UString PaneReadBack(UStringView shown) {
  UString out;
  // Room for some '\n' growing into two characters; more only makes the string grow again.
  out.reserve(shown.size() + shown.size() / 8);
  for (const char16_t c : shown) {
    switch (c) {
      case u'\n':
      case u'\u2028':  // line separator
      case u'\u2029':  // paragraph separator
      case u'\uFDD0':  // a frame's start and end inside the pane's document
      case u'\uFDD1':
        out += u"\r\n";
        break;
      case u'\u00A0':
        out += u' ';
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace norvane
