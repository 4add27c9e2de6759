// Child processes on Windows: CreateProcessW with the pipe ends it is to inherit named in
// its attribute list, so that a child started at the same time on another thread inherits
// none of them.
#include <windows.h>

#include <algorithm>
#include <cwchar>
#include <cwctype>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>

#include "platform/child_process.h"

namespace norvane::platform {

namespace {

// Converts through std::filesystem::path.
std::wstring Wide(const std::string& s) { return std::filesystem::path(s).wstring(); }

// One argument quoted as the C runtime's command-line parser reads it back: backslashes are
// literal except before a quote, where each one doubles.
void AppendQuoted(std::wstring& line, const std::wstring& arg) {
  // Arguments with no blank, tab, newline, vertical tab or quote go in bare; an empty one is
  // quoted as "" so that it still counts as an argument.
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += arg;
    return;
  }
  line += L'"';
  for (auto it = arg.begin();; ++it) {
    size_t backslashes = 0;
    while (it != arg.end() && *it == L'\\') {
      ++it;
      ++backslashes;
    }
    if (it == arg.end()) {
      line.append(backslashes * 2, L'\\');
      break;
    }
    if (*it == L'"') {
      line.append(backslashes * 2 + 1, L'\\');
    } else {
      line.append(backslashes, L'\\');
    }
    line += *it;
  }
  line += L'"';
}

// This process's environment with `added` over it, as an environment block sorted by name
// regardless of case, as CreateProcessW wants it.
std::wstring EnvironmentBlock(const std::vector<std::string>& added) {
  // Keys are uppercased so that names differing only in case, such as Path and PATH, collide and
  // the added one wins.
  auto upper = [](std::wstring s) {
    for (wchar_t& c : s) c = static_cast<wchar_t>(std::towupper(c));
    return s;
  };
  std::map<std::wstring, std::wstring> by_name;
  auto put = [&](const std::wstring& entry) {
    const size_t eq = entry.find(L'=', 1);  // "=C:=C:\..." entries start with '='
    by_name[upper(entry.substr(0, eq))] = entry;
  };
  // The block is a run of null-terminated entries ending with an empty one; each step skips an
  // entry and its null.
  if (wchar_t* block = ::GetEnvironmentStringsW()) {
    for (const wchar_t* e = block; *e != L'\0'; e += std::wcslen(e) + 1) put(e);
    ::FreeEnvironmentStringsW(block);
  }
  for (const std::string& entry : added) put(Wide(entry));
  std::wstring result;
  for (const auto& [name, entry] : by_name) {
    result += entry;
    result += L'\0';
  }
  // The final extra null ends the block after the last entry's own null.
  result += L'\0';
  return result;
}

std::string LastError(const std::string& what) {
  return what + ": Windows error " + std::to_string(::GetLastError());
}

}  // namespace

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args,
                           ErrorOutput error, const std::vector<std::string>& environment) {
  // Both pipes are made inheritable; the two ends kept by this process are then made
  // uninheritable.
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE in_read = nullptr, in_write = nullptr, out_read = nullptr, out_write = nullptr;
  if (!::CreatePipe(&in_read, &in_write, &inheritable, 0))
    throw std::runtime_error(LastError("pipe"));
  if (!::CreatePipe(&out_read, &out_write, &inheritable, 0)) {
    ::CloseHandle(in_read);
    ::CloseHandle(in_write);
    throw std::runtime_error(LastError("pipe"));
  }
  // This process's ends stay here.
  ::SetHandleInformation(in_write, HANDLE_FLAG_INHERIT, 0);
  ::SetHandleInformation(out_read, HANDLE_FLAG_INHERIT, 0);

  // With kMerged errors go to the output pipe; with kInherited this process's standard error is
  // duplicated as an inheritable handle, and when there is none or duplicating fails, errors also
  // fall back to the output pipe.
  HANDLE error_handle = out_write;
  if (error == ErrorOutput::kInherited) {
    const HANDLE own = ::GetStdHandle(STD_ERROR_HANDLE);
    HANDLE duplicate = nullptr;
    if (own != nullptr && own != INVALID_HANDLE_VALUE &&
        ::DuplicateHandle(::GetCurrentProcess(), own, ::GetCurrentProcess(), &duplicate, 0, TRUE,
                          DUPLICATE_SAME_ACCESS)) {
      error_handle = duplicate;
    }
  }
  HANDLE inherited[3] = {in_read, out_write, error_handle};
  // out_write is listed once when errors share it.
  const DWORD inherited_count = error_handle == out_write ? 2 : 3;

  SIZE_T list_size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &list_size);
  std::unique_ptr<char[]> list_memory(new char[list_size]);
  auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(list_memory.get());
  const bool list_made =
      ::InitializeProcThreadAttributeList(list, 1, 0, &list_size) &&
      ::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                  inherited_count * sizeof(HANDLE), nullptr, nullptr);

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = in_read;
  startup.StartupInfo.hStdOutput = out_write;
  startup.StartupInfo.hStdError = error_handle;
  // When the list could not be made the child starts without it, and with inheritance on it then
  // receives every inheritable handle of this process.
  startup.lpAttributeList = list_made ? list : nullptr;

  const std::wstring application = Wide(program);
  std::wstring command_line;
  // The program's own name goes first, quoted the same way, as the child's argv[0].
  AppendQuoted(command_line, application);
  for (const std::string& a : args) {
    command_line += L' ';
    AppendQuoted(command_line, Wide(a));
  }
  std::wstring env = EnvironmentBlock(environment);
  PROCESS_INFORMATION info{};
  const BOOL started =
      ::CreateProcessW(application.c_str(), command_line.data(), nullptr, nullptr, TRUE,
                       CREATE_UNICODE_ENVIRONMENT | (list_made ? EXTENDED_STARTUPINFO_PRESENT : 0),
                       env.data(), nullptr, &startup.StartupInfo, &info);
  // The error text is taken before the CloseHandle calls below, which may change GetLastError.
  const std::string why = started ? std::string() : LastError("cannot start " + program);
  if (list_made) ::DeleteProcThreadAttributeList(list);
  ::CloseHandle(in_read);
  ::CloseHandle(out_write);
  // Only a duplicate made for kInherited is closed here; out_write was closed above.
  if (error_handle != out_write) ::CloseHandle(error_handle);
  if (!started) {
    ::CloseHandle(in_write);
    ::CloseHandle(out_read);
    throw std::runtime_error(why);
  }
  ::CloseHandle(info.hThread);
  process_ = info.hProcess;
  id_ = static_cast<long>(info.dwProcessId);
  input_ = in_write;
  output_ = out_read;
}

ChildProcess::~ChildProcess() {
  CloseInput();
  if (!ended_) {
    Kill();
    Wait();
  }
  if (output_ != nullptr) ::CloseHandle(output_);
  if (process_ != nullptr) ::CloseHandle(process_);
}

bool ChildProcess::WriteInput(const std::string& bytes) {
  size_t done = 0;
  while (input_ != nullptr && done < bytes.size()) {
    DWORD n = 0;
    // WriteFile takes a DWORD count, so the bytes go in pieces of at most 1 MiB (1u << 20), which
    // the cast cannot cut short.
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size() - done, 1u << 20));
    if (!::WriteFile(input_, bytes.data() + done, chunk, &n, nullptr) || n == 0) break;
    done += n;
  }
  return done == bytes.size();
}

void ChildProcess::CloseInput() {
  if (input_ != nullptr) ::CloseHandle(input_);
  input_ = nullptr;
}

long ChildProcess::ReadPipe(char* buffer, std::size_t size) {
  DWORD n = 0;
  if (::ReadFile(output_, buffer, static_cast<DWORD>(size), &n, nullptr))
    return static_cast<long>(n);
  // The child's end closed (it ended or closed its output): the end of the output.
  return ::GetLastError() == ERROR_BROKEN_PIPE ? 0 : -1;
}

namespace {

// TerminateProcess gives the ended process this exit code, which Wait reports as -1.
constexpr UINT kKilled = 0xDEAD;

}  // namespace

bool ChildProcess::Running() {
  if (ended_) return false;
  // A zero timeout only polls; an ended process is reaped through Wait so that its exit code is
  // stored.
  if (::WaitForSingleObject(process_, 0) == WAIT_TIMEOUT) return true;
  Wait();
  return false;
}

int ChildProcess::Wait() {
  if (ended_) return status_;
  ::WaitForSingleObject(process_, INFINITE);
  DWORD code = 0;
  ::GetExitCodeProcess(process_, &code);
  ended_ = true;
  // A child that itself exits with the code kKilled is also reported as -1.
  status_ = code == kKilled ? -1 : static_cast<int>(code);
  return status_;
}

void ChildProcess::Kill() {
  if (!ended_) ::TerminateProcess(process_, kKilled);
}

}  // namespace norvane::platform
