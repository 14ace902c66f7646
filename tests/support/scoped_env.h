// Environment variables set for one test and restored when it ends.
//
//   hm::testing::ScopedEnv env({"ALL_PROXY", "NO_PROXY"});  // both unset
//   env.Set("ALL_PROXY", "socks5://127.0.0.1:1080");
//
// Every variable named at construction, and every one set through Set, gets
// back the value it had (or its absence) at destruction.
#pragma once

#include <cstdlib>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <utility>

namespace hm::testing {

class ScopedEnv {
 public:
  // Unsets the named variables, then sets the given values.
  explicit ScopedEnv(std::initializer_list<const char*> cleared,
                     std::initializer_list<std::pair<std::string, std::string>> values = {}) {
    for (const char* name : cleared) Unset(name);
    for (const auto& [name, value] : values) Set(name, value);
  }
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  void Set(const std::string& name, const std::string& value) {
    Save(name);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  void Unset(const std::string& name) {
    Save(name);
    ::unsetenv(name.c_str());
  }

 private:
  void Save(const std::string& name) {
    if (saved_.contains(name)) return;
    const char* old = std::getenv(name.c_str());
    saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
  }

  std::map<std::string, std::optional<std::string>> saved_;
};

// A ScopedEnv that starts with the proxy variables (and REQUEST_METHOD, which
// turns off HTTP_PROXY) unset, so that the machine's own settings never leak
// into a test.
class ProxyFreeEnv : public ScopedEnv {
 public:
  explicit ProxyFreeEnv(std::initializer_list<std::pair<std::string, std::string>> values = {})
      : ScopedEnv({"SOCKS_SERVER", "ALL_PROXY", "all_proxy", "NO_PROXY", "no_proxy", "HTTP_PROXY", "http_proxy",
                   "HTTPS_PROXY", "https_proxy", "REQUEST_METHOD"},
                  values) {}
};

}  // namespace hm::testing
