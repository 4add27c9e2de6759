// The resend guard. A phone that got no answer to a request sends the same text again; run
// twice, an order would be stored twice. So every command that stores its rows also stores,
// in the same transaction, the SHA-256 of its request text and the answer it gave (the
// table tables::kResendTable). A request whose text equals one answered less than the
// window ago (SessionEnvironment::resend_window_seconds) whose answer is not known to have
// reached the phone is not run: it gets the answer recorded then, and nothing is written.
//
// An answer is known to have reached the phone once the same connection sends anything
// after it, or closes in order (the host calls AnswerReceived). Then a request of the same
// text is a new one: a second round of the same items for a table is a real order.
// A command that fails records nothing, and a resend of it runs afresh.
//
// The lookup and the record are made inside the command's transaction, under the lock
// that the transaction holds (on SQL Server the lookup locks the text's key range until
// commit), so that two identical requests on two connections are never both run.
//
// Where the table is missing, requests are run as they come; the operator is told once per
// process how to add it. The table is looked for once per open of the data-link connection.
//
// Runs on the session's thread with the session's instance, like ReverseString.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "database/server_methods.h"
#include "dataset/backend.h"
#include "rtl/ustring.h"

namespace norvane {

// The log pane's line for a request answered from the record.
inline constexpr char16_t kRepeatedRequestLine[] = u"Pedido repetido: resposta anterior reenviada";

// 64 lowercase hexadecimal digits: the SHA-256 of the text in UTF-8.
std::string RequestDigest(const UString& text);

class ResendGuard {
 public:
  // For one call of ReverseString on `self` with `request`; on a data-link connection
  // opened since the instance last looked, looks for the table (outside any transaction).
  ResendGuard(TServerMethods1& self, const UString& request);
  ResendGuard(const ResendGuard&) = delete;
  ResendGuard& operator=(const ResendGuard&) = delete;

  // Whether this call is guarded: a window above 0, a connected data-link connection and
  // the table present.
  bool Active() const { return active_; }

  // Inside the command's transaction, before anything is written: the answer of an earlier
  // identical request within the window whose answer is not known received. When there is
  // one, the log pane says the request was repeated. A lookup the database refuses turns
  // the guard off for this call.
  std::optional<UString> EarlierAnswer();
  // Inside the command's transaction, just before it commits: records the answer (and now
  // and then deletes the rows past the window). Errors are the database's.
  void Record(const UString& answer);
  // Once the transaction has committed: the answer recorded or repeated is the one this
  // instance waits to hear was received.
  void Committed();

 private:
  TServerMethods1& self_;
  bool active_ = false;
  std::string digest_;
  int64_t now_ = 0;
  int64_t row_ = 0;  // recorded or repeated
};

// The client has spoken again since its last answer, or closed its connection in order:
// marks that answer received (one update on the data-link connection, committed at once).
// Does nothing when no answer waits. A database error leaves it waiting for the next call;
// one that leaves the database unusable (a file removed or replaced, say) is kept for the
// next call of ReverseString to fail with, as if that call had met it.
void AnswerReceived(TServerMethods1& self);

// Raises, once, the error that AnswerReceived kept.
void RaiseKeptFailure(TServerMethods1& self);

// Whether the database has the table. Errors are the database's.
bool ResendTablePresent(data::Backend& backend);

// Creates the table and its indexes (tables::ResendTableStatements in the backend's
// dialect) in one transaction. Errors are the database's (the table exists already, say).
void CreateResendTable(data::Backend& backend);

// The operator's notice of a missing table is given once per process; tests that look for
// it again call this first.
void ForgetResendNoticeForTesting();

}  // namespace norvane
