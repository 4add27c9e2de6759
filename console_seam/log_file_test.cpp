/*
 * Tests RotatingLogFile and the headless console's use of it against real files in a temporary
 * folder, with stdio temporary files as the console's output and error streams. Helpers read back
 * a file or a stream, split text into lines while checking that it ends with a line feed, and
 * count occurrences of a piece of text. The cases cover the stamp format, rotation for two keep
 * counts, continuing an existing file, folders that cannot be written, a full device and a full
 * small file system. The last two need /dev/full or the right to mount a tmpfs, and they skip
 * otherwise.
 */
#include "console_seam/log_file.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "console_seam/headless_console.h"
#include "test_support/temp_folder.h"

namespace norvane {
namespace {

namespace fs = std::filesystem;

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Flushes and rewinds first because the code under test writes through the same FILE; each call
// reads from the start, so it returns everything written so far.
std::string ReadStream(std::FILE* f) {
  std::fflush(f);
  std::rewind(f);
  std::string s;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) s.append(buf, n);
  return s;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  // Each piece ends at a line feed; text after the last line feed is not returned, and the
  // expectation below flags it.
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(text.substr(start, nl - start));
  }
  EXPECT_EQ(start, text.size()) << "the text ends inside a line";
  return lines;
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  // Counts non-overlapping matches, since the search resumes after the end of each match.
  for (size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size()) ++n;
  return n;
}

class LogFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    out_ = std::tmpfile();
    err_ = std::tmpfile();
  }
  void TearDown() override {
    std::fclose(out_);
    std::fclose(err_);
  }
  test_support::TempFolder folder_{"norvane-log"};
  // Members are initialised in declaration order, so folder_ exists before its path is taken here.
  fs::path dir_ = folder_.path();
  std::FILE* out_ = nullptr;
  std::FILE* err_ = nullptr;
};

TEST_F(LogFileTest, TheHeadlessConsoleWritesItsRequestLinesAndErrorsWithDateAndTime) {
  HeadlessConsole console(dir_.string(), out_, err_);
  console.SetLogFile(
      std::make_unique<RotatingLogFile>((dir_ / "server.log").string(), 1 << 20, 3, err_));
  // The expected log text below shows the two carriage returns turned into a single " | ".
  console.RequestCompleted(u"req", u"Mesa: 07\r\rFechado com sucesso!");
  console.ShowErrorBox(u"Cannot open file x");
  const std::vector<std::string> lines = Lines(ReadFile(dir_ / "server.log"));
  ASSERT_EQ(lines.size(), 2u);
  // A log line is the stamp, a space and then the text; the group captures the text after the
  // stamp.
  const std::regex stamp(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d (.*)$)");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(lines[0], m, stamp)) << lines[0];
  EXPECT_EQ(m[1], "Mesa: 07 | Fechado com sucesso!");
  ASSERT_TRUE(std::regex_match(lines[1], m, stamp)) << lines[1];
  EXPECT_EQ(m[1], "error: Cannot open file x.");
  // The console's own lines are as they are without a log file.
  EXPECT_TRUE(std::regex_match(ReadStream(out_),
                               std::regex(R"(\d\d:\d\d:\d\d Mesa: 07 \| Fechado com sucesso!\n)")));
  EXPECT_EQ(ReadStream(err_), "error: Cannot open file x.\n");
}

TEST_F(LogFileTest, RotatesAtTheBoundKeepingTheNewestFiles) {
  const struct {
    int keep;
    std::vector<std::string> files;  // newest first
  } cases[] = {{2, {"app.log", "app.log.1", "app.log.2"}}, {0, {"app.log"}}};
  for (const auto& c : cases) {
    SCOPED_TRACE("keep " + std::to_string(c.keep));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    const std::string path = (dir_ / "app.log").string();
    {
      // Lines of 10 bytes with their line feed; three fit in 35 bytes.
      RotatingLogFile log(path, 35, c.keep, err_);
      for (int i = 100; i < 120; ++i) log.WriteLine("line " + std::to_string(i) + "..");
    }
    std::vector<std::string> kept;
    for (const std::string& name : c.files) {
      const std::string text = ReadFile(dir_ / name);
      EXPECT_LE(text.size(), 35u) << name;
      const std::vector<std::string> lines = Lines(text);
      // Files are read newest first and each file's lines go in front, so kept ends up oldest
      // first.
      kept.insert(kept.begin(), lines.begin(), lines.end());
    }
    size_t files = 0;
    for (const auto& entry : fs::directory_iterator(dir_)) files += entry.is_regular_file();
    EXPECT_EQ(files, c.files.size()) << "an older file was not dropped";
    // The newest lines, in order, none lost between the files kept: 20 lines, the last
    // file holding 2 of them.
    const size_t expected = c.keep == 0 ? 2 : 8;
    ASSERT_EQ(kept.size(), expected);
    for (size_t i = 0; i < kept.size(); ++i) {
      EXPECT_EQ(kept[i], "line " + std::to_string(120 - expected + i) + "..");
    }
  }
  EXPECT_EQ(ReadStream(err_), "");
}

TEST_F(LogFileTest, AnExistingFileIsContinuedAndCountsTowardsTheBound) {
  const std::string path = (dir_ / "app.log").string();
  // Open counts these 10 bytes at the first write: 10 + 10 = 20 fits within 25, and the next line
  // would make 30, so it rotates.
  std::ofstream(path) << "old line.\n";  // 10 bytes
  {
    RotatingLogFile log(path, 25, 1, err_);
    log.WriteLine("new line1");
    log.WriteLine("new line2");  // 30 bytes would pass the bound
  }
  EXPECT_EQ(ReadFile(dir_ / "app.log.1"), "old line.\nnew line1\n");
  EXPECT_EQ(ReadFile(path), "new line2\n");
}

TEST_F(LogFileTest, AFolderThatCannotBeWrittenIsToldOnceAndTheLogResumesWhenItCan) {
  const fs::path missing = dir_ / "missing";
  RotatingLogFile log((missing / "app.log").string(), 1 << 20, 3, err_);
  for (int i = 0; i < 5; ++i) log.WriteLine("lost " + std::to_string(i));
  std::string err = ReadStream(err_);
  // Five failed opens give a single message line, because Fail reports only the first one.
  EXPECT_EQ(Count(err, "\n"), 1u) << err;
  EXPECT_NE(err.find("cannot open the log file " + (missing / "app.log").string() +
                     " (No such file or directory)"),
            std::string::npos)
      << err;
  fs::create_directories(missing);
  log.WriteLine("kept");
  EXPECT_EQ(ReadFile(missing / "app.log"), "kept\n");
  err = ReadStream(err_);
  EXPECT_NE(err.find("the log file " + (missing / "app.log").string() + " is written again"),
            std::string::npos)
      << err;

  // A folder this process may not write: without the permission, or on a file system
  // mounted read-only, which binds root too.
  const fs::path locked = dir_ / "locked";
  fs::create_directories(locked);
  std::string cause;
  // Root is not bound by permission bits, so for root a read-only tmpfs is mounted over the folder
  // instead.
  if (::geteuid() != 0) {
    fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec);
    cause = "(Permission denied)";
  } else if (::mount("norvane-log-test", locked.c_str(), "tmpfs", MS_RDONLY, "size=16k") == 0) {
    cause = "(Read-only file system)";
  } else {
    std::printf("a folder that root may not write not tried: no tmpfs can be mounted here\n");
    return;
  }
  {
    RotatingLogFile denied((locked / "app.log").string(), 1 << 20, 3, err_);
    denied.WriteLine("lost");
    denied.WriteLine("lost");
  }
  // Restores the folder so that the temporary folder can be removed afterwards.
  if (::geteuid() != 0) {
    fs::permissions(locked, fs::perms::owner_all);
  } else {
    ::umount2(locked.c_str(), MNT_DETACH);
  }
  err = ReadStream(err_);
  EXPECT_EQ(Count(err, "cannot open the log file " + (locked / "app.log").string() + " " + cause),
            1u)
      << err;
}

TEST_F(LogFileTest, AFullDeviceLosesLinesNotTheProgram) {
  // /dev/full can be opened, but every write to it fails with ENOSPC.
  if (::access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full here";
  RotatingLogFile log("/dev/full", 100, 2, err_);
  for (int i = 0; i < 50; ++i) log.WriteLine("line " + std::to_string(i));
  const std::string err = ReadStream(err_);
  EXPECT_EQ(Count(err, "\n"), 1u) << err;
  EXPECT_NE(err.find("cannot write the log file /dev/full (No space left on device)"),
            std::string::npos)
      << err;
}

// A small file system that fills up: what fits is kept as whole lines, the rest is lost
// with one message, and once room is made lines are written again.
TEST_F(LogFileTest, AFullFileSystemKeepsWholeLinesAndResumesWhenThereIsRoom) {
  const fs::path mount = dir_ / "small";
  fs::create_directories(mount);
  if (::mount("norvane-log-test", mount.c_str(), "tmpfs", 0, "size=16k") != 0) {
    GTEST_SKIP() << "cannot mount a small tmpfs here (needs root in a namespace that allows it)";
  }
  // Unmounts on every way out of the test, including an assertion that returns early.
  struct Unmount {
    fs::path at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{mount};
  const std::string path = (mount / "app.log").string();
  {
    RotatingLogFile log(path, 1 << 20, 1, err_);
    const std::string line(99, 'x');  // 100 bytes with its line feed
    for (int i = 0; i < 400; ++i) log.WriteLine(line);
    const std::string text = ReadFile(path);
    EXPECT_GT(text.size(), 0u);
    EXPECT_LT(text.size(), 40000u);
    // With 16k of room, the 400 lines of 100 bytes cannot all fit; a size that is not a multiple
    // of 100 would mean a partial line was left behind.
    EXPECT_EQ(text.size() % 100, 0u) << "a line was cut";
    const std::string err = ReadStream(err_);
    EXPECT_EQ(Count(err, "\n"), 1u) << err;
    EXPECT_NE(err.find("(No space left on device)"), std::string::npos) << err;
    // Truncating from outside makes room. Because the descriptor appends, "after" lands at the
    // start of the emptied file, and the 1 MiB bound keeps the stale size count from causing a
    // rotation.
    std::ofstream(path, std::ios::trunc).close();
    log.WriteLine("after");
  }
  EXPECT_EQ(ReadFile(path), "after\n");
  EXPECT_NE(ReadStream(err_).find("is written again"), std::string::npos);
}

}  // namespace
}  // namespace norvane
