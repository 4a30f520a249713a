// Replacing a file whole, with the mode a reader of another user needs.
#include "cmd/billing-cron/atomic_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "testing/subprocess.h"

namespace billing::cmd {
namespace {

namespace fs = std::filesystem;
using billing::testing::TempDir;

std::string Read(const std::string& path) {
  // A file that cannot be opened reads as "", so it shows up as a failed comparison.
  std::ifstream in(path);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Sorted, since directory_iterator promises no order. Hidden names are listed too, so a temporary
// file left behind would show.
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

// Restores the umask at the end of the test.
class ScopedUmask {
 public:
  // umask returns the old mask as it sets the new one, so one call does both.
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

TEST(ReplaceFile, ReplacesWholeWithMode0644AndLeavesNothingElse) {
  TempDir dir;
  const std::string path = dir.path() + "/billing-cron-acme.prom";
  // Under this umask a file opened with mode 0644 would end up 0600; fchmod is not subject to the
  // umask, so 0644 is expected below.
  ScopedUmask strict(077);
  ASSERT_TRUE(ReplaceFile(path, "first\n").has_value());
  ASSERT_TRUE(ReplaceFile(path, "second\n").has_value());
  EXPECT_EQ(Read(path), "second\n");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"billing-cron-acme.prom"});
}

TEST(ReplaceFile, FailuresSayWhatAndLeaveTheOldFile) {
  TempDir dir;
  const std::string path = dir.path() + "/m.prom";
  ASSERT_TRUE(ReplaceFile(path, "old\n").has_value());

  // Fails at the first step, creating the temporary file, so there is nothing to remove.
  auto missing = ReplaceFile(dir.path() + "/no/such/dir/m.prom", "x");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(),
            "cannot create a file in " + dir.path() + "/no/such/dir: No such file or directory");

  // A directory where the file should be: the rename fails, the temporary file goes.
  fs::create_directory(dir.path() + "/taken.prom");
  fs::create_directory(dir.path() + "/taken.prom/inside");
  auto taken = ReplaceFile(dir.path() + "/taken.prom", "x");
  ASSERT_FALSE(taken.has_value());
  EXPECT_NE(taken.error().find("cannot rename "), std::string::npos) << taken.error();
  // The listing does not descend, so "inside" is absent; a leftover ".taken.prom." file would
  // appear.
  EXPECT_EQ(Names(dir.path()), (std::vector<std::string>{"m.prom", "taken.prom"}));
  EXPECT_EQ(Read(path), "old\n");
}

TEST(ReplaceFile, ARelativePathIsInTheWorkingDirectory) {
  TempDir dir;
  const fs::path before = fs::current_path();
  fs::current_path(dir.path());
  const auto written = ReplaceFile("here.prom", "x\n");
  // The working directory belongs to the whole process. It is put back before the assertion, which
  // would leave the test early on failure.
  fs::current_path(before);
  ASSERT_TRUE(written.has_value()) << written.error();
  EXPECT_EQ(Read(dir.path() + "/here.prom"), "x\n");
}

}  // namespace
}  // namespace billing::cmd
