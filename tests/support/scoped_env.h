// Environment variables set for one scope and restored afterwards. The proxy
// variables (and REQUEST_METHOD, which turns off HTTP_PROXY) start out unset,
// so that the machine's own settings never leak into a test.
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
  explicit ScopedEnv(std::initializer_list<std::pair<std::string, std::string>> values) {
    for (const char* name : {"SOCKS_SERVER", "ALL_PROXY", "all_proxy", "NO_PROXY", "no_proxy", "HTTP_PROXY",
                             "http_proxy", "HTTPS_PROXY", "https_proxy", "REQUEST_METHOD"}) {
      Save(name);
      ::unsetenv(name);
    }
    for (const auto& [k, v] : values) {
      Save(k);
      ::setenv(k.c_str(), v.c_str(), 1);
    }
  }
  ~ScopedEnv() {
    for (const auto& [k, v] : saved_) {
      if (v) {
        ::setenv(k.c_str(), v->c_str(), 1);
      } else {
        ::unsetenv(k.c_str());
      }
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  void Save(const std::string& name) {
    if (saved_.count(name)) return;
    const char* old = std::getenv(name.c_str());
    saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
  }

  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace hm::testing
