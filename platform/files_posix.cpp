/*
 * Implements the file helpers with POSIX calls: permission bits through stat, chmod and fchmod, a
 * file's identity from stat's device and inode, and unique folders through mkdtemp.
 */
#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>

#include "platform/files.h"

namespace norvane::platform {

bool RestrictToOwner(int fd) { return ::fchmod(fd, 0600) == 0; }

bool ReadableByOthers(const std::string& path) {
  struct stat st {};
  // 077 selects the group and other bits; a file that cannot be examined counts as not readable by
  // others.
  return ::stat(path.c_str(), &st) == 0 && (st.st_mode & 077) != 0;
}

std::string OwnerOnlyCommand(const std::string& path) { return "chmod 600 " + path; }

bool OwnerOnly(const std::string& path) {
  struct stat st {};
  // The permission bits must be exactly 0600: 0400 or 0700 both give false.
  return ::stat(path.c_str(), &st) == 0 && (st.st_mode & 0777) == 0600;
}

bool OpenToEveryone(const std::string& path) { return ::chmod(path.c_str(), 0777) == 0; }

int IdentifyFile(const std::string& path, FileId& id) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return errno;
  id = FileId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
  return 0;
}

std::string DriverPath(const std::string& path) { return path; }

bool MakeUniqueFolder(std::string& pattern) { return ::mkdtemp(pattern.data()) != nullptr; }

}  // namespace norvane::platform
