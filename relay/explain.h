// The points where this server chose one reading of a fact the protocol leaves open, and
// what a transcript recorded against another server (or with a real phone) shows for each:
// the handshake, the login's properties and answer, the metadata answer, command handles,
// the compact form of messages, the inline size and the pieces of long values, the
// server's more_blob requests, error texts, and the data packets of each provider (type
// words, attributes, header). The choices themselves are kept in remote/wire_choices.h and
// packet/packet_choices.h; this report names the one each point belongs to.
#pragma once

#include <cstdio>
#include <vector>

#include "relay/transcript.h"

namespace norvane::relay {

void Explain(const std::vector<Entry>& entries, std::FILE* out);

}  // namespace norvane::relay
