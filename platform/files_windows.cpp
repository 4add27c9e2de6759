// Owner-only files on Windows are files with a protected access list that grants their
// owner, and no one else, full control.
#include <windows.h>

// After windows.h.
#include <aclapi.h>
#include <io.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <random>

#include "platform/files.h"

namespace norvane::platform {

namespace {

std::wstring Wide(const std::string& path) { return std::filesystem::path(path).wstring(); }

// Maps the few errors callers tell apart to errno values; every other error becomes EIO.
int ErrnoOf(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
      return EACCES;
    case ERROR_NOT_ENOUGH_MEMORY:
      return ENOMEM;
    default:
      return EIO;
  }
}

// The SID of the process's user (the owner of the files it creates).
bool UserSid(std::string& buffer) {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  // The first call only reports the size; the buffer then holds a TOKEN_USER whose Sid points
  // inside the buffer, so the buffer must outlive any use of that SID.
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  buffer.assign(size, '\0');
  const bool ok = size != 0 && ::GetTokenInformation(token, TokenUser, buffer.data(), size, &size);
  ::CloseHandle(token);
  return ok;
}

// The SIDs whose read access does not count as others': the file's owner, LocalSystem and the
// Administrators group.
bool IsTrusted(PSID sid, PSID owner) {
  if (owner != nullptr && ::EqualSid(sid, owner)) return true;
  return ::IsWellKnownSid(sid, WinLocalSystemSid) ||
         ::IsWellKnownSid(sid, WinBuiltinAdministratorsSid);
}

}  // namespace

bool RestrictToOwner(int fd) {
  const auto handle = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
  std::string user;
  // Both an invalid descriptor and a failed SID lookup report EBADF.
  if (handle == INVALID_HANDLE_VALUE || !UserSid(user)) {
    errno = EBADF;
    return false;
  }
  PSID sid = reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid;
  EXPLICIT_ACCESS_W access{};
  access.grfAccessPermissions = GENERIC_ALL;
  // SET_ACCESS over no existing list builds a list whose single entry grants the user full
  // control.
  access.grfAccessMode = SET_ACCESS;
  access.grfInheritance = NO_INHERITANCE;
  access.Trustee.TrusteeForm = TRUSTEE_IS_SID;
  access.Trustee.TrusteeType = TRUSTEE_IS_USER;
  access.Trustee.ptstrName = static_cast<LPWSTR>(sid);
  PACL acl = nullptr;
  if (::SetEntriesInAclW(1, &access, nullptr, &acl) != ERROR_SUCCESS) {
    errno = ENOMEM;
    return false;
  }
  // The descriptor's handle has no right to change the access list: set it by the name.
  std::wstring name(32768, L'\0');
  // A result of 0 is a failure and one not below the buffer's 32768 characters means the name did
  // not fit; either way rc keeps ERROR_PATH_NOT_FOUND, reported as ENOENT.
  const DWORD length =
      ::GetFinalPathNameByHandleW(handle, name.data(), static_cast<DWORD>(name.size()), 0);
  DWORD rc = ERROR_PATH_NOT_FOUND;
  if (length > 0 && length < name.size()) {
    name.resize(length);
    // The protected flag stops the folder's entries from being inherited, so the new entry is the
    // only one.
    rc = ::SetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT,
                                 DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                 nullptr, nullptr, acl, nullptr);
  }
  ::LocalFree(acl);
  if (rc != ERROR_SUCCESS) {
    errno = ErrnoOf(rc);
    return false;
  }
  return true;
}

bool ReadableByOthers(const std::string& path) {
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  std::wstring wide = Wide(path);
  if (::GetNamedSecurityInfoW(wide.c_str(), SE_FILE_OBJECT,
                              OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                              nullptr, &dacl, nullptr, &descriptor) != ERROR_SUCCESS) {
    return false;
  }
  // The loop stops at the first entry that lets someone other than a trusted SID read.
  bool readable = dacl == nullptr;  // no access list: everyone may do anything
  for (DWORD i = 0; !readable && dacl != nullptr && i < dacl->AceCount; ++i) {
    void* entry = nullptr;
    if (!::GetAce(dacl, i, &entry)) continue;
    const auto* header = static_cast<ACE_HEADER*>(entry);
    // Only allow entries count; deny and other entry types are skipped.
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    const auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(entry);
    // Any one of these rights counts as read access.
    const ACCESS_MASK read = FILE_READ_DATA | GENERIC_READ | GENERIC_ALL;
    if ((allowed->Mask & read) == 0) continue;
    // The SID is stored inside the entry, starting at SidStart.
    PSID sid = const_cast<DWORD*>(&allowed->SidStart);
    if (!IsTrusted(sid, owner)) readable = true;
  }
  ::LocalFree(descriptor);
  return readable;
}

std::string OwnerOnlyCommand(const std::string& path) {
  return "icacls \"" + path + "\" /inheritance:r /grant:r \"%USERNAME%:F\"";
}

bool OwnerOnly(const std::string& path) {
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const std::wstring wide = Wide(path);
  if (::GetNamedSecurityInfoW(wide.c_str(), SE_FILE_OBJECT,
                              OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                              nullptr, &dacl, nullptr, &descriptor) != ERROR_SUCCESS) {
    return false;
  }
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  // Requires an access list of exactly one entry whose descriptor is marked protected; the entry
  // itself is checked below.
  bool only = dacl != nullptr && dacl->AceCount == 1 &&
              ::GetSecurityDescriptorControl(descriptor, &control, &revision) &&
              (control & SE_DACL_PROTECTED) != 0;
  void* entry = nullptr;
  if (only && ::GetAce(dacl, 0, &entry)) {
    const auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(entry);
    PSID sid = const_cast<DWORD*>(&allowed->SidStart);
    // The single entry must be an allow entry for the file's owner.
    only = allowed->Header.AceType == ACCESS_ALLOWED_ACE_TYPE && ::EqualSid(sid, owner);
  } else {
    only = false;
  }
  ::LocalFree(descriptor);
  return only;
}

bool OpenToEveryone(const std::string& path) {
  SID_IDENTIFIER_AUTHORITY world = SECURITY_WORLD_SID_AUTHORITY;
  PSID everyone = nullptr;
  // The Everyone SID: the world authority with its single subauthority.
  if (!::AllocateAndInitializeSid(&world, 1, SECURITY_WORLD_RID, 0, 0, 0, 0, 0, 0, 0, &everyone)) {
    return false;
  }
  EXPLICIT_ACCESS_W access{};
  access.grfAccessPermissions = GENERIC_ALL;
  access.grfAccessMode = SET_ACCESS;
  access.grfInheritance = NO_INHERITANCE;
  access.Trustee.TrusteeForm = TRUSTEE_IS_SID;
  access.Trustee.TrusteeType = TRUSTEE_IS_WELL_KNOWN_GROUP;
  access.Trustee.ptstrName = static_cast<LPWSTR>(everyone);
  PACL acl = nullptr;
  bool ok = ::SetEntriesInAclW(1, &access, nullptr, &acl) == ERROR_SUCCESS;
  if (ok) {
    std::wstring wide = Wide(path);
    ok = ::SetNamedSecurityInfoW(wide.data(), SE_FILE_OBJECT,
                                 DACL_SECURITY_INFORMATION | UNPROTECTED_DACL_SECURITY_INFORMATION,
                                 nullptr, nullptr, acl, nullptr) == ERROR_SUCCESS;
    ::LocalFree(acl);
  }
  ::FreeSid(everyone);
  return ok;
}

int IdentifyFile(const std::string& path, FileId& id) {
  // No access rights are asked and every sharing mode is given, so files open elsewhere can still
  // be identified; backup semantics lets folders be opened too.
  const HANDLE h =
      ::CreateFileW(Wide(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return ErrnoOf(::GetLastError());
  BY_HANDLE_FILE_INFORMATION info{};
  const bool ok = ::GetFileInformationByHandle(h, &info);
  // Read before CloseHandle, which may change it.
  const DWORD error = ::GetLastError();
  ::CloseHandle(h);
  if (!ok) return ErrnoOf(error);
  id = FileId{info.dwVolumeSerialNumber,
              (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow};
  return 0;
}

std::string DriverPath(const std::string& path) {
  // wine's kernel32 tells the Unix name of a Windows path; Windows has no such export.
  using UnixName = char*(CDECL*)(const wchar_t*);
  const HMODULE kernel32 = ::GetModuleHandleW(L"kernel32.dll");
  const auto unix_name = reinterpret_cast<UnixName>(
      reinterpret_cast<void*>(::GetProcAddress(kernel32, "wine_get_unix_file_name")));
  // On Windows the export is absent, so the path comes back unchanged; the same when the name
  // cannot be translated.
  if (unix_name == nullptr) return path;
  char* name = unix_name(Wide(path).c_str());
  if (name == nullptr) return path;
  std::string result = name;
  ::HeapFree(::GetProcessHeap(), 0, name);
  return result;
}

bool MakeUniqueFolder(std::string& pattern) {
  // A pattern shorter than six characters has no room for the six random ones.
  if (pattern.size() < 6) return false;
  static const char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device seed;
  std::mt19937 random(seed());
  for (int attempt = 0; attempt < 100; ++attempt) {
    for (size_t i = pattern.size() - 6; i < pattern.size(); ++i) {
      // Each of the last six characters becomes one of the 36 lowercase letters and digits; the
      // size of kChars minus one leaves out its closing null.
      pattern[i] = kChars[random() % (sizeof kChars - 1)];
    }
    if (::CreateDirectoryW(Wide(pattern).c_str(), nullptr)) return true;
    // Only a name already taken leads to another try, for at most 100 tries; any other failure
    // gives false.
    if (::GetLastError() != ERROR_ALREADY_EXISTS) return false;
  }
  return false;
}

}  // namespace norvane::platform
