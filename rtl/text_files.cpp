// Text files read and written as the platform does (rtl/sysutils.h).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "platform/files.h"
#include "rtl/sysutils.h"

namespace norvane {

namespace {

// The platform reports files by their full name.
std::string FullPath(const std::string& path) {
  std::error_code ec;
  const std::filesystem::path full = std::filesystem::absolute(path, ec);
  return ec ? path : full.string();
}

[[noreturn]] void ThrowOpenError(const std::string& path, int error) {
  throw EFOpenError("Cannot open file \"" + FullPath(path) + "\". " + SysErrorMessage(error));
}

[[noreturn]] void ThrowCreateError(const std::string& path, int error) {
  throw EFCreateError("Cannot create file \"" + FullPath(path) + "\". " + SysErrorMessage(error));
}

std::string ReadAllBytes(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | platform::kOpenFlags);
  if (fd < 0) {
    // Windows refuses a folder opened as a file with EACCES; it is named as a folder.
    const int error = errno;
    std::error_code ec;
    ThrowOpenError(path,
                   error == EACCES && std::filesystem::is_directory(path, ec) ? EISDIR : error);
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    const int error = S_ISDIR(st.st_mode) ? EISDIR : errno;
    ::close(fd);
    ThrowOpenError(path, error);
  }
  std::string bytes;
  char buf[65536];
  for (;;) {
    const auto n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      ::close(fd);
      ThrowOpenError(path, error);
    }
    bytes.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return bytes;
}

UString DecodeUtf16(std::string_view bytes, bool big_endian) {
  UString out;
  out.reserve(bytes.size() / 2);
  // An odd last byte is not a code unit and is dropped.
  for (size_t k = 0; k + 1 < bytes.size(); k += 2) {
    const auto b0 = static_cast<uint8_t>(bytes[k]);
    const auto b1 = static_cast<uint8_t>(bytes[k + 1]);
    out.push_back(static_cast<char16_t>(big_endian ? (b0 << 8) | b1 : (b1 << 8) | b0));
  }
  return out;
}

UString DecodeText(std::string_view bytes) {
  if (bytes.size() >= 3 && bytes.substr(0, 3) == "\xEF\xBB\xBF") return U(bytes.substr(3));
  if (bytes.size() >= 2 && bytes.substr(0, 2) == "\xFF\xFE")
    return DecodeUtf16(bytes.substr(2), false);
  if (bytes.size() >= 2 && bytes.substr(0, 2) == "\xFE\xFF")
    return DecodeUtf16(bytes.substr(2), true);
  return FromWindows1252(bytes);
}

}  // namespace

std::string SysErrorMessage(int error) {
  // The errno texts (strerror); on Windows the system's category would read the value as a
  // Windows error code.
  std::string text = std::generic_category().message(error);
  if (error == EMFILE) text += " (the process has used up its file descriptors)";
  if (error == ENFILE) text += " (the system has used up its file descriptors)";
  return text;
}

std::vector<UString> LoadTextFileLines(const std::string& path) {
  const UString text = DecodeText(ReadAllBytes(path));
  std::vector<UString> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = start;
    while (end < text.size() && text[end] != u'\r' && text[end] != u'\n') ++end;
    lines.emplace_back(text.substr(start, end - start));
    // The break is CR LF, a lone CR or a lone LF; text ending in a break adds no empty line.
    if (end < text.size() && text[end] == u'\r') {
      ++end;
      if (end < text.size() && text[end] == u'\n') ++end;
    } else if (end < text.size()) {
      ++end;
    }
    start = end;
  }
  return lines;
}

UString LoadTextFile(const std::string& path) { return DecodeText(ReadAllBytes(path)); }

void SaveTextFileLines(const std::string& path, const std::vector<UString>& lines) {
  std::string bytes;
  for (const UString& line : lines) {
    bytes += Utf8(line);
    bytes += "\r\n";
  }
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | platform::kOpenFlags, 0666);
  if (fd < 0) ThrowCreateError(path, errno);
  size_t done = 0;
  while (done < bytes.size()) {
    const auto n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      ::close(fd);
      ThrowCreateError(path, error);
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) ThrowCreateError(path, errno);
}

}  // namespace norvane
