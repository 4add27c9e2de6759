// Exact bytes of the session's messages, checked byte for byte.
#include "remote/messages.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "remote/reader.h"
#include "remote/test_bytes.h"

namespace norvane::remote {
namespace {

using testing::Hex;
using testing::ToHex;

// Descriptors for the prepare case. The expected reply shows each one as a nine-element array
// whose values follow these fields in order, with kString written as 26, kIn as 1 and kReturn as
// 4.
const std::vector<ParamDesc> kReverseStringParams = {
    {DataType::kString, 0, Direction::kIn, 0, 0, u"Value", 0, 0, 0, u""},
    {DataType::kString, 0, Direction::kReturn, 0, 0, u"ReturnParameter", 0, 0, 0, u""},
};

// Builds a row in which every field is written as DataType::kString. Entries may be
// std::monostate, as the execute cases use for the parameter that carries no value.
std::string Row(std::initializer_list<FieldValue> strings) {
  RowWriter w;
  for (const FieldValue& v : strings) w.Add(DataType::kString, v);
  return w.bytes();
}

// One row of the byte table: a label printed on failure, the bytes the builder returned, and the
// bytes expected.
struct MessageCase {
  const char* name;
  std::string built;
  std::string expected;
};

// Whole messages are compared as strings. Cases that carry binary row bytes spell them with Hex,
// because those bytes are not printable JSON text.
TEST(Messages, ByteExactTable) {
  const std::vector<MessageCase> cases = {
      {"handshake query", HandshakeQuery(), Hex("05 05 05 05 05")},
      {"handshake answer", HandshakeAnswer(), Hex("06 00 00 00 00")},
      {"connect success", ConnectReply(), R"({"result":[0,"DataSnap",2]})"},
      {"credentials refused", CredentialsRejectedReply(),
       R"({"error":{"name":"TDBXError","code":0,"message":"Remote error: Authentication manager )"
       R"(rejected user credentials. This may due to invalid combination of DS user name and password"}})"},
      {"connect request",
       ConnectRequest({{u"DriverName", u"DataSnap"},
                       {u"HostName", u"192.168.0.5"},
                       {u"Port", u"211"},
                       {u"CommunicationProtocol", u"tcp/ip"},
                       {u"DatasnapContext", u"datasnap/"},
                       {u"DSAuthenticationUser", u"joe"},
                       {u"DSAuthenticationPassword", u"secret"},
                       {u"DriverUnit", u"Data.DBXDataSnap"},
                       {u"UNLICENSED_DRIVERS", u"0"}}),
       R"({"method":"connect","params":[{"DriverName":"DataSnap","HostName":"192.168.0.5","Port":"211",)"
       R"("CommunicationProtocol":"tcp/ip","DatasnapContext":"datasnap/","DSAuthenticationUser":"joe",)"
       R"("DSAuthenticationPassword":"secret","DriverUnit":"Data.DBXDataSnap","UNLICENSED_DRIVERS":"0"}]})"},
      {"GetDatabase request", ExecuteUnpreparedRequest(u"Dbx.MetaData", u"GetDatabase"),
       R"({"method":"execute","params":[{"fields":[-1,false,"Dbx.MetaData","GetDatabase"]}]})"},
      {"reader_close", ReaderCloseRequest(1, 0), R"({"method":"reader_close","params":[1,0]})"},
      {"vendor_property reply", VendorPropertyReply(), R"({"result":[""]})"},
      {"prepare request", PrepareRequest(u"TServerMethods1.ReverseString"),
       R"({"method":"prepare","params":[-1,false,"DataSnap.ServerMethod","TServerMethods1.ReverseString"]})"},
      {"prepare reply", PrepareReply(1, kReverseStringParams),
       R"({"result":[{"handle":[1]},{"fields":[0,false]},{"parameters":[2,[26,0,1,0,0,"Value",0,0,0],)"
       R"([26,0,4,0,0,"ReturnParameter",0,0,0]]}]})"},
      {"execute request", ExecuteRequest(1, Row({UString(u"abc"), std::monostate{}})),
       Hex("7B 22 6D 65 74 68 6F 64 22 3A 22 65 78 65 63 75 74 65 22 2C 22 70 61 72 61 6D 73 22 3A"
           "5B 7B 22 68 61 6E 64 6C 65 22 3A 5B 31 5D 7D 2C 7B 22 64 61 74 61 22 3A 5B 35 2C"
           "23 61 62 63 C0 5D 7D 5D 7D")},
      {"execute reply", ExecuteReply(Row({std::monostate{}, UString(u"cba")})),
       Hex("7B 22 72 65 73 75 6C 74 22 3A 5B 7B 22 72 6F 77 73 22 3A 5B 30 5D 7D 2C 7B 22 64 61 74 "
           "61"
           "22 3A 5B 35 2C C0 23 63 62 61 5D 7D 5D 7D")},
      {"execute reply without outputs", ExecuteReply(std::nullopt), R"({"result":[{"rows":[0]}]})"},
      {"execute reply with an empty row", ExecuteReply(std::string_view()),
       R"({"result":[{"rows":[0]},{"data":[0]}]})"},
      {"execute request without parameters", ExecuteRequest(3, std::nullopt),
       R"({"method":"execute","params":[{"handle":[3]}]})"},
      {"command_close", CommandCloseRequest(1), R"({"method":"command_close","params":[1]})"},
      {"disconnect", DisconnectRequest(), R"({"method":"disconnect","params":[0]})"},
      {"client more_blob", MoreBlobRequest(1, 7),
       R"({"method":"more_blob","params":[1,1,0,7,true,0]})"},
      {"server more_blob", ServerMoreBlobRequest(1, 0), R"({"more_blob":[1,1,0,0,0]})"},
      {"more_blob reply", MoreBlobReply(BinaryBlock{-2, "ab", false}),
       R"({"result":[{"data":[-2,ab]}]})"},
      {"more_blob reply from a view, last piece", MoreBlobReply(std::string_view("ab"), true),
       R"({"result":[{"data":[-2,ab]}]})"},
      {"more_blob reply from a view, more follows, raw JSON bytes inside",
       MoreBlobReply(std::string_view("a\"}]"), false), R"({"result":[{"data":[4,a"}]]}]})"},
      {"more_blob reply, empty last piece", MoreBlobReply(BinaryBlock{0, "", false}),
       R"({"result":[{"data":[0]}]})"},
      {"more_blob reply from a view, empty last piece", MoreBlobReply(std::string_view(), true),
       R"({"result":[{"data":[0]}]})"},
      {"more_blob reply in parts",
       MoreBlobReplyHead(3, false) + "xyz" + std::string(kMoreBlobReplyTail),
       R"({"result":[{"data":[3,xyz]}]})"},
      {"more_blob reply in parts, empty last piece",
       MoreBlobReplyHead(0, true) + std::string(kMoreBlobReplyTail),
       R"({"result":[{"data":[0]}]})"},
      {"client blob chunk", BlobChunk(BinaryBlock{-1234, std::string(1234, 'z'), true}),
       R"({"data":[-1234    ,)" + std::string(1234, 'z') + "]}"},
      {"method exception",
       ErrorReply(u"Exception", kErrorCodeGeneric, RemoteErrorMessage(u"Estoque insuficiente")),
       R"({"error":{"name":"Exception","code":5,"message":"Remote error: Estoque insuficiente"}})"},
      {"unknown method",
       ErrorReply(kDbxErrorClass, kErrorCodeMethodNotFound,
                  MethodNotFoundMessage(u"TServerMethods1.Foo")),
       R"({"error":{"name":"TDBXError","code":105,"message":"Remote error: TServerMethods1.Foo method not )"
       R"(found in the server method list"}})"},
      {"unknown command type",
       ErrorReply(kDbxErrorClass, kErrorCodeUnknownCommandType,
                  UnknownCommandTypeMessage(u"Dbx.SQL")),
       R"({"error":{"name":"TDBXError","code":30,"message":"Remote error: Dbx.SQL is an unrecognized command type"}})"},
      {"invalid handle",
       ErrorReply(kDbxErrorClass, kErrorCodeInvalidHandle, InvalidCommandHandleMessage(7)),
       R"({"error":{"name":"TDBXError","code":29,"message":"Remote error: Invalid command handle:  7"}})"},
      {"command closed",
       ErrorReply(kDbxErrorClass, kErrorCodeCommandClosed, CommandClosedMessage()),
       R"({"error":{"name":"TDBXError","code":4,"message":"Remote error: Command closed or executed again"}})"},
      {"not authorized",
       ErrorReply(kDbxErrorClass, kErrorCodeNotAuthorized, NotAuthorizedMessage(u"joe")),
       R"({"error":{"name":"TDBXError","code":113,"message":"Remote error: joe is not authorized to perform )"
       R"(the requested action."}})"},
      {"message escaped", ErrorReply(u"Exception", 5, RemoteErrorMessage(u"S\u00E3o \"x\" \u20AC")),
       "{\"error\":{\"name\":\"Exception\",\"code\":5,\"message\":\"Remote error: S" + Hex("E3") +
           "o \\\"x\\\" \\u20AC\"}}"},
  };
  // On a mismatch it prints the case name and the built bytes in hex, since row bytes would not
  // print readably.
  for (const auto& c : cases) EXPECT_EQ(c.built, c.expected) << c.name << "\n" << ToHex(c.built);
}

// Containment is checked against the text built so far. "failed" is already inside "Remote error:
// Outer failed", so it is skipped, while "disk full" and "timeout" are each appended after an LF.
TEST(Messages, CausedByAppendsOnlyInnerMessagesNotAlreadyContained) {
  EXPECT_EQ(RemoteErrorMessage(u"Outer failed", {u"disk full", u"failed", u"timeout"}),
            u"Remote error: Outer failed\nCaused by: disk full\nCaused by: timeout");
  // The LF in the message comes out as the two characters backslash and n in the JSON reply, so
  // ErrorReply escapes it.
  EXPECT_EQ(ErrorReply(u"E", 5, RemoteErrorMessage(u"a", {u"b"})),
            R"({"error":{"name":"E","code":5,"message":"Remote error: a\nCaused by: b"}})");
}

// The reply is two JSON objects back to back with no separator. Hex supplies the binary row bytes,
// which are compared as they stand.
TEST(Messages, GetDatabaseReplyIsByteExact) {
  const std::string expected =
      R"({"result":[{"rows":[0]},{"data":[1,)" + Hex("60") +
      R"(]},{"table":[{"fields":[0,false,1,0,true]},)"
      R"({"columns":[17,["QuoteChar",26,0,0,0,16,0,0],["ProcedureQuoteChar",26,0,0,0,16,0,0],)"
      R"(["MaxCommands",6,0,0,0,0,0,0],["SupportsTransactions",4,0,0,0,0,0,0],)"
      R"(["SupportsNestedTransactions",4,0,0,0,0,0,0],["SupportsRowSetSize",4,0,0,0,0,0,0],)"
      R"(["ProductVersion",26,0,0,0,128,0,0],["ProductName",26,0,0,0,128,0,0],)"
      R"(["QuotePrefix",26,0,0,0,16,0,0],["QuoteSuffix",26,0,0,0,16,0,0],)"
      R"(["SupportsLowerCaseIdentifiers",4,0,0,0,0,0,0],["SupportsUpperCaseIdentifiers",4,0,0,0,0,0,0],)"
      R"(["SupportsSPReturnCode",4,0,0,0,0,0,0],["SupportsParameterMetadata",4,0,0,0,0,0,0],)"
      R"(["SupportsCatalogFunctions",4,0,0,0,0,0,0],["SupportsCatalogs",4,0,0,0,0,0,0],)"
      R"(["SupportsSchemas",4,0,0,0,0,0,0]]}]}]}{"data":[-37,)" +
      Hex("21 22 21 22 64 7F FF FF FF 20 20 20 24 32 30 30 38 28 44 61 74 61 53 6E 61 70 21 22 21 "
          "22"
          "20 20 20 20 20 20 20") +
      "]}";
  // With the default handle 0, the table's fields block starts with 0.
  EXPECT_EQ(GetDatabaseReply(), expected);
}

// Reads the server's bytes as a client would: the handshake first, then the concatenated reply as
// two separate messages.
TEST(Messages, GetDatabaseReplyReadsBackAsTwoMessages) {
  MessageReader r(1 << 16, MessageReader::Role::kClient);
  // The handle passed here is 4, so that the check below can tell it apart from the default 0.
  r.Feed(HandshakeAnswer() + GetDatabaseReply(4));
  ASSERT_EQ(r.Next().kind, ReadResult::Kind::kHandshake);
  ReadResult first = r.Next();
  ASSERT_EQ(first.kind, ReadResult::Kind::kMessage) << first.error;
  // Path: result[2], the table, fields[0], which holds the command handle passed to
  // GetDatabaseReply.
  EXPECT_EQ(first.message.At(u"result").At(2).At(u"table").At(0).At(u"fields").At(0).AsInt(), 4);
  ReadResult second = r.Next();
  ASSERT_EQ(second.kind, ReadResult::Kind::kMessage) << second.error;
  // The count must match the -37 written in the reply's second object.
  const BinaryBlock& rows = second.message.At(u"data").AsBinary();
  EXPECT_EQ(rows.count, -37);
  // Fields are read in column order, each with its column's type: QuoteChar and ProcedureQuoteChar
  // as strings (26), then MaxCommands as an integer (6).
  RowReader row(rows.payload);
  EXPECT_EQ(std::get<UString>(row.Next(DataType::kString)), u"\"");
  EXPECT_EQ(std::get<UString>(row.Next(DataType::kString)), u"\"");
  EXPECT_EQ(std::get<std::int64_t>(row.Next(DataType::kInteger)), 2147483647);
}

}  // namespace
}  // namespace norvane::remote
