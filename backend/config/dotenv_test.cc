/*
 * Checks how dotenv text becomes variables, first from strings and then from real files. The
 * string tests pass text and starting variables through Read, which runs the stream parser against
 * a map-backed environment and hands back what the map holds. The file tests build a private
 * directory tree, run the loader over it, and compare both the returned notes and the resulting
 * variables, because a skipped or cut file is reported as text and not as a failure. Most
 * expectations compare whole maps, so a variable set by mistake fails a test as surely as a
 * missing one. A last test covers the fallback rule of GetEnv.
 */
#include "config/dotenv.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>

namespace billing::config {
namespace {

using Vars = std::map<std::string, std::string, std::less<>>;

// The outcome of one parse. When ok is false, vars still matters: it holds the preset variables
// plus those from lines applied before the stop.
struct ReadResult {
  bool ok;
  Vars vars;
};

// Preset variables are in place before parsing, so a row can show that an existing key is kept.
// The error text is dropped here; LinesAndBytesLimits checks it separately.
ReadResult Read(const std::string& text, Vars preset = {}, const DotEnvLimits& limits = {}) {
  MapEnvironment env(std::move(preset));
  std::istringstream in(text);
  const bool ok = LoadDotEnvFromReader(in, env, limits).has_value();
  return {ok, env.vars()};
}

TEST(DotEnvReader, LineRules) {
  // The NUL rows pass an explicit length because a string built from a plain literal would end at
  // the NUL. The byte-order mark is a separate literal because a hex escape takes in every hex
  // digit after it, and the D and B of DB_HOST are hex digits.
  const struct {
    std::string name, text;
    Vars preset, want;
  } cases[] = {
      {"plain", "DB_USER=app\n", {}, {{"DB_USER", "app"}}},
      {"export prefix", "export DB_USER=app", {}, {{"DB_USER", "app"}}},
      {"export without space", "exportDB_USER=app", {}, {{"exportDB_USER", "app"}}},
      {"export as a key", "export=1", {}, {{"export", "1"}}},
      {"quotes stay", "DB_PASSWORD=\"s p\"", {}, {{"DB_PASSWORD", "\"s p\""}}},
      {"hash is part of the value", "KEY = value  # note", {}, {{"KEY", "value  # note"}}},
      {"no escapes or expansion", "K=a\\nb ${HOME}", {}, {{"K", "a\\nb ${HOME}"}}},
      {"empty value", "KEY=", {}, {{"KEY", ""}}},
      {"inner spaces in the key", "MY KEY=1", {}, {{"MY KEY", "1"}}},
      {"skipped lines", "=value\njust text\n\n   # comment\n#A=1", {}, {}},
      {"comment test before export", "export #X=1", {}, {{"#X", "1"}}},
      {"byte-order mark stays in the key",
       "\xEF\xBB\xBF"
       "DB_HOST=db",
       {},
       {{"\xEF\xBB\xBF"
         "DB_HOST",
         "db"}}},
      {"unicode white space trimmed",
       "\xC2\xA0 A\xE3\x80\x80=\xE2\x80\x83 1 \xC2\x85",
       {},
       {{"A", "1"}}},
      {"CR LF endings", "A=1\r\nB=2\r\n", {}, {{"A", "1"}, {"B", "2"}}},
      {"lone CRs make one line", "A=1\rB=2\rC=3\r", {}, {{"A", "1\rB=2\rC=3"}}},
      {"first line wins", "A=1\nA=2", {}, {{"A", "1"}}},
      {"present but empty wins", "A=1", {{"A", ""}}, {{"A", ""}}},
      {"NUL in a value", std::string("A=x\0y\nB=2", 9), {}, {{"B", "2"}}},
      {"NUL in a key", std::string("A\0=1\nB=2", 8), {}, {{"B", "2"}}},
  };
  for (const auto& c : cases) {
    const ReadResult got = Read(c.text, c.preset);
    // Lines without an equals sign, with an empty key or with a NUL are passed over without an
    // error, so each row succeeds, and B=2 after a NUL line is still set.
    EXPECT_TRUE(got.ok) << c.name;
    EXPECT_EQ(got.vars, c.want) << c.name;
  }
}

TEST(DotEnvReader, LineLengthLimit) {
  // Content counts the two bytes of "A=", so line(65535, "\n") is "A=", 65,533 letters and a line
  // feed.
  const auto line = [](std::size_t content, std::string_view ending) {
    return "A=" + std::string(content - 2, 'x') + std::string(ending);
  };
  // The reader stops once a line reaches 65,536 bytes before its line feed, and a carriage return
  // counts although it is dropped later. So 65,534 bytes plus CR make 65,535 and pass, while
  // 65,535 plus CR make 65,536 and fail.
  const struct {
    std::string name, text;
    bool ok;
    bool a_set;
  } cases[] = {
      {"65535 bytes before LF", line(65535, "\n"), true, true},
      {"65536 bytes before LF", line(65536, "\n"), false, false},
      {"65534 bytes before CR LF", line(65534, "\r\n"), true, true},
      {"65535 bytes before CR LF", line(65535, "\r\n"), false, false},
      {"65535 bytes at the end", line(65535, ""), true, true},
      {"65536 bytes at the end", line(65536, ""), false, false},
      {"70000 bytes", line(70000, "\n"), false, false},
  };
  for (const auto& c : cases) {
    // Lines before a long one keep their effect; lines after it are not read.
    const ReadResult got = Read("Z=0\n" + c.text + "\nB=1\n");
    EXPECT_EQ(got.ok, c.ok) << c.name;
    EXPECT_EQ(got.vars.contains("A"), c.a_set) << c.name;
    // B follows the tested line, so it is set exactly when that line was accepted.
    EXPECT_EQ(got.vars.contains("B"), c.ok) << c.name;
    EXPECT_EQ(got.vars.at("Z"), "0") << c.name;
  }
}

// Lines past the limits are not read; those before keep their effect.
TEST(DotEnvReader, LinesAndBytesLimits) {
  // Small limits let each row hit one bound alone. "A=1\nB=2\nC=3\nD=4\n" is exactly 16 bytes, so
  // only the line limit can stop it. In the row cut at 17 bytes, "CC=01234" fits but has no line
  // feed yet, so it is discarded rather than set to a shortened value. Blank and comment lines use
  // up the line count too.
  const DotEnvLimits limits{.max_bytes = 16, .max_lines = 3};
  const struct {
    std::string name, text;
    bool ok;
    Vars want;
  } cases[] = {
      {"three lines", "A=1\nB=2\nC=3\n", true, {{"A", "1"}, {"B", "2"}, {"C", "3"}}},
      {"three lines, the last unended",
       "A=1\nB=2\nC=3",
       true,
       {{"A", "1"}, {"B", "2"}, {"C", "3"}}},
      {"four lines", "A=1\nB=2\nC=3\nD=4\n", false, {{"A", "1"}, {"B", "2"}, {"C", "3"}}},
      {"an empty fourth line counts", "A=1\n\n#\n\n", false, {{"A", "1"}}},
      {"16 bytes", "A=1\nB=2\nCC=01234", true, {{"A", "1"}, {"B", "2"}, {"CC", "01234"}}},
      {"17 bytes: the cut line goes", "A=1\nB=2\nCC=012345", false, {{"A", "1"}, {"B", "2"}}},
      {"17 bytes, a line ending at the limit",
       "A=1\nB=2\nC=01234\nD",
       false,
       {{"A", "1"}, {"B", "2"}, {"C", "01234"}}},
  };
  for (const auto& c : cases) {
    const ReadResult got = Read(c.text, {}, limits);
    EXPECT_EQ(got.ok, c.ok) << c.name;
    EXPECT_EQ(got.vars, c.want) << c.name;
  }
  MapEnvironment env;
  std::istringstream in("A=1\nB=2\nC=3\nD=4\n");
  EXPECT_EQ(LoadDotEnvFromReader(in, env, limits).error(),
            "stopped after line 3: more than 3 lines");
}

// Gives each test its own directory with a backend subdirectory, the layout LoadDotEnvIfMissing
// searches.
class DotEnvFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep test processes running at the same time out of each
    // other's files.
    dir_ = std::filesystem::temp_directory_path() /
           ("dotenv-test-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_ / "backend");
  }
  // Symbolic links are removed as links, without touching what they point to.
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // A file the loader trusts: owned by this user, writable by it alone.
  void Write(const std::string& name, const std::string& text) {
    // The temporary stream is closed at the end of this statement, so the text is on file before
    // the mode changes or a loader opens it.
    std::ofstream(dir_ / name, std::ios::binary) << text;
    // Set explicitly because the umask decides the mode of a new file: with umask 0002 it would be
    // 0664, which the loader refuses as group-writable.
    std::filesystem::permissions(dir_ / name, std::filesystem::perms(0644));
  }
  // The file name as notes print it. The loader normalises paths first, so this matches as long as
  // the temporary directory's path is already in normal form.
  std::string Path(const std::string& name) const { return (dir_ / name).string(); }
  std::filesystem::path dir_;
};

// Each variable settles one contest: A between the first two files, B between the second and
// third, C between the third and fourth. D shows that the fourth file is read although the third
// stopped at its 70,000-byte line. DB_HOST is looked up once before the first file, so setting it
// in .env.local does not end the loading.
TEST_F(DotEnvFiles, PrecedenceAcrossTheFourFiles) {
  Write(".env.local", "A=local\nDB_HOST=db\n");
  Write(".env", "A=env\nB=env\n");
  Write("backend/.env.local",
        "B=backend-local\nC=backend-local\n" + std::string(70000, 'x') + "\nE=unread\n");
  Write("backend/.env", "C=backend\nD=backend\n");
  MapEnvironment env(Vars{{"R", "real"}});
  EXPECT_EQ(LoadDotEnvIfMissing(env, dir_),
            std::vector<std::string>{"dotenv file " + Path("backend/.env.local") +
                                     " read in part: stopped after line 2: line 3 is longer "
                                     "than 65536 bytes"});
  EXPECT_EQ(env.vars(), (Vars{{"A", "local"},
                              {"B", "env"},
                              {"C", "backend-local"},
                              {"D", "backend"},
                              {"DB_HOST", "db"},
                              {"R", "real"}}));
}

TEST_F(DotEnvFiles, NothingIsReadWhenDbHostIsPresent) {
  // DB_PORT would appear in the map if this file were read.
  Write(".env", "DB_PORT=6543\n");
  MapEnvironment env(Vars{{"DB_HOST", ""}});
  EXPECT_EQ(LoadDotEnvIfMissing(env, dir_), std::vector<std::string>{});
  EXPECT_EQ(env.vars(), (Vars{{"DB_HOST", ""}}));
}

TEST_F(DotEnvFiles, MissingFilesPassSilently) {
  Write("backend/.env", "X=1\n");
  // Opening follows the link and reports that the target does not exist, which counts as a missing
  // file and leaves no note.
  std::filesystem::create_symlink(dir_ / "nowhere", dir_ / ".env");  // a dangling link
  MapEnvironment env;
  EXPECT_EQ(LoadDotEnvIfMissing(env, dir_), std::vector<std::string>{});
  EXPECT_EQ(env.vars(), (Vars{{"X", "1"}}));
  EXPECT_EQ(LoadDotEnvFile(dir_ / "nope" / ".env", env), std::nullopt);
}

// A file that is not a regular file, or that someone else could have written,
// is skipped with one note, and does not hold up the files after it.
TEST_F(DotEnvFiles, FilesThatAreNotTrustedAreSkipped) {
  // ASSERT_EQ returns from this lambda alone, so the test body carries on after a failure here.
  const auto fifo = [&](const std::string& name) {
    ASSERT_EQ(::mkfifo((dir_ / name).c_str(), 0600), 0);  // no writer: opening it would block
  };
  const auto link_to = [&](const std::string& target) {
    // The target is captured by copy because the returned function outlives the argument it was
    // made from.
    return [&, target](const std::string& name) {
      std::filesystem::create_symlink(target, dir_ / name);
    };
  };
  const auto with_mode = [&](std::filesystem::perms mode) {
    return [&, mode](const std::string& name) {
      // Write leaves mode 0644, so the mode under test has to be set after it. SET would show up
      // in the map if the file were read.
      Write(name, "SET=1\n");
      std::filesystem::permissions(dir_ / name, mode);
    };
  };
  // A directory can be opened for reading, so it is the file type check after opening that turns
  // it away.
  const auto directory = [&](const std::string& name) {
    std::filesystem::create_directory(dir_ / name);
  };
  const struct {
    const char* name;
    std::function<void(const std::string&)> make;
    std::string why;
  } cases[] = {
      {"FIFO", fifo, "not a regular file"},
      {"link to a device that never ends", link_to("/dev/urandom"), "not a regular file"},
      {"link to a directory", link_to("/"), "not a regular file"},
      {"directory", directory, "not a regular file"},
      {"group-writable", with_mode(std::filesystem::perms(0664)),
       "writable by group or others (mode 0664)"},
      {"world-writable", with_mode(std::filesystem::perms(0602)),
       "writable by group or others (mode 0602)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous row may have left a FIFO, a directory or a link here. remove_all takes any of
    // them and deletes a link itself, so the row linking to the root directory leaves its target
    // alone.
    std::filesystem::remove_all(dir_ / ".env");
    c.make(".env");
    Write("backend/.env", "AFTER=1\n");
    MapEnvironment env;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(LoadDotEnvIfMissing(env, dir_),
              std::vector<std::string>{"skipped dotenv file " + Path(".env") + ": " + c.why});
    // A time bound catches a loader that waits on the FIFO for a while or reads from the endless
    // device before refusing it.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    EXPECT_EQ(env.vars(), (Vars{{"AFTER", "1"}}));
  }
}

TEST_F(DotEnvFiles, FileOfAnotherUserIsSkipped) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file away takes root";
  Write(".env", "SET=1\n");
  // The mode stays 0644, so ownership is the sole ground for refusal. Running as root makes the
  // two accepted owners the same, user 0.
  ASSERT_EQ(::chown(Path(".env").c_str(), 65534, 65534), 0);
  MapEnvironment env;
  EXPECT_EQ(LoadDotEnvIfMissing(env, dir_),
            std::vector<std::string>{"skipped dotenv file " + Path(".env") +
                                     ": owned by user 65534, neither this user (0) nor root"});
  EXPECT_EQ(env.vars(), Vars{});
}

// Links are followed, as container and Kubernetes mounts use them; what counts
// is the file they lead to.
TEST_F(DotEnvFiles, LinksToTrustedFilesAreFollowed) {
  Write("real.env", "A=1\n");
  // Mode 0400 shows that the owner needs no write permission. The check looks at the opened
  // target; on Linux the link's own mode is 0777, which would be refused.
  std::filesystem::permissions(dir_ / "real.env", std::filesystem::perms(0400));
  std::filesystem::create_symlink(dir_ / "real.env", dir_ / ".env");
  MapEnvironment env;
  EXPECT_EQ(LoadDotEnvIfMissing(env, dir_), std::vector<std::string>{});
  EXPECT_EQ(env.vars(), (Vars{{"A", "1"}}));
}

TEST_F(DotEnvFiles, LongFilesAreReadInPart) {
  std::string many;
  // These lines are at most 14 bytes up to VAR_2499, so 2,500 of them stay far below 1 MiB and the
  // line limit comes first.
  for (int i = 0; i < 100000; ++i)
    many += "VAR_" + std::to_string(i) + "=" + std::to_string(i) + "\n";
  Write(".env", many);
  // 600 lines of 2 KiB: the first 1 MiB holds 511 whole lines and part of the 512th.
  std::string big;
  // Starting at 1000 keeps every number at four digits, so each line is 9 + 2,038 + 1 = 2,048
  // bytes. 1,048,576 / 2,048 = 512, so the byte limit falls right after BIG_1511, well before the
  // line limit.
  for (int i = 0; i < 600; ++i)
    big += "BIG_" + std::to_string(1000 + i) + "=" + std::string(2038, 'x') + "\n";
  ASSERT_EQ(big.size(), 600u * 2048);
  Write("backend/.env", big);
  MapEnvironment env;
  EXPECT_EQ(LoadDotEnvIfMissing(env, dir_),
            (std::vector<std::string>{
                "dotenv file " + Path(".env") +
                    " read in part: stopped after line 2500: more "
                    "than 2500 lines",
                "dotenv file " + Path("backend/.env") +
                    " read in part: stopped after line 512: longer than 1048576 bytes"}));
  // The limits apply to each file separately: the 2,500 lines from .env take nothing from the
  // allowance of backend/.env.
  EXPECT_EQ(env.vars().size(), 2500u + 512u);
  EXPECT_EQ(env.vars().at("VAR_2499"), "2499");
  EXPECT_FALSE(env.vars().contains("VAR_2500"));
  EXPECT_TRUE(env.vars().contains("BIG_1511"));
  EXPECT_FALSE(env.vars().contains("BIG_1512"));
}

// An empty value gives the fallback just as an unset one does, but spaces count as a value and
// come back untrimmed.
TEST(GetEnv, FallsBackWhenUnsetOrEmpty) {
  const MapEnvironment env({{"EMPTY", ""}, {"SPACES", "  "}, {"SET", "v"}});
  EXPECT_EQ(GetEnv("UNSET", "fb", env), "fb");
  EXPECT_EQ(GetEnv("EMPTY", "fb", env), "fb");
  EXPECT_EQ(GetEnv("SPACES", "fb", env), "  ");
  EXPECT_EQ(GetEnv("SET", "fb", env), "v");
}

}  // namespace
}  // namespace billing::config
