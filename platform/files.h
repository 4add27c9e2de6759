// Files where Linux and Windows differ: how a file is opened, who may read it, and which
// file a path names.
//
// Threading: plain functions, callable from any thread.
#pragma once

#include <fcntl.h>

#include <cstdint>
#include <string>

namespace norvane::platform {

// Flags every ::open of the project adds: not inherited by child processes, and on Windows
// binary, so that the bytes read and written are the file's own (no CR LF translation).
#ifdef _WIN32
inline constexpr int kOpenFlags = O_BINARY | O_NOINHERIT;
#else
inline constexpr int kOpenFlags = O_CLOEXEC;
#endif

// Whether a file that a program holds open can be removed or renamed: on Linux it can; on
// Windows the system refuses (a sharing violation) while SQLite holds a database open.
#ifdef _WIN32
inline constexpr bool kOpenFilesCanBeRemoved = false;
#else
inline constexpr bool kOpenFilesCanBeRemoved = true;
#endif

// Makes the open file `fd` readable and writable by its owner only: mode 0600 on Linux; on
// Windows a protected access list (nothing inherited from the folder) that grants the
// owner full control and no one else anything. False with errno set when it could not.
bool RestrictToOwner(int fd);

// Whether users other than the file's owner may read the file: any permission bit for the
// group or others on Linux; on Windows an entry of the file's access list that lets
// someone other than the owner, SYSTEM or the Administrators read it (or no access list at
// all, which lets everyone in). False when the file cannot be examined.
bool ReadableByOthers(const std::string& path);

// The command an operator runs to make the file at `path` readable by its owner only:
// chmod on Linux, icacls on Windows.
std::string OwnerOnlyCommand(const std::string& path);

// Whether the file is readable and writable by its owner only, as RestrictToOwner leaves
// it: mode 0600 on Linux; on Windows a protected access list whose only entry grants the
// owner full control.
bool OwnerOnly(const std::string& path);

// Lets every user read and write the file: mode 0777 on Linux, an entry for Everyone on
// Windows. False when it could not.
bool OpenToEveryone(const std::string& path);

// Which file a path names, the same as long as the path names the same file: the device
// and inode on Linux, the volume's serial number and the file index on Windows.
struct FileId {
  std::uint64_t device = 0;
  std::uint64_t index = 0;
  bool operator==(const FileId&) const = default;
  auto operator<=>(const FileId&) const = default;
};
// 0 and `id` filled, or the errno value of the failure (ENOENT: no such file).
int IdentifyFile(const std::string& path, FileId& id);

// The name under which an ODBC driver finds the file `path`: `path` itself, except for a
// Windows program run by wine, whose ODBC drivers are the host's (wine's odbc32 hands the
// calls to unixODBC) and open files by their Unix names.
std::string DriverPath(const std::string& path);

// Makes a new folder named `pattern` with its last six characters ("XXXXXX") replaced so
// that the name is new; `pattern` holds the name made. False when no folder was made.
bool MakeUniqueFolder(std::string& pattern);

}  // namespace norvane::platform
