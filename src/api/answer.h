// Reading HTTP answers the same way in both of the agent's API clients.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/error.h"
#include "base/strings.h"
#include "base/textform.h"
#include "net/http.h"

namespace hm::api {

// Redirect answers the HTTP layer would follow; others (300, 304) are plain
// non-2xx answers.
inline bool IsRedirect(const net::HttpResponse& r) {
  const bool followable = r.status == 301 || r.status == 302 || r.status == 303 || r.status == 307 || r.status == 308;
  return followable && net::FindHeader(r.headers, "Location") != nullptr;
}

// The error for a redirect answer, which neither client follows:
// "Post \"https://...\": api-client does not follow HTTP redirects".
inline Error RedirectError(std::string_view client, std::string_view method, std::string_view url) {
  return Error(fmt::format("{}{} {}: {} does not follow HTTP redirects", method.substr(0, 1), Lower(method.substr(1)),
                           text::Quote(url), client),
               kind::kUrlError);
}

// A body with nothing but white space in it.
inline bool IsBlank(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; });
}

}  // namespace hm::api
