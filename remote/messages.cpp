/*
 * Builds the byte strings of remote-call messages and the error texts that go into them. Most
 * builders assemble a Json tree with the helpers below and hand it to WriteJson. The execute
 * messages and the blob reply heads are instead concatenated as text that matches WriteJson's
 * output byte for byte, without building a tree. Key and element order are part of the wire
 * format, and GetDatabaseReply emits two JSON messages back to back.
 */
#include "remote/messages.h"

#include "remote/wire_choices.h"

namespace norvane::remote {

namespace {

Json Ints(std::initializer_list<std::int64_t> values) {
  JsonArray a;
  for (std::int64_t v : values) a.push_back(Json::Int(v));
  return Json::Arr(std::move(a));
}

Json One(std::u16string_view key, Json value) {
  return Json::Obj({{UString(key), std::move(value)}});
}

// The method comes first and then the params, because FirstKey tells requests from replies by the
// first key.
Json Request(std::u16string_view method, JsonArray params) {
  return Json::Obj(
      {{u"method", Json::Str(UString(method))}, {u"params", Json::Arr(std::move(params))}});
}

Json Result(JsonArray items) { return One(u"result", Json::Arr(std::move(items))); }

UString Latin1(std::string_view s) { return FromLatin1(s); }

struct Column {
  const char16_t* name;
  DataType type;
  std::int64_t size;
};

// The metadata columns of GetDatabase with their [name, type, subtype, precision,
// scale, size, flags, direction] values (see wire_choices.h on their certainty).
const Column kDatabaseColumns[] = {
    {u"QuoteChar", DataType::kString, 16},
    {u"ProcedureQuoteChar", DataType::kString, 16},
    {u"MaxCommands", DataType::kInteger, 0},
    {u"SupportsTransactions", DataType::kBoolean, 0},
    {u"SupportsNestedTransactions", DataType::kBoolean, 0},
    {u"SupportsRowSetSize", DataType::kBoolean, 0},
    {u"ProductVersion", DataType::kString, 128},
    {u"ProductName", DataType::kString, 128},
    {u"QuotePrefix", DataType::kString, 16},
    {u"QuoteSuffix", DataType::kString, 16},
    {u"SupportsLowerCaseIdentifiers", DataType::kBoolean, 0},
    {u"SupportsUpperCaseIdentifiers", DataType::kBoolean, 0},
    {u"SupportsSPReturnCode", DataType::kBoolean, 0},
    {u"SupportsParameterMetadata", DataType::kBoolean, 0},
    {u"SupportsCatalogFunctions", DataType::kBoolean, 0},
    {u"SupportsCatalogs", DataType::kBoolean, 0},
    {u"SupportsSchemas", DataType::kBoolean, 0},
};

}  // namespace

// Raw handshake bytes, not JSON. The answer uses the (pointer, length) constructor because a plain
// C-string copy would stop at its first zero byte, after one byte.
std::string HandshakeQuery() { return std::string(5, '\x05'); }
std::string HandshakeAnswer() { return std::string("\x06\x00\x00\x00\x00", 5); }

std::string ErrorReply(UStringView class_name, std::int64_t code, UStringView message) {
  return WriteJson(One(u"error", Json::Obj({{u"name", Json::Str(UString(class_name))},
                                            {u"code", Json::Int(code)},
                                            {u"message", Json::Str(UString(message))}})));
}

// Each inner message is appended unless its text already occurs anywhere in the text so far: for
// message "X failed" and inners {"X failed", "disk full"}, the result is "Remote error: X
// failed\nCaused by: disk full".
UString RemoteErrorMessage(UStringView message, const std::vector<UString>& inner_messages) {
  UString text = u"Remote error: " + UString(message);
  for (const UString& inner : inner_messages) {
    if (text.find(inner) != UString::npos) continue;
    text += u"\nCaused by: " + inner;
  }
  return text;
}

std::string CredentialsRejectedReply() {
  return ErrorReply(
      kDbxErrorClass, kErrorCodeCredentials,
      RemoteErrorMessage(u"Authentication manager rejected user credentials. This "
                         u"may due to invalid combination of DS user name and password"));
}

UString MethodNotFoundMessage(UStringView command_text) {
  return RemoteErrorMessage(UString(command_text) + u" method not found in the server method list");
}
UString UnknownCommandTypeMessage(UStringView command_type) {
  return RemoteErrorMessage(UString(command_type) + u" is an unrecognized command type");
}
UString InvalidCommandHandleMessage(std::int64_t handle) {
  // Two spaces before the number: the peers' message text has them.
  return RemoteErrorMessage(u"Invalid command handle:  " + Latin1(std::to_string(handle)));
}
UString CommandClosedMessage() { return RemoteErrorMessage(u"Command closed or executed again"); }
UString NotAuthorizedMessage(UStringView user) {
  return RemoteErrorMessage(UString(user) + u" is not authorized to perform the requested action.");
}

std::string ConnectReply(std::int64_t connection_handle, UStringView product,
                         std::int64_t version) {
  return WriteJson(
      Result({Json::Int(connection_handle), Json::Str(UString(product)), Json::Int(version)}));
}

// The columns array starts with the column count, 17 here, followed by one eight-element array per
// column; the row below must add exactly one value per column, in the same order.
std::string GetDatabaseReply(std::int64_t command_handle) {
  JsonArray columns{Json::Int(static_cast<std::int64_t>(std::size(kDatabaseColumns)))};
  for (const Column& c : kDatabaseColumns) {
    columns.push_back(
        Json::Arr({Json::Str(c.name), Json::Int(static_cast<int>(c.type)), Json::Int(0),
                   Json::Int(0), Json::Int(0), Json::Int(c.size), Json::Int(0), Json::Int(0)}));
  }
  const UString quote = u"\"";
  RowWriter row;
  row.AddString(quote);                                       // QuoteChar
  row.AddString(quote);                                       // ProcedureQuoteChar
  row.AddInt(2147483647);                                     // MaxCommands: never clone
  for (int i = 0; i < 3; ++i) row.AddBool(false);             // transactions, row set size
  row.AddString(Latin1(choice::kGetDatabaseProductVersion));  // ProductVersion
  row.AddString(Latin1(choice::kProductName));                // ProductName
  row.AddString(quote);                                       // QuotePrefix
  row.AddString(quote);                                       // QuoteSuffix
  // Seven booleans for the remaining flag columns bring the row to 17 values, matching
  // kDatabaseColumns.
  for (int i = 0; i < 7; ++i) row.AddBool(false);             // the remaining flags

  RowWriter param;  // the reader handle of the table, as Int32
  param.AddInt(0);

  Json table =
      One(u"table",
          Json::Arr({One(u"fields", Json::Arr({Json::Int(command_handle), Json::Bool(false),
                                               Json::Int(1), Json::Int(0), Json::Bool(true)})),
                     One(u"columns", Json::Arr(std::move(columns)))}));
  // The parameter block uses Json::Binary(string), so its count is the positive byte length.
  Json result = Result(
      {One(u"rows", Ints({0})), One(u"data", Json::Binary(param.bytes())), std::move(table)});
  // The table's rows: the last (and only) block, hence the negative count.
  BinaryBlock rows;
  rows.count = -static_cast<std::int64_t>(row.bytes().size());
  rows.payload = row.bytes();
  // Two complete JSON objects are concatenated: the result, then a separate data message holding
  // the table rows.
  return WriteJson(result) + WriteJson(One(u"data", Json::Binary(std::move(rows))));
}

// The result holds three one-key objects in the order handle, fields, parameters, with the handle
// wrapped in a one-element array.
std::string PrepareReply(std::int64_t command_handle, const std::vector<ParamDesc>& params) {
  return WriteJson(Result({One(u"handle", Ints({command_handle})),
                           One(u"fields", Json::Arr({Json::Int(0), Json::Bool(false)})),
                           One(u"parameters", ParamListToJson(params))}));
}

namespace {

// The two messages of every method call are written straight, as WriteJson would write
// their JSON trees: `head`, then `,{"data":[<length>,<row>]}` when there is a row, then `]}`.
std::string WithDataBlock(std::string_view head, std::optional<std::string_view> row) {
  // The extra 32 bytes cover the {"data":[ text, the decimal length and the closing brackets; the
  // reserve only avoids regrowth.
  std::string out;
  out.reserve(head.size() + (row ? row->size() + 32 : 0) + 2);
  out += head;
  if (row) {
    out += R"(,{"data":[)";
    out += std::to_string(row->size());
    // An empty row is written [0] without the comma, the same as WriteJson writes an empty
    // unpadded block; a row ab after ExecuteReply's head gives
    // {"result":[{"rows":[0]},{"data":[2,ab]}]}.
    if (!row->empty()) {
      out += ',';
      out += *row;
    }
    out += "]}";
  }
  // The head leaves its outer array and object open and this closes both, so ExecuteReply with no
  // row gives {"result":[{"rows":[0]}]}.
  out += "]}";
  return out;
}

}  // namespace

std::string ExecuteReply(std::optional<std::string_view> row) {
  return WithDataBlock(R"({"result":[{"rows":[0]})", row);
}

// The array order is command handle, blob id, row, ordinal, row handle, which differs from the
// argument order.
std::string ServerMoreBlobRequest(std::int64_t command_handle, std::int64_t ordinal,
                                  std::int64_t blob_id, std::int64_t row, std::int64_t row_handle) {
  return WriteJson(One(u"more_blob", Ints({command_handle, blob_id, row, ordinal, row_handle})));
}

// The block's own count, sign and padding are written as they are, not recomputed from the
// payload.
std::string MoreBlobReply(const BinaryBlock& piece) {
  return WriteJson(Result({One(u"data", Json::Binary(piece))}));
}

// The message is left open after the count so the caller can send the piece separately, followed
// by kMoreBlobReplyTail. A last piece gets a negative count: a 5-byte last piece gives
// {"result":[{"data":[-5, and a non-last one gives [5,.
std::string MoreBlobReplyHead(std::size_t piece_size, bool last) {
  const auto n = static_cast<std::int64_t>(piece_size);
  std::string out = R"({"result":[{"data":[)" + std::to_string(last ? -n : n);
  // As the JSON writer writes a block: an empty final piece is [0], without the comma.
  if (piece_size != 0) out += ',';
  return out;
}

std::string MoreBlobReply(std::string_view piece, bool last) {
  std::string out = MoreBlobReplyHead(piece.size(), last);
  out.reserve(out.size() + piece.size() + kMoreBlobReplyTail.size());
  out += piece;
  out += kMoreBlobReplyTail;
  return out;
}

std::string VendorPropertyReply(UStringView value) {
  return WriteJson(Result({Json::Str(UString(value))}));
}

std::string ConnectRequest(const std::vector<std::pair<UString, UString>>& properties) {
  JsonObject props;
  for (const auto& [k, v] : properties) props.emplace_back(k, Json::Str(v));
  return WriteJson(Request(u"connect", {Json::Obj(std::move(props))}));
}

// The parameters go in the order current handle, false, command type, command text, so the two
// strings appear in the reverse of the argument order.
std::string PrepareRequest(UStringView command_text, UStringView command_type,
                           std::int64_t current_handle) {
  return WriteJson(
      Request(u"prepare", {Json::Int(current_handle), Json::Bool(false),
                           Json::Str(UString(command_type)), Json::Str(UString(command_text))}));
}

std::string ExecuteRequest(std::int64_t command_handle, std::optional<std::string_view> row) {
  return WithDataBlock(
      R"({"method":"execute","params":[{"handle":[)" + std::to_string(command_handle) + "]}", row);
}

// This is built as a tree: the fields array has a fixed -1 in the first slot, where PrepareRequest
// puts the current handle. The data block's count is the row's length.
std::string ExecuteUnpreparedRequest(UStringView command_type, UStringView command_text,
                                     std::optional<std::string_view> row) {
  JsonArray params{
      One(u"fields", Json::Arr({Json::Int(-1), Json::Bool(false), Json::Str(UString(command_type)),
                                Json::Str(UString(command_text))}))};
  if (row) params.push_back(One(u"data", Json::Binary(std::string(*row))));
  return WriteJson(Request(u"execute", std::move(params)));
}

std::string CommandCloseRequest(std::int64_t command_handle) {
  return WriteJson(Request(u"command_close", {Json::Int(command_handle)}));
}

std::string DisconnectRequest(std::int64_t connection_handle) {
  return WriteJson(Request(u"disconnect", {Json::Int(connection_handle)}));
}

std::string ReaderCloseRequest(std::int64_t row_handle, std::int64_t command_handle) {
  return WriteJson(Request(u"reader_close", {Json::Int(row_handle), Json::Int(command_handle)}));
}

// The same order as ServerMoreBlobRequest, but with true inserted before the row handle.
std::string MoreBlobRequest(std::int64_t command_handle, std::int64_t ordinal, std::int64_t blob_id,
                            std::int64_t row, std::int64_t row_handle) {
  return WriteJson(
      Request(u"more_blob", {Json::Int(command_handle), Json::Int(blob_id), Json::Int(row),
                             Json::Int(ordinal), Json::Bool(true), Json::Int(row_handle)}));
}

// Only the data object is written, without a result wrapper, and a padded count in the piece is
// written padded.
std::string BlobChunk(const BinaryBlock& piece) {
  return WriteJson(One(u"data", Json::Binary(piece)));
}

}  // namespace norvane::remote
