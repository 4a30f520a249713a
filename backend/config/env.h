// The process environment, behind a small interface so that parsing can be
// tested and fuzzed without touching the real one.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace billing::config {

class Environment {
 public:
  virtual ~Environment() = default;
  // The variable's value, or nullopt when it is not set (set but empty counts as set).
  virtual std::optional<std::string> Lookup(std::string_view name) const = 0;
  // Sets the variable; false when the environment refuses it (see AcceptsVariable).
  virtual bool Set(std::string_view name, std::string_view value) = 0;
};

// Whether an environment can hold the pair: C strings cannot carry a NUL byte,
// and a name cannot be empty or hold "=".
bool AcceptsVariable(std::string_view name, std::string_view value);

// The real process environment (getenv/setenv).
Environment& ProcessEnvironment();

// An environment in memory, with the same refusals as the real one.
class MapEnvironment final : public Environment {
 public:
  MapEnvironment() = default;
  explicit MapEnvironment(std::map<std::string, std::string, std::less<>> vars)
      : vars_(std::move(vars)) {}
  std::optional<std::string> Lookup(std::string_view name) const override;
  bool Set(std::string_view name, std::string_view value) override;
  const std::map<std::string, std::string, std::less<>>& vars() const { return vars_; }

 private:
  std::map<std::string, std::string, std::less<>> vars_;
};

// The variable's value when it is set and not empty, else the fallback.
std::string GetEnv(std::string_view name, std::string_view fallback,
                   const Environment& env = ProcessEnvironment());

}  // namespace billing::config
