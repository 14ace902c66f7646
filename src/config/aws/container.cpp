#include "config/aws/container.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "base/textform.h"
#include "config/aws/http.h"
#include "net/net.h"

namespace hm::config {
namespace aws {
namespace {

using namespace std::chrono_literals;

constexpr const char* kContainerHost = "http://169.254.170.2";
constexpr auto kContainerConnectTimeout = 2s;

using UrlPtr = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;

bool AllowedPlainHttpHost(std::string host) {
  if (host == "localhost") return true;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
    in6_addr addr{};
    in6_addr allowed{};
    if (inet_pton(AF_INET6, host.c_str(), &addr) != 1) return false;
    if (IN6_IS_ADDR_LOOPBACK(&addr)) return true;
    inet_pton(AF_INET6, "fd00:ec2::23", &allowed);
    return IN6_ARE_ADDR_EQUAL(&addr, &allowed);
  }
  in_addr addr{};
  if (inet_pton(AF_INET, host.c_str(), &addr) != 1) return false;
  uint32_t ip = ntohl(addr.s_addr);
  return (ip >> 24) == 127 || host == "169.254.170.2" || host == "169.254.170.23";
}

// The Authorization value for the container endpoint: the token file's
// content (read anew each time, as it rotates), else the variable's value.
Result<std::string> ContainerAuthorization() {
  const std::string file = GetEnv("AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE");
  Result<std::string> token = file.empty() ? Result<std::string>(GetEnv("AWS_CONTAINER_AUTHORIZATION_TOKEN"))
                                           : ReadTokenFile(file, "container credentials authorization token");
  if (token && HasControl(*token)) {
    return Fail(fmt::format("container credentials: the authorization token from {} holds a line break or "
                            "another control character",
                            file.empty() ? "AWS_CONTAINER_AUTHORIZATION_TOKEN" : file),
                "aws-container");
  }
  return token;
}

}  // namespace

Result<ContainerEndpoint> FindContainerEndpoint() {
  std::string relative = GetEnv("AWS_CONTAINER_CREDENTIALS_RELATIVE_URI");
  if (!relative.empty()) {
    // Anything but a path would let the variable move the request elsewhere
    // ("@host/..."), taking the authorization token along.
    if (relative.front() != '/' || HasControl(relative)) {
      return Fail("AWS_CONTAINER_CREDENTIALS_RELATIVE_URI does not start with \"/\"", "aws-container");
    }
    return ContainerEndpoint{kContainerHost + relative, kContainerHost};
  }
  std::string full = GetEnv("AWS_CONTAINER_CREDENTIALS_FULL_URI");
  if (full.empty()) return ContainerEndpoint{};
  UrlPtr url(curl_url(), &curl_url_cleanup);
  auto part = [&](CURLUPart which) -> std::string {
    char* value = nullptr;
    if (curl_url_get(url.get(), which, &value, 0) != CURLUE_OK || value == nullptr) return "";
    std::string out(value);
    curl_free(value);
    return out;
  };
  if (!url || HasControl(full) || curl_url_set(url.get(), CURLUPART_URL, full.c_str(), 0) != CURLUE_OK) {
    return Fail("AWS_CONTAINER_CREDENTIALS_FULL_URI is not a valid URL", "aws-container");
  }
  std::string scheme = Lower(part(CURLUPART_SCHEME));
  std::string host = Lower(part(CURLUPART_HOST));
  std::string port = part(CURLUPART_PORT);
  std::string display = scheme + "://" + host + (port.empty() ? "" : ":" + port);
  if (scheme == "https") return ContainerEndpoint{full, display};
  if (scheme != "http") {
    return Fail(fmt::format("AWS_CONTAINER_CREDENTIALS_FULL_URI has the scheme {}; only http and https are "
                            "accepted",
                            text::Quote(scheme)),
                "aws-container");
  }
  if (!AllowedPlainHttpHost(host)) {
    return Fail(fmt::format("AWS_CONTAINER_CREDENTIALS_FULL_URI names {} over plain http; that is accepted only "
                            "for loopback addresses and the container hosts 169.254.170.2, 169.254.170.23 and "
                            "fd00:ec2::23",
                            text::Quote(host)),
                "aws-container");
  }
  return ContainerEndpoint{full, display};
}

Result<AwsCredentials> ContainerCredentials(const ContainerEndpoint& endpoint,
                                            const AwsCredentialOptions& options) {
  const std::string what = "container credentials endpoint " + endpoint.display;
  auto token = ContainerAuthorization();
  if (!token) return std::unexpected(token.error());
  net::GlobalInit();
  CurlPtr curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) return Fail(what + ": cannot create a curl handle", "aws-container");
  SlistPtr headers(nullptr, &curl_slist_free_all);
  if (!AppendHeader(headers, "Accept: application/json") ||
      (!token->empty() && !AppendHeader(headers, "Authorization: " + *token))) {
    return Fail(what + ": out of memory", "aws-container");
  }
  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_URL, endpoint.url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  ApplyAwsNetworkSettings(h);
  curl_easy_setopt(h, CURLOPT_PROXY, "");  // a local service: never through a proxy
  curl_easy_setopt(
      h, CURLOPT_CONNECTTIMEOUT_MS,
      static_cast<long>(
          std::min<std::chrono::milliseconds>(kContainerConnectTimeout, options.container_timeout).count()));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(options.container_timeout.count()));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  auto reply = PerformAwsRequest(h, what, kMaxCredentialReplyBytes);
  if (!reply) return std::unexpected(reply.error());
  if (reply->status != 200) {
    std::string text = fmt::format("{}: HTTP status {}", what, reply->status);
    auto doc = nlohmann::json::parse(reply->body, nullptr, /*allow_exceptions=*/false);
    for (const char* key : {"code", "Code", "message", "Message"}) {
      auto it = doc.is_object() ? doc.find(key) : doc.end();
      if (it != doc.end() && it->is_string()) text += ": " + ServiceText(it->get<std::string>(), {*token});
    }
    return Fail(std::move(text), "aws-container");
  }
  return DecodeCredentialDocument(reply->body, what, "aws-container");
}

}  // namespace aws

Result<std::string> ContainerCredentialsUrl() {
  auto endpoint = aws::FindContainerEndpoint();
  if (!endpoint) return std::unexpected(endpoint.error());
  return std::move(endpoint->url);
}

}  // namespace hm::config
