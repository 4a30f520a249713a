/*
 * Two environments answer the same calls: one passes through to the C library's getenv and setenv,
 * the other keeps a map. Both run a write through AcceptsVariable first, so a pair refused by one
 * is refused by the other. GetEnv works on either through the interface and adds the fallback.
 */
#include "config/env.h"

#include <cstdlib>

namespace billing::config {
namespace {

class RealEnvironment final : public Environment {
 public:
  std::optional<std::string> Lookup(std::string_view name) const override {
    // c_str() would end at the NUL, so "A\0B" would look up "A" instead.
    if (name.find('\0') != std::string_view::npos) return std::nullopt;
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    // Copied at once, because a later setenv may invalidate getenv's pointer.
    return std::string(value);
  }

  bool Set(std::string_view name, std::string_view value) override {
    if (!AcceptsVariable(name, value)) return false;
    return ::setenv(std::string(name).c_str(), std::string(value).c_str(), 1) == 0;
  }
};

}  // namespace

bool AcceptsVariable(std::string_view name, std::string_view value) {
  // The length 2 is needed: without it the set would end at its NUL and hold only "=".
  return !name.empty() &&
         name.find_first_of(std::string_view("=\0", 2)) == std::string_view::npos &&
         value.find('\0') == std::string_view::npos;
}

Environment& ProcessEnvironment() {
  static RealEnvironment env;
  return env;
}

std::optional<std::string> MapEnvironment::Lookup(std::string_view name) const {
  auto it = vars_.find(name);
  if (it == vars_.end()) return std::nullopt;
  return it->second;
}

bool MapEnvironment::Set(std::string_view name, std::string_view value) {
  if (!AcceptsVariable(name, value)) return false;
  vars_.insert_or_assign(std::string(name), std::string(value));
  return true;
}

std::string GetEnv(std::string_view name, std::string_view fallback, const Environment& env) {
  std::optional<std::string> value = env.Lookup(name);
  if (!value || value->empty()) return std::string(fallback);
  return *std::move(value);
}

}  // namespace billing::config
