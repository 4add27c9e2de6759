#include "platform/child_process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"

namespace norvane::platform {
namespace {

using Error = ChildProcess::ErrorOutput;

std::vector<std::string> Lines(ChildProcess& child) {
  std::vector<std::string> lines;
  for (std::string line; child.ReadLine(line);) lines.push_back(line);
  return lines;
}

// Each argument reaches the child as it was given, whatever it holds: spaces, quotes and
// backslashes (which Windows passes in one command line the child splits again).
TEST(ChildProcessTest, ArgumentsReachTheChildUnchanged) {
  const std::vector<std::string> args = {
      "plain",           "two words",   "",          "a\"quote",  "trailing\\",
      "back\\\\slashes", "\\\"mixed\\", "tab\there", "C:\\x y\\", "--opt=1 2",
  };
  std::vector<std::string> given = {"args"};
  given.insert(given.end(), args.begin(), args.end());
  ChildProcess child(ECHO_PROGRAM, given);
  EXPECT_EQ(Lines(child), args);
  EXPECT_EQ(child.Wait(), 0);
}

TEST(ChildProcessTest, ExitStatusAndErrorOutput) {
  struct Case {
    int status;
    Error error;
    const char* output;
  } cases[] = {
      {0, Error::kInherited, "out\n"},
      {3, Error::kInherited, "out\n"},
      {7, Error::kMerged, "out\nerr\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    ChildProcess child(ECHO_PROGRAM, {"exit", std::to_string(c.status)}, c.error);
    std::string output = child.ReadAllOutput();
    std::erase(output, '\r');
    EXPECT_EQ(output, c.output);
    EXPECT_EQ(child.Wait(), c.status);
    EXPECT_EQ(child.Wait(), c.status) << "a second wait reports the same";
    EXPECT_FALSE(child.Running());
  }
}

// The variables given are added to the parent's environment; one of the same name is
// replaced.
TEST(ChildProcessTest, EnvironmentAddsAndReplaces) {
  struct Case {
    const char* name;
    std::vector<std::string> environment;
    const char* expected;
  } cases[] = {
      {"NORVANE_CHILD_TEST_VALUE", {"NORVANE_CHILD_TEST_VALUE=given value"}, "given value"},
      {"NORVANE_CHILD_TEST_VALUE", {}, "(none)"},
      {"PATH", {"PATH=replaced"}, "replaced"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChildProcess child(ECHO_PROGRAM, {"env", c.name}, Error::kInherited, c.environment);
    EXPECT_EQ(Lines(child), std::vector<std::string>{c.expected});
    EXPECT_EQ(child.Wait(), 0);
  }
}

// What is written reaches the child's input as it was; closing the input is the end of
// it, where a child that reads to the end stops.
TEST(ChildProcessTest, InputReachesTheChildUpToItsEnd) {
  ChildProcess child(ECHO_PROGRAM, {"input"});
  const std::string large(300000, 'x');  // more than a pipe holds at once
  std::thread writer([&] {
    EXPECT_TRUE(child.WriteInput("first\n"));
    EXPECT_TRUE(child.WriteInput(large + "\n"));
    child.CloseInput();
  });
  const std::vector<std::string> lines = Lines(child);
  writer.join();
  EXPECT_EQ(lines, (std::vector<std::string>{"first", large, "end"}));
  EXPECT_EQ(child.Wait(), 0);
}

TEST(ChildProcessTest, KillEndsARunningChild) {
  ChildProcess child(ECHO_PROGRAM, {"wait"});
  std::string line;
  ASSERT_TRUE(child.ReadLine(line));
  EXPECT_EQ(line, "waiting");
  EXPECT_GT(child.Id(), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(child.Running());
  child.Kill();
  EXPECT_EQ(child.Wait(), -1);
  EXPECT_FALSE(child.Running());
  EXPECT_FALSE(child.ReadLine(line)) << "the output of a killed child ends";
}

TEST(ChildProcessTest, AProgramThatIsNotThereIsNamed) {
  try {
    ChildProcess child(std::string(ECHO_PROGRAM) + ".missing", {});
    ADD_FAILURE() << "started";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find(".missing"), std::string::npos) << e.what();
  }
}

// Work on the thread counts, sleeping does not (the machine may be busy: the work goes on
// until 20 ms of processor time are counted, for at most 20 s).
TEST(ThreadCpuMillisTest, CountsWorkNotSleep) {
  double before = ThreadCpuMillis();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_LT(ThreadCpuMillis() - before, 100.0);

  before = ThreadCpuMillis();
  volatile unsigned long sink = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (ThreadCpuMillis() - before < 20.0 && std::chrono::steady_clock::now() < deadline) {
    for (int i = 0; i < 100000; ++i) sink = sink + static_cast<unsigned long>(i);
  }
  EXPECT_GE(ThreadCpuMillis() - before, 20.0);
}

}  // namespace
}  // namespace norvane::platform
