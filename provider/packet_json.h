// JSON forms of data packets, for clients that speak JSON instead of the binary packets:
// a fetched packet as columns and rows, a document of changes turned into the delta packet
// a client would have built, and the answer to a delta. Pure text and byte handling: no
// database, no sockets. JSON text is UTF-8 both ways.
//
// A packet in JSON:
//
//   {"columns":[{"name":"Codigo","type":"integer","subtype":"Autoinc"},
//               {"name":"Descricao","type":"string","width":60,"required":true}, ...],
//    "rows":[[1,"Cola",...], ...]}
//
// Column types, by the packet type: integer, unsigned, boolean, float (currency when its
// subtype is Money), single, bcd, fmtbcd, date, time, datetime, sqltimestamp, string,
// widestring, bytes, memo (subtype Text), widememo (subtype WideText), blob (any other
// subtype of a byte column), and adt, array, nested, reference for kinds that carry no
// plain values. "subtype", "width", "decimals" and "required" appear when the column has
// them. Values: null; numbers for integers and floats (NaN and infinities as the strings
// "NaN", "Infinity", "-Infinity"); true/false; BCD as a decimal string with exactly its
// scale ("12.50"); dates "YYYY-MM-DD", times "HH:MM:SS.mmm", date-times
// "YYYY-MM-DDTHH:MM:SS.mmm"; text (ANSI text is in the back office's code page,
// Windows-1252, and comes out as UTF-8; wide text and wide memos from UTF-16); blobs and
// byte values as base64. Row statuses are not shown: the form is meant for fetched rows.
//
// A changes document:
//
//   {"changes":[{"insert":{"Col":value, ...}},
//               {"update":{"old":{...values as fetched...},"new":{...changed columns...}}},
//               {"delete":{...values as fetched...}}]}
//
// Values take the forms above (a BCD value may also be a JSON number; a date-time may
// leave out the seconds or the milliseconds, and may separate date and time by a space).
// Column names compare without regard to ASCII letter case.
//
// Threading: plain functions over their arguments.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"
#include "packet/packet.h"

namespace norvane::provider {

// The packet as JSON (see above). Throws packet::PacketError for a value that has no JSON
// form (a date outside the years 1 to 9999, say).
std::string PacketToJson(const packet::Packet& packet);

// A changes document as a delta packet over `columns` (the provider's columns as fetched
// with metadata), as a client builds it: with the columns and the data set attribute
// DATASET_DELTA; an insert is a row of status 4 (columns it leaves out are null); an update
// a row of status 1 with the original values (columns left out of "old" unchanged) followed
// by a row of status 8 with the new values (columns left out of "new" unchanged); a delete
// a row of status 2 (columns left out unchanged). Throws json::FormError, naming the change
// (1-based) and the column, for malformed JSON, an unknown column name, a value of the
// wrong kind or out of the column's range, a bad date or base64 text; nothing is returned
// then.
std::string DeltaFromJson(std::string_view text, const std::vector<packet::Column>& columns);

// The answer to a delta as JSON: {"errorCount":n,"errors":[{"recordNo":2,"message":"..."}]},
// one entry per row of the error packet. Throws packet::PacketError when the packet lacks
// the ERROR_RECORDNO or ERROR_MESSAGE column.
std::string ErrorsToJson(const packet::Packet& error_packet, std::int32_t error_count);

}  // namespace norvane::provider
