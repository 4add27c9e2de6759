/*
 * Starts a child program with posix_spawn, its standard input and output wired to two pipes whose
 * parent ends the object keeps as input_ and output_, and its standard error inherited or merged
 * into the output pipe. WriteInput and CloseInput feed the child and ReadPipe reads what it
 * writes. Running and Wait both reap through waitpid and record the end in ended_ and status_, so
 * the child is reaped once and later calls return the stored status.
 */
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <stdexcept>

#include "platform/child_process.h"

// The process's own environment, read by MergedEnvironment as an array that ends with a null
// pointer.
extern char** environ;

namespace norvane::platform {

namespace {

// This process's environment with `added` over it, as "NAME=value" entries.
std::vector<std::string> MergedEnvironment(const std::vector<std::string>& added) {
  // Keyed by the text before the first '=', so an added entry replaces an inherited one of the
  // same name (PATH=/bin then PATH=x leaves PATH=x); an entry without '=' keys on its whole text,
  // and the result comes out sorted by name.
  std::map<std::string, std::string> by_name;
  auto put = [&](const std::string& entry) { by_name[entry.substr(0, entry.find('='))] = entry; };
  for (char** e = environ; *e != nullptr; ++e) put(*e);
  for (const std::string& entry : added) put(entry);
  std::vector<std::string> merged;
  for (auto& [name, entry] : by_name) merged.push_back(std::move(entry));
  return merged;
}

}  // namespace

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args,
                           ErrorOutput error, const std::vector<std::string>& environment) {
  // Both pipes close on exec: only the ends dup2 puts on 0 and 1 reach the child, and no
  // other child started meanwhile inherits them.
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe: " + std::string(std::strerror(errno)));
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    throw std::runtime_error("pipe: " + std::string(std::strerror(errno)));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  if (error == ErrorOutput::kMerged)
    posix_spawn_file_actions_adddup2(&actions, out[1], STDERR_FILENO);

  std::vector<std::string> arguments{program};
  arguments.insert(arguments.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // argv points into the strings of arguments, which must stay alive and unchanged until
  // posix_spawn has returned.
  for (std::string& a : arguments) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env = MergedEnvironment(environment);
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  // posix_spawn returns the error number instead of setting errno, hence strerror(rc) below.
  const int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  // The parent closes the child's ends before anything else, so that reads of output_ reach end of
  // file once the child exits instead of waiting on a write end this process still holds.
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  if (rc != 0) {
    ::close(in[1]);
    ::close(out[0]);
    throw std::runtime_error("cannot start " + program + ": " + std::strerror(rc));
  }
  id_ = pid;
  input_ = in[1];
  output_ = out[0];
}

ChildProcess::~ChildProcess() {
  CloseInput();
  // Closing the input first lets a child that reads to the end stop; a child still running is then
  // killed and reaped so that it leaves no zombie.
  if (!ended_) {
    Kill();
    Wait();
  }
  if (output_ >= 0) ::close(output_);
}

bool ChildProcess::WriteInput(const std::string& bytes) {
  size_t done = 0;
  // Partial writes advance done; the loop ends at a write that fails or writes nothing, or when
  // the input is closed, and the result is false unless every byte went out.
  while (input_ >= 0 && done < bytes.size()) {
    const ssize_t n = ::write(input_, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  return done == bytes.size();
}

void ChildProcess::CloseInput() {
  if (input_ >= 0) ::close(input_);
  input_ = -1;
}

long ChildProcess::ReadPipe(char* buffer, std::size_t size) {
  for (;;) {
    // Returns the count read, 0 at end of output or -1 on an error other than EINTR.
    const ssize_t n = ::read(output_, buffer, size);
    if (n < 0 && errno == EINTR) continue;
    return static_cast<long>(n);
  }
}

bool ChildProcess::Running() {
  if (ended_) return false;
  int status = 0;
  // With WNOHANG a result of 0 means still running; any other result, including a failed waitpid,
  // marks the child ended.
  const pid_t r = ::waitpid(static_cast<pid_t>(id_), &status, WNOHANG);
  if (r == 0) return true;
  ended_ = true;
  // Only a normal exit gives its code (exit(3) gives 3); a signal such as Kill's SIGKILL, or a
  // failed waitpid, gives -1.
  status_ = r == static_cast<pid_t>(id_) && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return false;
}

int ChildProcess::Wait() {
  if (ended_) return status_;
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(static_cast<pid_t>(id_), &status, 0);
  } while (r < 0 && errno == EINTR);
  ended_ = true;
  status_ = r == static_cast<pid_t>(id_) && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return status_;
}

void ChildProcess::Kill() {
  // Only sends the signal; the child is reaped by a later Wait, Running or the destructor.
  if (!ended_) ::kill(static_cast<pid_t>(id_), SIGKILL);
}

}  // namespace norvane::platform
