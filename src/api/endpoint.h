// Where the service's API lives: one process-wide base URI, set from the
// api-uri option before the first request.
#pragma once

#include <string>
#include <string_view>

namespace hm::api {

// The service's public API endpoint, the api-uri option's default.
inline constexpr std::string_view kDefaultBaseURI = "https://api.halcyonmesh.example/api";
// The API version path segment.
inline constexpr std::string_view ApiVersion = "v2";

std::string BaseURI();
void SetBaseURI(std::string uri);

}  // namespace hm::api
