// The server program in a child process of a host test, in its program folder (its working
// directory, where the data-link file is read), with Brazilian regional settings as in a
// shop, its output in a log file of the folder for each start. POSIX only: the tests that
// include it start, kill and wait for a process of their own and run on Linux alone.
//
// Header only: the tests that include it name the program (NORVANE_SERVER_PROGRAM).
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>

namespace norvane::test_support {

// Whether something listens on the loopback port.
inline bool Listening(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

class ServerProcess {
 public:
  // `program` run headless with `folder` as its home, listening on `port` (Porta.txt).
  ServerProcess(std::filesystem::path program, std::filesystem::path folder, uint16_t port)
      : program_(std::move(program)), folder_(std::move(folder)), port_(port) {}
  ~ServerProcess() {
    if (pid_ > 0) Kill();
  }
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // Starts the program and waits up to 30 s until it listens; false when it ended or did
  // not listen by then. Each start writes a log of its own (log()).
  bool Start() {
    log_ = folder_ / ("server-" + std::to_string(++starts_) + ".log");
    const std::string log = log_.string();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setenv("LC_ALL", "pt_BR.UTF-8", 1);
      if (::chdir(folder_.c_str()) != 0) ::_exit(126);
      const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (out >= 0) {
        ::dup2(out, 1);
        ::dup2(out, 2);
      }
      ::execl(program_.c_str(), "norvane-server", "--headless", "--home", folder_.c_str(),
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    if (pid_ < 0) return false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
      if (Listening(port_)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  // SIGKILL, as a crash ends it.
  void Kill() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  // SIGTERM, and the exit status once it ended (-1 when it did not end by itself).
  int Terminate() {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  uint16_t port() const { return port_; }
  const std::filesystem::path& folder() const { return folder_; }
  // The log of the latest start.
  const std::filesystem::path& log() const { return log_; }

 private:
  std::filesystem::path program_;
  std::filesystem::path folder_;
  uint16_t port_;
  pid_t pid_ = -1;
  int starts_ = 0;
  std::filesystem::path log_;
};

}  // namespace norvane::test_support
