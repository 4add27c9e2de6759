// The child of child_process_test: echoes what it was given, as its first argument asks.
//   args A B ...  each further argument on a line of its own
//   env NAME      the variable's value, or "(none)"
//   input         its standard input up to its end, then "end"
//   exit N        "out" on standard output, "err" on standard error; exit status N
//   wait          waits to be killed
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

int main(int argc, char** argv) {
  if (argc < 2) return 100;
  const char* mode = argv[1];
  if (std::strcmp(mode, "args") == 0) {
    for (int i = 2; i < argc; ++i) std::printf("%s\n", argv[i]);
  } else if (std::strcmp(mode, "env") == 0 && argc == 3) {
    const char* value = std::getenv(argv[2]);
    std::printf("%s\n", value != nullptr ? value : "(none)");
  } else if (std::strcmp(mode, "input") == 0) {
    for (int c; (c = std::getchar()) != EOF;) std::putchar(c);
    std::printf("end\n");
  } else if (std::strcmp(mode, "exit") == 0 && argc == 3) {
    std::printf("out\n");
    std::fflush(stdout);
    std::fprintf(stderr, "err\n");
    return std::atoi(argv[2]);
  } else if (std::strcmp(mode, "wait") == 0) {
    std::printf("waiting\n");
    std::fflush(stdout);
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
  } else {
    return 100;
  }
  return 0;
}
