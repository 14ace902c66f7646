/*
 * Trades the content of a token file for temporary role credentials with one form POST to STS.
 * WebIdentityCredentials reads the token, settles the endpoint, sends the request through
 * PerformAwsRequest, then turns the XML answer into leaf paths and picks the credentials out of
 * them. A step that fails ends the exchange at once with its error.
 */
#include "config/aws/web_identity.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "base/textform.h"
#include "config/aws/http.h"
#include "config/aws/region.h"
#include "config/aws/xml.h"
#include "net/net.h"

namespace hm::config::aws {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

constexpr auto kStsConnectTimeout = 10s;

// An override is used as given. A region that cannot be resolved falls back to the global
// endpoint, but one that is found and malformed is an error, as it would become part of the host
// name.
Result<std::string> StsEndpoint(const AwsCredentialOptions& options) {
  if (std::string endpoint = AwsEndpointOverride("STS"); !endpoint.empty()) return endpoint;
  std::string region = options.region;
  if (region.empty()) {
    auto resolved = ResolveAwsRegion();
    if (!resolved) return std::string("https://sts.amazonaws.com/");  // the global endpoint serves every region
    region = std::move(*resolved);
  }
  if (!ValidAwsRegion(region))
    return Fail(fmt::format("invalid AWS region {}", text::Quote(region)), "aws-config");
  return AwsServiceEndpoint("sts", region);
}

}  // namespace

Result<AwsCredentials> WebIdentityCredentials(const WebIdentity& identity, const AwsCredentialOptions& options) {
  const std::string what = fmt::format("web identity ({}): sts AssumeRoleWithWebIdentity for role {}",
                                       identity.origin, text::Quote(identity.role_arn));
  auto token = ReadTokenFile(identity.token_file, fmt::format("web identity ({})", identity.origin));
  if (!token) return std::unexpected(token.error());
  auto endpoint = StsEndpoint(options);
  if (!endpoint) return std::unexpected(endpoint.error());
  std::string sessionName = identity.session_name;
  if (sessionName.empty()) {
    // Milliseconds since the epoch tell the sessions of different calls apart, as in
    // hm-redis-metrics-1700000000000.
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
    sessionName = fmt::format("hm-redis-metrics-{}", ms);
  }
  // Escaping keeps '&', '=' and '+' inside a value from being read as form syntax.
  const std::string body =
      "Action=AssumeRoleWithWebIdentity&Version=2011-06-15&RoleArn=" + text::QueryEscape(identity.role_arn) +
      "&RoleSessionName=" + text::QueryEscape(sessionName) + "&WebIdentityToken=" + text::QueryEscape(*token);

  net::GlobalInit();
  CurlPtr curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) return Fail(what + ": cannot create a curl handle", "aws-sts");
  SlistPtr headers(nullptr, &curl_slist_free_all);
  // The empty "Expect:" makes curl leave that header out, so it does not wait for a 100 Continue
  // before it sends the body.
  for (const char* h : {"Content-Type: application/x-www-form-urlencoded; charset=utf-8", "Expect:"}) {
    if (!AppendHeader(headers, h)) return Fail(what + ": out of memory", "aws-sts");
  }
  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_URL, endpoint->c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  ApplyAwsNetworkSettings(h);
  // The connect limit never exceeds the whole one: an sts_timeout of 4 s gives 4 s, one of 30 s
  // gives 10 s.
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(
                       std::min<std::chrono::milliseconds>(kStsConnectTimeout, options.sts_timeout).count()));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(options.sts_timeout.count()));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  // curl does not copy this buffer, so body must live until the transfer ends.
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  auto reply = PerformAwsRequest(h, what, kMaxCredentialReplyBytes);
  if (!reply) return std::unexpected(reply.error());

  // Parsed before the status is checked because error answers are XML too; a parse failure is an
  // error of its own only for status 200.
  auto leaves = ReadXmlLeaves(reply->body);
  if (reply->status != 200) {
    std::string text = fmt::format("{}: HTTP status {}", what, reply->status);
    std::string code = leaves ? (*leaves)["ErrorResponse/Error/Code"] : "";
    std::string message = leaves ? (*leaves)["ErrorResponse/Error/Message"] : "";
    // The reply's error type stands in when the body gives no code.
    if (code.empty()) code = reply->error_type;
    if (!code.empty()) text += ": " + ServiceText(code, {*token});
    if (!message.empty()) text += ": " + ServiceText(message, {*token});
    return Fail(std::move(text), "aws-sts");
  }
  if (!leaves) return Fail(fmt::format("{}: malformed answer: {}", what, leaves.error().message), "aws-sts");
  const std::string base = "AssumeRoleWithWebIdentityResponse/AssumeRoleWithWebIdentityResult/Credentials/";
  auto field = [&](const char* name) -> std::optional<std::string> {
    auto it = leaves->find(base + name);
    return it == leaves->end() ? std::nullopt : std::optional(it->second);
  };
  AwsCredentials creds{field("AccessKeyId").value_or(""), field("SecretAccessKey").value_or(""),
                       field("SessionToken").value_or(""), std::nullopt};
  // Temporary credentials do not work without their session token, so all three are required.
  if (creds.access_key_id.empty() || creds.secret_access_key.empty() || creds.session_token.empty()) {
    return Fail(fmt::format("{}: answer lacks AccessKeyId, SecretAccessKey or SessionToken", what), "aws-sts");
  }
  if (!SetExpiration(creds, field("Expiration"))) {
    return Fail(fmt::format("{}: malformed answer: Expiration is not a time", what), "aws-sts");
  }
  return creds;
}

}  // namespace hm::config::aws
