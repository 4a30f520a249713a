#include "config/dotenv.h"

#include <array>
#include <fstream>
#include <string_view>

#include "base/text.h"

namespace billing::config {
namespace {

void ApplyLine(std::string_view line, Environment& env) {
  line = TrimSpace(line);
  if (line.empty() || line.front() == '#') return;
  if (line.starts_with("export ")) line.remove_prefix(7);
  const std::size_t eq = line.find('=');
  if (eq == std::string_view::npos) return;
  const std::string_view key = TrimSpace(line.substr(0, eq));
  const std::string_view value = TrimSpace(line.substr(eq + 1));
  if (key.empty() || !AcceptsVariable(key, value)) return;
  if (env.Lookup(key)) return;
  env.Set(key, value);
}

// A line without its ending: one carriage return right before the line feed is dropped.
std::string_view DropCr(std::string_view line) {
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

}  // namespace

std::expected<void, std::string> LoadDotEnvFromReader(std::istream& in, Environment& env) {
  std::string line;  // the current line so far, never more than kMaxDotEnvLine - 1 bytes
  std::array<char, 16 * 1024> chunk;
  while (in) {
    in.read(chunk.data(), chunk.size());
    std::string_view data(chunk.data(), static_cast<std::size_t>(in.gcount()));
    while (!data.empty()) {
      const std::size_t nl = data.find('\n');
      const std::string_view piece = data.substr(0, nl);
      // A line counts its ending too; without a line feed yet, it must leave room for one.
      if (line.size() + piece.size() >= kMaxDotEnvLine) return std::unexpected("line too long");
      line.append(piece);
      if (nl == std::string_view::npos) break;
      ApplyLine(DropCr(line), env);
      line.clear();
      data.remove_prefix(nl + 1);
    }
  }
  if (in.bad()) return std::unexpected("read error");
  if (!line.empty()) ApplyLine(DropCr(line), env);
  return {};
}

std::expected<void, std::string> LoadDotEnvFile(const std::filesystem::path& path,
                                                Environment& env) {
  std::ifstream in(path, std::ios::binary);
  if (!in.is_open()) return std::unexpected("cannot open " + path.string());
  return LoadDotEnvFromReader(in, env);
}

void LoadDotEnvIfMissing(Environment& env, const std::filesystem::path& dir) {
  if (env.Lookup("DB_HOST")) return;
  for (const char* name : {".env.local", ".env", "backend/.env.local", "backend/.env"}) {
    (void)LoadDotEnvFile(dir / name, env);
  }
}

}  // namespace billing::config
