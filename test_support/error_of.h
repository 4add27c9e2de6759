// The message of the exception a piece of test code raises.
#pragma once

#include <exception>
#include <string>

namespace norvane::test_support {

// What `f` raised as an E (by default any standard exception); "<no error>" when it
// returned. Exceptions of other types pass through.
template <class E = std::exception, class F>
std::string ErrorOf(F&& f) {
  try {
    f();
  } catch (const E& e) {
    return e.what();
  }
  return "<no error>";
}

}  // namespace norvane::test_support
