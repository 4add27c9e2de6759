// The system's error values. Every error that a user or a peer can cause is one of
// these, carrying the exact message text the user sees (UTF-8) and the name of its
// class, which the remote-call host sends back with the message.
#pragma once

#include <stdexcept>
#include <string>

namespace norvane {

class Exception : public std::runtime_error {
 public:
  explicit Exception(const std::string& message, const char* class_name = "Exception")
      : std::runtime_error(message), class_name_(class_name) {}
  const char* ClassName() const noexcept { return class_name_; }

 private:
  const char* class_name_;
};

// A text that does not convert to the number, date or time asked for.
class EConvertError : public Exception {
 public:
  explicit EConvertError(const std::string& message) : Exception(message, "EConvertError") {}
};

// A file that cannot be opened or created.
class EFOpenError : public Exception {
 public:
  explicit EFOpenError(const std::string& message) : Exception(message, "EFOpenError") {}
};
class EFCreateError : public Exception {
 public:
  explicit EFCreateError(const std::string& message) : Exception(message, "EFCreateError") {}
};

// Anything the data set layer or a database backend reports. Backend messages are kept
// as the backend gave them.
class EDatabaseError : public Exception {
 public:
  explicit EDatabaseError(const std::string& message, const char* class_name = "EDatabaseError")
      : Exception(message, class_name) {}

  // The database's own code for the error, where the backend tells it: the SQLSTATE
  // ("40001": the transaction was chosen as a deadlock victim) and the server's native
  // error number (1205 on SQL Server for the same). Empty and 0 when not told.
  const std::string& SqlState() const { return sql_state_; }
  int NativeError() const { return native_error_; }
  EDatabaseError& WithCode(std::string sql_state, int native_error) {
    sql_state_ = std::move(sql_state);
    native_error_ = native_error;
    return *this;
  }

 private:
  std::string sql_state_;
  int native_error_ = 0;
};

// The database cannot be used at all: a connection that cannot be made, settings that cannot
// be read, a database file that is missing, not a database, read-only or removed or replaced
// while in use. Clients see it as an EDatabaseError; the connection concerned is opened afresh
// by a later command.
class EDatabaseUnavailable : public EDatabaseError {
 public:
  explicit EDatabaseUnavailable(const std::string& message) : EDatabaseError(message) {}
};

// A posted change that found no row to change: someone changed or deleted the row
// since it was read.
class EUpdateCountError : public EDatabaseError {
 public:
  explicit EUpdateCountError(const std::string& message)
      : EDatabaseError(message, "EUpdateCountError") {}
};

}  // namespace norvane
