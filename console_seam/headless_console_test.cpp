/*
 * Tests the headless console with temporary files as its output and error streams and a temporary
 * folder as the program's folder. They check that options follow marker files on every read, and
 * that lines from many threads stay whole and are all counted. They also check that an error box
 * line gains its full stop, and that summaries fold line breaks and cut long answers.
 */
#include "console_seam/headless_console.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "test_support/temp_folder.h"

namespace norvane {
namespace {

namespace fs = std::filesystem;

class HeadlessConsoleTest : public ::testing::Test {
 protected:
  // Fresh unnamed temporary files for each test, closed in TearDown.
  void SetUp() override {
    out_ = std::tmpfile();
    err_ = std::tmpfile();
  }
  void TearDown() override {
    std::fclose(out_);
    std::fclose(err_);
  }
  // Flushes and rewinds first, since the console wrote through the same FILE, then reads to the
  // end.
  static std::string Read(std::FILE* f) {
    std::fflush(f);
    std::rewind(f);
    std::string s;
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) s.append(buf, n);
    return s;
  }
  test_support::TempFolder folder_{"norvane-headless"};
  fs::path dir_ = folder_.path();
  std::FILE* out_ = nullptr;
  std::FILE* err_ = nullptr;
};

TEST_F(HeadlessConsoleTest, AnOptionIsOnExactlyWhileItsMarkerFileExists) {
  HeadlessConsole console(dir_.string(), out_, err_);
  const struct {
    ConsoleOption option;
    const char* file;
  } cases[] = {{ConsoleOption::CHFat, "chfat.txt"},
               {ConsoleOption::CHMesa, "CHMesa.txt"},
               {ConsoleOption::ChNomeDupl, "ChNomeDupl.txt"},
               {ConsoleOption::CHEstoque, "CHEstoque.txt"},
               {ConsoleOption::CHPre, "Rascunho.txt"}};
  for (const auto& c : cases) {
    EXPECT_FALSE(console.Option(c.option)) << c.file;
    // An empty file is enough to tick the option.
    std::ofstream(dir_ / c.file) << "";  // any content, even none, counts
    EXPECT_TRUE(console.Option(c.option)) << c.file;
    fs::remove(dir_ / c.file);
    // Removing the file unticks the option at once, since nothing is cached between reads.
    EXPECT_FALSE(console.Option(c.option)) << c.file << " is looked at on every read";
  }
  // Names are exact: another case of the same letters is another file.
  std::ofstream(dir_ / "CHFAT.txt") << "";
  EXPECT_FALSE(console.Option(ConsoleOption::CHFat));
}

// 400 requests from 8 threads. Every line must hold both its start and its end text, which fails
// if two writes interleave within a line, and the count must come out exact.
TEST_F(HeadlessConsoleTest, OneWholeLinePerRequestFromManyThreads) {
  HeadlessConsole console(dir_.string(), out_, err_);
  constexpr int kThreads = 8, kEach = 50;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const UString id = U(std::to_string(t) + "-" + std::to_string(i));
        // The "\r\n\r\r" run before the last text folds into a single " | ".
        console.RequestCompleted(u"req",
                                 u"Data: x\r\nCliente: " + id + u"\r\n\r\rEnviado com sucesso!");
      }
    });
  }
  for (auto& th : threads) th.join();
  const std::string text = Read(out_);
  int lines = 0;
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    const std::string line = text.substr(start, nl - start);
    ++lines;
    EXPECT_NE(line.find("Data: x | Cliente: "), std::string::npos) << line;
    EXPECT_NE(line.find(" | Enviado com sucesso!"), std::string::npos) << line;
  }
  EXPECT_EQ(lines, kThreads * kEach);
}

TEST_F(HeadlessConsoleTest, ErrorBoxGoesToStandardErrorWithItsFullStop) {
  HeadlessConsole console(dir_.string(), out_, err_);
  // The message ends in 'y', so the line gains a full stop; nothing goes to the output stream.
  console.ShowErrorBox(u"Cannot open file \"/x/Configurar.txt\". No such file or directory");
  EXPECT_EQ(Read(err_),
            "error: Cannot open file \"/x/Configurar.txt\". No such file or directory.\n");
  EXPECT_EQ(Read(out_), "");
}

TEST(RequestSummaryTest, LineBreaksFoldAndLongAnswersAreCut) {
  // Two CRs in a row give one separator.
  EXPECT_EQ(RequestSummary(u"Mesa: 07\r\rFechado com sucesso!"), "Mesa: 07 | Fechado com sucesso!");
  // 400 'a', CR LF and "fim" flatten to 406 characters. They are cut to 78 'a', " .. ", then 72
  // 'a' and " | fim", 160 bytes, so the end survives.
  const std::string cut = RequestSummary(UString(400, u'a') + u"\r\nfim");
  EXPECT_LE(cut.size(), 170u);
  EXPECT_NE(cut.find(" .. "), std::string::npos);
  EXPECT_EQ(cut.substr(cut.size() - 3), "fim");
}

}  // namespace
}  // namespace norvane
