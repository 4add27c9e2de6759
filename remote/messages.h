// Exact bytes of the messages of a remote-call session, for the server's replies and
// the client's requests. Each builder returns the whole message ready to write to the
// socket. Command texts and parameter lists come from the caller: this layer knows no
// method of the system.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "remote/json.h"
#include "remote/row.h"
#include "rtl/ustring.h"

namespace norvane::remote {

// ---- transport start ----
std::string HandshakeQuery();   // 05 05 05 05 05 (client, before connect)
std::string HandshakeAnswer();  // 06 00 00 00 00 (server without filters)

// ---- error replies ----
// Error codes the host sends with the texts below; 5 is the code of any exception
// that carries no code of its own.
inline constexpr std::int64_t kErrorCodeGeneric = 5;
inline constexpr std::int64_t kErrorCodeCredentials = 0;
inline constexpr std::int64_t kErrorCodeCommandClosed = 4;
inline constexpr std::int64_t kErrorCodeInvalidHandle = 29;
inline constexpr std::int64_t kErrorCodeUnknownCommandType = 30;
inline constexpr std::int64_t kErrorCodeMethodNotFound = 105;
inline constexpr std::int64_t kErrorCodeNotAuthorized = 113;
inline constexpr std::u16string_view kDbxErrorClass = u"TDBXError";

// {"error":{"name":<class_name>,"code":<code>,"message":<message>}}; message verbatim.
std::string ErrorReply(UStringView class_name, std::int64_t code, UStringView message);
// "Remote error: " + message, then LF + "Caused by: " + each inner message that the
// text so far does not already contain.
UString RemoteErrorMessage(UStringView message, const std::vector<UString>& inner_messages = {});
// The refused-credentials reply of connect (code 0, class TDBXError).
std::string CredentialsRejectedReply();
// Texts of the command errors, "Remote error: " included.
UString MethodNotFoundMessage(UStringView command_text);      // code 105
UString UnknownCommandTypeMessage(UStringView command_type);  // code 30
UString InvalidCommandHandleMessage(std::int64_t handle);     // code 29
UString CommandClosedMessage();                               // code 4
UString NotAuthorizedMessage(UStringView user);               // code 113

// ---- server replies ----
// {"result":[<connection handle>,"<product>",<version>]}
std::string ConnectReply(std::int64_t connection_handle = 0, UStringView product = u"DataSnap",
                         std::int64_t version = 2);
// The reply to the unprepared Dbx.MetaData/GetDatabase execute: a result with a
// one-row table of 17 columns, immediately followed by the object with its row.
// command_handle is the slot the server gave that command (0 on a fresh connection).
std::string GetDatabaseReply(std::int64_t command_handle = 0);
// {"result":[{"handle":[h]},{"fields":[0,false]},{"parameters":[n,...]}]}
std::string PrepareReply(std::int64_t command_handle, const std::vector<ParamDesc>& params);
// {"result":[{"rows":[0]},{"data":[N,<row>]}]}, or without the data block when the
// method has no out, var or return parameter (row absent).
std::string ExecuteReply(std::optional<std::string_view> row);
// Server asking for the rest of an overflowed input value during execute:
// {"more_blob":[cmd handle, blob id, row, ordinal, row handle]}
std::string ServerMoreBlobRequest(std::int64_t command_handle, std::int64_t ordinal,
                                  std::int64_t blob_id = 1, std::int64_t row = 0,
                                  std::int64_t row_handle = 0);
// Reply to the client's more_blob: {"result":[{"data":[±N,<piece>]}]}
std::string MoreBlobReply(const BinaryBlock& piece);
// The same for a piece of a value held elsewhere: count |piece|, negative for the last
// piece; written straight from the piece's bytes (a piece may be a megabyte).
std::string MoreBlobReply(std::string_view piece, bool last);
// That reply in three parts, for a sender that writes the piece from where it lies:
// MoreBlobReplyHead(size, last) + piece + kMoreBlobReplyTail.
std::string MoreBlobReplyHead(std::size_t piece_size, bool last);
inline constexpr std::string_view kMoreBlobReplyTail = "]}]}";
// {"result":["<value>"]}
std::string VendorPropertyReply(UStringView value = u"");

// ---- client requests ----
// {"method":"connect","params":[{<key>:<value>,...}]} with the properties in order.
std::string ConnectRequest(const std::vector<std::pair<UString, UString>>& properties);
// {"method":"prepare","params":[<handle>,false,"<type>","<text>"]}
std::string PrepareRequest(UStringView command_text,
                           UStringView command_type = u"DataSnap.ServerMethod",
                           std::int64_t current_handle = -1);
// {"method":"execute","params":[{"handle":[h]},{"data":[N,<row>]}]} (no data block
// when row is absent: a method without parameters).
std::string ExecuteRequest(std::int64_t command_handle, std::optional<std::string_view> row);
// {"method":"execute","params":[{"fields":[-1,false,"<type>","<text>"]},...]}
std::string ExecuteUnpreparedRequest(UStringView command_type, UStringView command_text,
                                     std::optional<std::string_view> row = std::nullopt);
std::string CommandCloseRequest(std::int64_t command_handle);       // no reply expected
std::string DisconnectRequest(std::int64_t connection_handle = 0);  // no reply expected
std::string ReaderCloseRequest(std::int64_t row_handle, std::int64_t command_handle);  // no reply
// Client asking for the rest of an overflowed output value:
// {"method":"more_blob","params":[cmd handle, blob id, row, ordinal, true, row handle]}
std::string MoreBlobRequest(std::int64_t command_handle, std::int64_t ordinal,
                            std::int64_t blob_id = 1, std::int64_t row = 0,
                            std::int64_t row_handle = 0);
// A client's answer to the server's more_blob: {"data":[±N,<piece>]}; the count is
// space-padded when the piece says so (BlobPieces(..., padded=true)).
std::string BlobChunk(const BinaryBlock& piece);

}  // namespace norvane::remote
