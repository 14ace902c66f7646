#include "config/aws/imds.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <string_view>

#include "base/strings.h"
#include "config/aws/http.h"
#include "net/net.h"

namespace hm::config::aws {
namespace {

constexpr long kImdsConnectTimeoutMs = 1000;
constexpr long kImdsTimeoutMs = 3000;
constexpr const char* kImdsDefaultEndpoint = "http://169.254.169.254";

}  // namespace

Result<Imds> Imds::Open() {
  if (Lower(GetEnv("AWS_EC2_METADATA_DISABLED")) == "true") {
    return Fail("the instance metadata service is disabled by AWS_EC2_METADATA_DISABLED", "aws-imds");
  }
  Imds imds;
  imds.endpoint_ = GetEnv("AWS_EC2_METADATA_SERVICE_ENDPOINT");
  if (imds.endpoint_.empty()) imds.endpoint_ = kImdsDefaultEndpoint;
  while (imds.endpoint_.ends_with('/')) imds.endpoint_.pop_back();
  auto token = imds.Request("PUT", "/latest/api/token", "X-aws-ec2-metadata-token-ttl-seconds: 21600");
  if (!token) return std::unexpected(token.error());
  imds.token_ = std::string(Trim(*token));
  if (imds.token_.empty()) return Fail("instance metadata service: empty session token", "aws-imds");
  return imds;
}

Result<std::string> Imds::Get(const std::string& path) {
  return Request("GET", path, "X-aws-ec2-metadata-token: " + token_);
}

Result<std::string> Imds::Request(const char* method, const std::string& path, const std::string& header) {
  net::GlobalInit();
  CurlPtr curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) return Fail("instance metadata service: cannot create a curl handle", "aws-imds");
  SlistPtr headers(nullptr, &curl_slist_free_all);
  for (const std::string& h : {header, std::string("Content-Type:"), std::string("Expect:")}) {
    if (!AppendHeader(headers, h)) return Fail("instance metadata service: out of memory", "aws-imds");
  }
  std::string url = endpoint_ + path;
  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_PROXY, "");  // a link-local service: never through a proxy
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, kImdsConnectTimeoutMs);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, kImdsTimeoutMs);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  if (std::string_view(method) == "PUT") {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, "PUT");
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, "");
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, 0L);
  }
  auto reply = PerformAwsRequest(h, fmt::format("instance metadata service: {} {}", method, path),
                                 kMaxCredentialReplyBytes);
  if (!reply) return std::unexpected(reply.error());
  if (reply->status != 200) {
    return Fail(fmt::format("instance metadata service: {} {}: HTTP status {}", method, path, reply->status),
                "aws-imds");
  }
  return std::move(reply->body);
}

Result<AwsCredentials> ImdsCredentials() {
  auto imds = Imds::Open();
  if (!imds) return std::unexpected(imds.error());
  const std::string base = "/latest/meta-data/iam/security-credentials/";
  auto roles = imds->Get(base);
  if (!roles) return std::unexpected(roles.error());
  std::string_view list = Trim(*roles);
  std::string role(Trim(list.substr(0, list.find('\n'))));
  if (role.empty()) return Fail("instance metadata service: no instance role attached", "aws-imds");
  auto body = imds->Get(base + role);
  if (!body) return std::unexpected(body.error());
  return DecodeCredentialDocument(*body, fmt::format("instance metadata service: credentials for role {}", role),
                                  "aws-imds");
}

}  // namespace hm::config::aws
