#include "config/dotenv.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>

namespace billing::config {
namespace {

using Vars = std::map<std::string, std::string, std::less<>>;

struct ReadResult {
  bool ok;
  Vars vars;
};

ReadResult Read(const std::string& text, Vars preset = {}) {
  MapEnvironment env(std::move(preset));
  std::istringstream in(text);
  const bool ok = LoadDotEnvFromReader(in, env).has_value();
  return {ok, env.vars()};
}

TEST(DotEnvReader, LineRules) {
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
    EXPECT_TRUE(got.ok) << c.name;
    EXPECT_EQ(got.vars, c.want) << c.name;
  }
}

TEST(DotEnvReader, LineLengthLimit) {
  const auto line = [](std::size_t content, std::string_view ending) {
    return "A=" + std::string(content - 2, 'x') + std::string(ending);
  };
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
    EXPECT_EQ(got.vars.contains("B"), c.ok) << c.name;
    EXPECT_EQ(got.vars.at("Z"), "0") << c.name;
  }
}

class DotEnvFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("dotenv-test-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_ / "backend");
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  void Write(const std::string& name, const std::string& text) {
    std::ofstream(dir_ / name, std::ios::binary) << text;
  }
  std::filesystem::path dir_;
};

TEST_F(DotEnvFiles, PrecedenceAcrossTheFourFiles) {
  Write(".env.local", "A=local\nDB_HOST=db\n");
  Write(".env", "A=env\nB=env\n");
  Write("backend/.env.local",
        "B=backend-local\nC=backend-local\n" + std::string(70000, 'x') + "\nE=unread\n");
  Write("backend/.env", "C=backend\nD=backend\n");
  MapEnvironment env(Vars{{"R", "real"}});
  LoadDotEnvIfMissing(env, dir_);
  EXPECT_EQ(env.vars(), (Vars{{"A", "local"},
                              {"B", "env"},
                              {"C", "backend-local"},
                              {"D", "backend"},
                              {"DB_HOST", "db"},
                              {"R", "real"}}));
}

TEST_F(DotEnvFiles, NothingIsReadWhenDbHostIsPresent) {
  Write(".env", "DB_PORT=6543\n");
  MapEnvironment env(Vars{{"DB_HOST", ""}});
  LoadDotEnvIfMissing(env, dir_);
  EXPECT_EQ(env.vars(), (Vars{{"DB_HOST", ""}}));
}

TEST_F(DotEnvFiles, MissingAndUnreadableFilesPassSilently) {
  std::filesystem::create_directory(dir_ / ".env.local");  // a directory cannot be read as a file
  Write("backend/.env", "X=1\n");
  MapEnvironment env;
  LoadDotEnvIfMissing(env, dir_);
  EXPECT_EQ(env.vars(), (Vars{{"X", "1"}}));
  EXPECT_FALSE(LoadDotEnvFile(dir_ / "nope", env).has_value());
}

TEST(GetEnv, FallsBackWhenUnsetOrEmpty) {
  const MapEnvironment env({{"EMPTY", ""}, {"SPACES", "  "}, {"SET", "v"}});
  EXPECT_EQ(GetEnv("UNSET", "fb", env), "fb");
  EXPECT_EQ(GetEnv("EMPTY", "fb", env), "fb");
  EXPECT_EQ(GetEnv("SPACES", "fb", env), "  ");
  EXPECT_EQ(GetEnv("SET", "fb", env), "v");
}

}  // namespace
}  // namespace billing::config
