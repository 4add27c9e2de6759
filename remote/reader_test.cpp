// The streaming message reader: framing, handshake, limits and malformed input.
#include "remote/reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "remote/test_bytes.h"

namespace norvane::remote {
namespace {

using testing::Hex;
using Kind = ReadResult::Kind;

// The worked execute request: a data block of 5 bytes.
const std::string kExecute =
    Hex("7B 22 6D 65 74 68 6F 64 22 3A 22 65 78 65 63 75 74 65 22 2C 22 70 61 72 61 6D 73 22 3A"
        "5B 7B 22 68 61 6E 64 6C 65 22 3A 5B 31 5D 7D 2C 7B 22 64 61 74 61 22 3A 5B 35 2C"
        "23 61 62 63 C0 5D 7D 5D 7D");
// Two more messages for the multi-message tests; neither holds a binary block.
const std::string kPrepare =
    R"({"method":"prepare","params":[-1,false,"DataSnap.ServerMethod","TServerMethods1.ReverseString"]})";
const std::string kDisconnect = R"({"method":"disconnect","params":[0]})";

// Collects queued results up to and including the first error. The loop must stop there, because
// Next repeats an error forever.
std::vector<ReadResult> Drain(MessageReader& r) {
  std::vector<ReadResult> out;
  for (ReadResult x = r.Next(); x.kind != Kind::kNeedMore; x = r.Next()) {
    const bool error = x.kind == Kind::kError;
    out.push_back(std::move(x));
    if (error) break;
  }
  return out;
}

// The JSON model that kExecute must parse to; its data key carries a BinaryBlock rather than an
// array.
Json ExpectedExecute() {
  return Json::Obj(
      {{u"method", Json::Str(u"execute")},
       {u"params", Json::Arr({Json::Obj({{u"handle", Json::Arr({Json::Int(1)})}}),
                              Json::Obj({{u"data", Json::Binary(Hex("23 61 62 63 C0"))}})})}});
}

// One Feed of the whole request yields one message and leaves no bytes pending.
TEST(MessageReader, WorkedExecuteRequestParses) {
  MessageReader r(1 << 20, MessageReader::Role::kPlain);
  r.Feed(kExecute);
  auto got = Drain(r);
  ASSERT_EQ(got.size(), 1u);
  ASSERT_EQ(got[0].kind, Kind::kMessage) << got[0].error;
  EXPECT_EQ(got[0].message, ExpectedExecute());
  EXPECT_EQ(got[0].message.FirstKey(), u"method");
  EXPECT_EQ(r.pending_bytes(), 0u);
}

// Every split from 0 to the full length, so reads end inside keys, counts, raw payload bytes and
// between messages. The framing state must carry over from one Feed call to the next unchanged.
TEST(MessageReader, SplitAtEveryBytePositionGivesTheSameMessages) {
  const std::string stream = kPrepare + kExecute + kDisconnect;
  for (std::size_t split = 0; split <= stream.size(); ++split) {
    MessageReader r(1 << 20, MessageReader::Role::kPlain);
    r.Feed(std::string_view(stream).substr(0, split));
    auto got = Drain(r);
    r.Feed(std::string_view(stream).substr(split));
    auto rest = Drain(r);
    got.insert(got.end(), rest.begin(), rest.end());
    ASSERT_EQ(got.size(), 3u) << "split at " << split;
    for (const auto& g : got)
      ASSERT_EQ(g.kind, Kind::kMessage) << "split at " << split << ": " << g.error;
    EXPECT_EQ(got[0].message.At(u"method").AsString(), u"prepare") << split;
    EXPECT_EQ(got[1].message, ExpectedExecute()) << split;
    EXPECT_EQ(got[2].message.At(u"method").AsString(), u"disconnect") << split;
  }
}

// Feeding one byte at a time exercises Step and single-byte runs; no message may appear before the
// final closing brace.
TEST(MessageReader, ByteAtATimeNeverYieldsEarly) {
  MessageReader r(1 << 20, MessageReader::Role::kPlain);
  for (std::size_t i = 0; i + 1 < kExecute.size(); ++i) {
    r.Feed(kExecute.substr(i, 1));
    ASSERT_EQ(r.Next().kind, Kind::kNeedMore) << "after byte " << i;
  }
  r.Feed(kExecute.substr(kExecute.size() - 1));
  EXPECT_EQ(r.Next().kind, Kind::kMessage);
}

// The count 6 makes the reader copy the six payload bytes without looking at them, so none of them
// changes the depth or the string state.
TEST(MessageReader, RawPayloadMayHoldQuotesAndBraces) {
  // Payload: " { } ] \ and a byte that looks like the end of the message.
  const std::string payload = "\"{}]\\}";
  const std::string msg = R"({"result":[{"rows":[0]},{"data":[6,)" + payload + "]}]}";
  MessageReader r(1 << 20, MessageReader::Role::kPlain);
  r.Feed(msg + kDisconnect);
  auto got = Drain(r);
  ASSERT_EQ(got.size(), 2u);
  ASSERT_EQ(got[0].kind, Kind::kMessage) << got[0].error;
  EXPECT_EQ(got[0].message.At(u"result").At(1).At(u"data").AsBinary().payload, payload);
  EXPECT_EQ(got[1].kind, Kind::kMessage);
}

// A count of -3 still skips three bytes, and the spaces after -2 are skipped in kCountEnd before
// the comma. Both payloads hold framing characters that must not be interpreted.
TEST(MessageReader, NegativeCountSkipsItsMagnitudeAndPaddedCountIsAccepted) {
  // A last table block (N < 0) and a client blob chunk with its space-padded count.
  MessageReader r(1 << 20, MessageReader::Role::kPlain);
  r.Feed(R"({"data":[-3,}}}]}{"data":[-2       ,"{]})");
  auto got = Drain(r);
  ASSERT_EQ(got.size(), 2u);
  ASSERT_EQ(got[0].kind, Kind::kMessage) << got[0].error;
  EXPECT_EQ(got[0].message.At(u"data").AsBinary(), (BinaryBlock{-3, "}}}"}));
  ASSERT_EQ(got[1].kind, Kind::kMessage) << got[1].error;
  EXPECT_EQ(got[1].message.At(u"data").AsBinary(), (BinaryBlock{-2, "\"{"}));
}

// A zero count closed by ']' is an empty block, and the space between the two messages is skipped
// in kIdle.
TEST(MessageReader, EmptyTableBlockAndMetadataAndEscapedKeys) {
  MessageReader r(1 << 20, MessageReader::Role::kPlain);
  // "d\u0061ta" is an ordinary key (keys are compared literally): its array is JSON.
  r.Feed(R"({"data":[0]} {"metadata":[2,{}],"d\u0061ta":[1,2]})");
  auto got = Drain(r);
  ASSERT_EQ(got.size(), 2u);
  ASSERT_EQ(got[0].kind, Kind::kMessage) << got[0].error;
  EXPECT_EQ(got[0].message.At(u"data").AsBinary(), (BinaryBlock{0, ""}));
  ASSERT_EQ(got[1].kind, Kind::kMessage) << got[1].error;
  EXPECT_EQ(got[1].message.At(u"metadata").AsBinary().payload, "{}");
  EXPECT_EQ(got[1].message.At(u"data").At(1).AsInt(), 2);
}

// Each split ends a read inside a different key. This checks that capturing keys across Feed calls
// keeps the longer keys ordinary while the real data key still opens a block.
TEST(MessageReader, KeysThatOnlyBeginWithABlockKeyAreOrdinaryWhereverTheReadsSplit) {
  const std::string stream = R"({"datas":[1,2],"metadata_x":[3],"data":[2,{]]})";
  for (std::size_t split = 0; split <= stream.size(); ++split) {
    MessageReader r(1 << 20, MessageReader::Role::kPlain);
    r.Feed(std::string_view(stream).substr(0, split));
    r.Feed(std::string_view(stream).substr(split));
    auto got = Drain(r);
    ASSERT_EQ(got.size(), 1u) << "split at " << split;
    ASSERT_EQ(got[0].kind, Kind::kMessage) << "split at " << split << ": " << got[0].error;
    EXPECT_EQ(got[0].message.At(u"datas").At(1).AsInt(), 2) << split;
    EXPECT_EQ(got[0].message.At(u"metadata_x").At(0).AsInt(), 3) << split;
    EXPECT_EQ(got[0].message.At(u"data").AsBinary(), (BinaryBlock{2, "{]"})) << split;
  }
}

// Whitespace is allowed around keys, colons and brackets and after the count, but none of it is
// trimmed from the payload.
TEST(MessageReader, WhitespaceBetweenTokensIsAccepted) {
  MessageReader r(1 << 20, MessageReader::Role::kPlain);
  r.Feed("\r\n { \"method\" :\t\"execute\" , \"params\" : [ { \"data\" : [ 2 ,\x20\x7B ] } ] }\n");
  auto got = Drain(r);
  ASSERT_EQ(got.size(), 1u);
  ASSERT_EQ(got[0].kind, Kind::kMessage) << got[0].error;
  // The payload starts right after the comma, whitespace included.
  EXPECT_EQ(got[0].message.At(u"params").At(0).At(u"data").AsBinary().payload, " {");
}

// Each prefix stops inside a message: at the opening brace, inside a string, after the count,
// inside the payload, after a backslash, and after the payload with the outer object still open at
// depth one.
TEST(MessageReader, TruncatedInputNeverYieldsAMessage) {
  const std::vector<std::string> prefixes = {
      "{",
      R"({"method":"exe)",
      R"({"method":"execute","params":[{"data":[5,)",
      R"({"method":"execute","params":[{"data":[5,#ab)",
      R"({"a":"\)",
      R"({"method":"execute","params":[{"data":[5,#abc)"
      "\xC0"
      "]}]",
  };
  for (const auto& p : prefixes) {
    MessageReader r(1 << 20, MessageReader::Role::kPlain);
    r.Feed(p);
    EXPECT_EQ(r.Next().kind, Kind::kNeedMore) << p;
  }
}

// Each case must fail, and a valid message fed afterwards must not hide the error, because Feed
// drops bytes after a failure and Next repeats it.
TEST(MessageReader, MalformedInputIsAnErrorThatStays) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  // Some cases fail in the framing (the leading byte, block counts, nesting); the rest fail in the
  // parser once the brackets balance. The deep case expects '{' plus 200 '[' to pass the nesting
  // limit.
  const std::vector<Case> cases = {
      {"not an object", "[1,2]"},
      {"garbage first", "hello"},
      {"bad literal", R"({"a":tru})"},
      {"fraction", R"({"a":1.5})"},
      {"missing colon", R"({"a" 1})"},
      {"trailing comma", R"({"a":1,})"},
      {"mismatched brackets", R"({"a":[1}])"},
      {"bad unicode escape", R"({"a":"\u12G4"})"},
      {"integer overflow", R"({"a":9223372036854775808})"},
      {"block without count", R"({"data":[,1]})"},
      {"block count then garbage", R"({"data":[3x]})"},
      {"block count without payload", R"({"data":[3]})"},
      {"block minus only", R"({"data":[-,]})"},
      {"junk after payload", R"({"data":[1,x,2]})"},
      {"too deep", "{\"a\":" + std::string(200, '[')},
  };
  for (const auto& c : cases) {
    MessageReader r(1 << 20, MessageReader::Role::kPlain);
    r.Feed(c.bytes);
    ReadResult first = r.Next();
    EXPECT_EQ(first.kind, Kind::kError) << c.name;
    EXPECT_FALSE(first.error.empty()) << c.name;
    r.Feed(kDisconnect);
    EXPECT_EQ(r.Next().kind, Kind::kError) << c.name << ": the error must stay";
  }
}

// With a limit of 64 the string run no longer fits, so the bytes go through Append one at a time
// and the 65th fails; the buffer is then freed.
TEST(MessageReader, OversizedMessageFailsBeforeBufferingTheRest) {
  MessageReader r(64, MessageReader::Role::kPlain);
  std::string big = R"({"method":"x","params":[")" + std::string(100, 'a');
  r.Feed(big);
  ReadResult res = r.Next();
  ASSERT_EQ(res.kind, Kind::kError);
  EXPECT_NE(res.error.find("limit"), std::string::npos) << res.error;
  EXPECT_EQ(r.pending_bytes(), 0u);
  // A message of exactly the limit is fine.
  MessageReader ok(kDisconnect.size(), MessageReader::Role::kPlain);
  ok.Feed(kDisconnect);
  EXPECT_EQ(ok.Next().kind, Kind::kMessage);
}

// With a limit of 1000, each count fails while its digits or its comma are read, before any
// payload arrives. 5000 and the huge values pass the limit during the digits, and 990 passes what
// is left after the 13 bytes already held.
TEST(MessageReader, AbsurdBlockCountFailsAtTheCount) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {"over the limit", R"({"data":[5000,)"},
      {"huge", R"({"data":[99999999999999999999999999,)"},
      {"huge negative", R"({"data":[-9223372036854775808,)"},
      {"over what is left of the limit", R"({"data":[990,)"},
  };
  for (const auto& c : cases) {
    MessageReader r(1000, MessageReader::Role::kPlain);
    r.Feed(c.bytes);
    ReadResult res = r.Next();
    EXPECT_EQ(res.kind, Kind::kError) << c.name;
    // Fail clears the buffer, so nothing close to the limit stays held.
    EXPECT_LT(r.pending_bytes(), 1000u) << c.name;
  }
}

// The five query bytes give a handshake result, and the message in the same Feed follows it.
TEST(MessageReader, ServerRoleHandshakeQueryIsReportedThenMessages) {
  MessageReader r(1 << 20, MessageReader::Role::kServer);
  r.Feed(Hex("05 05 05 05 05") + kDisconnect);
  auto got = Drain(r);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].kind, Kind::kHandshake);
  EXPECT_EQ(got[1].kind, Kind::kMessage);
}

// Whatever the split, the first byte '{' is not the query, so the reader leaves the handshake
// window and frames the message.
TEST(MessageReader, ServerRoleWithoutHandshakeKeepsTheBytes) {
  for (std::size_t split = 0; split <= 6; ++split) {
    MessageReader r(1 << 20, MessageReader::Role::kServer);
    r.Feed(kDisconnect.substr(0, split));
    r.Feed(kDisconnect.substr(split));
    auto got = Drain(r);
    ASSERT_EQ(got.size(), 1u) << split;
    ASSERT_EQ(got[0].kind, Kind::kMessage) << got[0].error;
    EXPECT_EQ(got[0].message.At(u"method").AsString(), u"disconnect");
  }
}

// Two query bytes followed by '{' are fed again as plain input, and 0x05 cannot start a message.
TEST(MessageReader, ServerRolePartialQueryIsNotAHandshake) {
  MessageReader r(1 << 20, MessageReader::Role::kServer);
  r.Feed(Hex("05 05") + kDisconnect);
  EXPECT_EQ(r.Next().kind, Kind::kError);
}

// The answer may arrive in pieces, and the message after it is framed within the same Feed.
TEST(MessageReader, ClientRoleReadsTheAnswerAndRefusesFilters) {
  MessageReader r(1 << 20, MessageReader::Role::kClient);
  r.Feed(Hex("06 00 00"));
  EXPECT_EQ(r.Next().kind, Kind::kNeedMore);
  r.Feed(Hex("00 00") + R"({"result":[0,"DataSnap",2]})");
  auto got = Drain(r);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].kind, Kind::kHandshake);
  EXPECT_EQ(got[1].kind, Kind::kMessage);

  // A first byte of 0x0D is refused as a request for filters.
  MessageReader filtered(1 << 20, MessageReader::Role::kClient);
  filtered.Feed(Hex("0D 00 00 00 53"));
  EXPECT_EQ(filtered.Next().kind, Kind::kError);
}

}  // namespace
}  // namespace norvane::remote
