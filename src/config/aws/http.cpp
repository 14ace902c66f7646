#include "config/aws/http.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "base/strings.h"

namespace hm::config {
namespace aws {

bool HasControl(std::string_view s) {
  return std::ranges::any_of(s, [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

std::string ServiceText(std::string_view text, std::initializer_list<std::string_view> secrets) {
  for (std::string_view secret : secrets) {
    if (!secret.empty() && text.find(secret) != std::string_view::npos)
      return "(message withheld: it holds a secret)";
  }
  return SanitizeAwsText(text);
}

bool AppendHeader(SlistPtr& list, const std::string& header) {
  curl_slist* head = curl_slist_append(list.get(), header.c_str());
  if (head == nullptr) return false;  // the list is unchanged
  (void)list.release();
  list.reset(head);
  return true;
}

}  // namespace aws

namespace {

constexpr size_t kMaxServiceText = 512;

// What the curl callbacks collect.
struct ReplySink {
  AwsHttpReply reply;
  size_t max_bytes = kMaxAwsReplyBytes;
  bool too_large = false;
};

size_t AppendBody(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<ReplySink*>(user);
  size_t len = size * count;
  if (sink->reply.body.size() + len > sink->max_bytes) {
    sink->too_large = true;
    return 0;  // aborts the transfer
  }
  sink->reply.body.append(data, len);
  return len;
}

size_t ReadHeader(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<ReplySink*>(user);
  std::string_view line(data, size * count);
  constexpr std::string_view kErrorType = "x-amzn-errortype:";
  if (line.starts_with("HTTP/")) {
    sink->reply.error_type.clear();  // a new answer (after 100 Continue, say)
  } else if (line.size() > kErrorType.size() && Lower(line.substr(0, kErrorType.size())) == kErrorType) {
    std::string_view value = Trim(line.substr(kErrorType.size()));
    sink->reply.error_type = std::string(value.substr(0, value.find(':')));
  }
  return size * count;
}

}  // namespace

bool ValidAwsRegion(std::string_view region) {
  if (region.empty() || region.size() > 64) return false;
  return std::ranges::all_of(region,
                             [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-'; });
}

std::string AwsServiceEndpoint(std::string_view service, std::string_view region) {
  const char* domain = region.starts_with("cn-") ? "amazonaws.com.cn" : "amazonaws.com";
  return fmt::format("https://{}.{}.{}/", service, region, domain);
}

std::string AwsEndpointOverride(std::string_view service) {
  std::string endpoint = GetEnv(fmt::format("AWS_ENDPOINT_URL_{}", service).c_str());
  return endpoint.empty() ? GetEnv("AWS_ENDPOINT_URL") : endpoint;
}

void ApplyAwsNetworkSettings(CURL* curl) {
  // Hosts curl must reach directly although a proxy is configured in the
  // environment: those of no_proxy plus the loopback names, as the AWS tools do.
  std::string noProxy = GetEnv("no_proxy");
  if (noProxy.empty()) noProxy = GetEnv("NO_PROXY");
  if (noProxy != "*") noProxy += std::string(noProxy.empty() ? "" : ",") + "localhost,127.0.0.1,::1";
  curl_easy_setopt(curl, CURLOPT_NOPROXY, noProxy.c_str());  // curl keeps its own copy
  if (std::string caBundle = GetEnv("AWS_CA_BUNDLE"); !caBundle.empty()) {
    curl_easy_setopt(curl, CURLOPT_CAINFO, caBundle.c_str());
  }
}

std::string SanitizeAwsText(std::string_view text) {
  std::string out(text.substr(0, kMaxServiceText));
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  }
  if (text.size() > kMaxServiceText) out += "...";
  return out;
}

Result<AwsHttpReply> PerformAwsRequest(CURL* curl, std::string_view what, size_t maxBytes) {
  ReplySink sink;
  sink.max_bytes = maxBytes;
  char error[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &AppendBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &ReadHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &sink);
  CURLcode rc = curl_easy_perform(curl);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
  if (sink.too_large) {
    return Fail(fmt::format("{}: answer larger than {} bytes", what, maxBytes), "http");
  }
  if (rc != CURLE_OK) {
    Cause cause = Cause::None;
    switch (rc) {
      case CURLE_COULDNT_RESOLVE_HOST:
      case CURLE_COULDNT_RESOLVE_PROXY:
        cause = Cause::NameResolution;
        break;
      case CURLE_COULDNT_CONNECT:
        cause = Cause::ConnectionRefused;
        break;
      case CURLE_OPERATION_TIMEDOUT:
        cause = Cause::Timeout;
        break;
      case CURLE_PARTIAL_FILE:
      case CURLE_GOT_NOTHING:
        cause = Cause::Eof;
        break;
      default:
        break;
    }
    return Fail(fmt::format("{}: {}", what, error[0] != '\0' ? error : curl_easy_strerror(rc)), "http", cause);
  }
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &sink.reply.status);
  return std::move(sink.reply);
}

}  // namespace hm::config
