// Temporary folders for tests, and the running test's name as a file name.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace norvane::test_support {

// A new, empty folder below the system's temporary folder, named from `prefix` and made
// unique by mkdtemp; removed with everything in it when the object goes. A folder that
// cannot be made is a (non-fatal) failure of the running test, and path() is then empty.
class TempFolder {
 public:
  explicit TempFolder(std::string_view prefix);
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // The path of a file inside the folder.
  std::string File(std::string_view name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// The running test's name ("Case/Param" of a parameterised one with '_' for '/'), fit for
// a file name; empty outside a test.
std::string CurrentTestName();

}  // namespace norvane::test_support
