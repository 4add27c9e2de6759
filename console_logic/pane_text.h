// The console's multi-line panes as text: what a pane shows of a text it is given, and how
// its text reads back.
#pragma once

#include "rtl/ustring.h"

namespace norvane {

// The lines a pane shows for `text`, separated by '\n': CR LF, and a lone CR or LF, each
// start a new line.
UString PaneLines(UStringView text);

// A pane's text as the console's routines read it, from the lines it shows (separated by
// '\n'): lines joined by CR LF. The pane keeps paragraph and line separators (U+2029,
// U+2028) as line ends, and reads a no-break space back as a plain space.
UString PaneReadBack(UStringView shown);

}  // namespace norvane
