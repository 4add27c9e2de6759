// Programs started as child processes, on Linux (posix_spawn) and on Windows
// (CreateProcess), with their standard input and output piped to this process.
//
// Threading: one object is used from one thread at a time; several children may be
// started at once from different threads (no child inherits another one's pipes).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace norvane::platform {

class ChildProcess {
 public:
  // What becomes of the child's standard error.
  enum class ErrorOutput {
    kInherited,  // this process's own standard error
    kMerged,     // the same pipe as its standard output
  };

  // Starts `program` (a file name with its folder) with the arguments `args` (the program's
  // own name not among them): its standard input reads what WriteInput writes, its standard
  // output goes to ReadOutput. `environment` ("NAME=value" entries) is added to this
  // process's environment for the child, replacing a variable of the same name. Throws
  // std::runtime_error naming the program when it cannot be started.
  ChildProcess(const std::string& program, const std::vector<std::string>& args,
               ErrorOutput error = ErrorOutput::kInherited,
               const std::vector<std::string>& environment = {});
  // Kills the child when it still runs, and waits for it.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // The child's process id, as the system's own tools show it.
  long Id() const { return id_; }

  // Writes all of `bytes` to the child's standard input; false when the child closed it
  // (on Linux the caller ignores SIGPIPE, as StopRequests does, or such a write ends it).
  bool WriteInput(const std::string& bytes);
  // Closes the child's standard input: it reads the end of its input, which a child may
  // take as its sign to stop.
  void CloseInput();
  // Reads up to `size` bytes of the child's output, waiting for the first; 0 at its end
  // (the child closed it or ended), -1 on an error.
  long ReadOutput(char* buffer, std::size_t size);
  // Reads a line of the child's output, without its end ("\n" or "\r\n"); false at the
  // end of the output before any byte of a line.
  bool ReadLine(std::string& line);
  // Reads the child's output to its end.
  std::string ReadAllOutput();

  // Whether the child still runs; does not wait.
  bool Running();
  // Waits for the child to end and returns its exit status; -1 when it was ended by a
  // signal (killed). Once it ended, each call returns the same.
  int Wait();
  // Ends the child at once (SIGKILL; TerminateProcess on Windows), without waiting.
  void Kill();

 private:
  // One read of the output pipe, as ReadOutput promises.
  long ReadPipe(char* buffer, std::size_t size);

  std::string pending_;  // output read ahead by ReadLine
  long id_ = -1;
  bool ended_ = false;
  int status_ = -1;
#ifdef _WIN32
  void* process_ = nullptr;
  void* input_ = nullptr;
  void* output_ = nullptr;
#else
  int input_ = -1;
  int output_ = -1;
#endif
};

}  // namespace norvane::platform
