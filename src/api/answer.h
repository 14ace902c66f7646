// Reading HTTP answers the same way in both of the agent's API clients.
#pragma once

#include <strings.h>

#include <algorithm>
#include <string>
#include <string_view>

#include "net/http.h"

namespace hm::api {

// The value of the header called name (in any case), or null.
inline const std::string* FindHeader(const net::Headers& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (key.size() == name.size() && strncasecmp(key.c_str(), name.data(), name.size()) == 0) return &value;
  }
  return nullptr;
}

// Redirect answers the HTTP layer would follow; others (300, 304) are plain
// non-2xx answers.
inline bool IsRedirect(const net::HttpResponse& r) {
  const bool followable = r.status == 301 || r.status == 302 || r.status == 303 || r.status == 307 || r.status == 308;
  return followable && FindHeader(r.headers, "Location") != nullptr;
}

// A body with nothing but white space in it.
inline bool IsBlank(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; });
}

}  // namespace hm::api
