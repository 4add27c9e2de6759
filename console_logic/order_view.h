// The order viewer of the console's log pane: the lines it shows of the request pane's
// text (a phone's order, as the remote call that saves it received it).
#pragma once

#include <functional>

#include "rtl/ustring.h"

namespace norvane {

// Receives the viewer's lines one by one, as they are made.
using OrderLineSink = std::function<void(const UString& line)>;

// The order's header: ten lines, "Data: ...", "Cliente: ..." down to "Mesa: ...".
void OrderHeaderLines(const UString& order, const OrderLineSink& add);

// The whole order: the header, the internal sale code, the item count and six lines per
// item. Items from the tenth on show the ninth's sale id. Raises where a count or sale id
// is not a number, after the lines made before it.
void OrderListing(const UString& order, const OrderLineSink& add);

}  // namespace norvane
