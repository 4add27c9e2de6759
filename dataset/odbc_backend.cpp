#include "dataset/backend.h"
#include "rtl/exception.h"

namespace norvane::data {

std::unique_ptr<Backend> OpenOdbc(const OdbcSettings&) {
  throw EDatabaseError("ODBC backend not built yet");
}

}  // namespace norvane::data
