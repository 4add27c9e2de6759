/*
 * Makes a fresh folder below the system's temporary folder whose unique suffix replaces the six
 * X's of the pattern, and keeps its path only when that succeeds, so an empty path marks a folder
 * that was never made. The destructor removes the whole tree, with errors ignored. CurrentTestName
 * gives the running gtest name in a form usable as a file name.
 */
#include "test_support/temp_folder.h"

#include <gtest/gtest.h>

#include <system_error>

#include "platform/files.h"

namespace norvane::test_support {

namespace fs = std::filesystem;

TempFolder::TempFolder(std::string_view prefix) {
  std::string pattern = (fs::temp_directory_path() / std::string(prefix)).string() + "-XXXXXX";
  if (!platform::MakeUniqueFolder(pattern)) {
    ADD_FAILURE() << "cannot make a temporary folder " << pattern;
    return;
  }
  path_ = pattern;
}

TempFolder::~TempFolder() {
  if (path_.empty()) return;
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

std::string CurrentTestName() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  if (info == nullptr) return {};
  std::string name = info->name();
  // A parameterised test's name holds a '/', which would otherwise add a folder level to any path
  // built from it.
  for (char& c : name) {
    if (c == '/') c = '_';
  }
  return name;
}

}  // namespace norvane::test_support
