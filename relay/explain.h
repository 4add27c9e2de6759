// The points where this server chose one reading of a fact the protocol leaves open, and
// what a transcript recorded against another server (or with a real phone) shows for each:
// the handshake, the login's properties and answer, the metadata answer, command handles,
// the compact form of messages, the inline size and the pieces of long values, the
// server's more_blob requests (blob id, row, row handle), error texts and names, the data
// packets of each provider (type words, attributes, header), and the rows of every data
// packet in either direction: Single values and their filler, true booleans, the BCD
// spelling, the code page of ANSI values, error packets' row status, fixed-size text
// columns and FIELDNAME names. The choices themselves are kept in remote/wire_choices.h,
// packet/packet_choices.h and provider/field_map.cpp; this report names the one each point
// belongs to.
#pragma once

#include <cstdio>
#include <vector>

#include "relay/transcript.h"

namespace norvane::relay {

void Explain(const std::vector<Entry>& entries, std::FILE* out);

}  // namespace norvane::relay
