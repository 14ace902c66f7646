// The pieces every request to an AWS endpoint shares: reaching the service
// (its endpoint, the proxy exceptions and certificate authorities) and
// collecting its answer into an error-safe form.
#pragma once

#include <curl/curl.h>

#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace hm::config {

// Whether a region name is safe to put into a host name: letters, digits and
// '-', at most 64 characters.
bool ValidAwsRegion(std::string_view region);

// The regional endpoint of an AWS service: https://<service>.<region>.amazonaws.com/
// (amazonaws.com.cn in the China regions). The region must be valid.
std::string AwsServiceEndpoint(std::string_view service, std::string_view region);

// The endpoint override for one AWS service: AWS_ENDPOINT_URL_<SERVICE>,
// else AWS_ENDPOINT_URL; empty when neither is set.
std::string AwsEndpointOverride(std::string_view service);

// Network settings every request to a remote AWS service shares: hosts of
// no_proxy plus the loopback names go direct although a proxy is configured,
// and AWS_CA_BUNDLE, when set, names the certificate authorities.
void ApplyAwsNetworkSettings(CURL* curl);

// A service-supplied text made safe for one log line or error: no control
// characters, bounded length.
std::string SanitizeAwsText(std::string_view text);

// The answer to one HTTP exchange, as the AWS clients here need it.
struct AwsHttpReply {
  long status = 0;
  std::string body;
  std::string error_type;  // x-amzn-ErrorType header, up to its first ':'
};

inline constexpr size_t kMaxAwsReplyBytes = 16 << 20;

// Runs a prepared curl handle and collects the answer (the body up to
// maxBytes, beyond which the answer is an error). Transfer failures become
// errors that start with `what` and carry their network cause; the handle's
// URL may appear in them, so it must not hold secrets.
Result<AwsHttpReply> PerformAwsRequest(CURL* curl, std::string_view what, size_t maxBytes = kMaxAwsReplyBytes);

namespace aws {

using CurlPtr = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;
using SlistPtr = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;

bool HasControl(std::string_view s);

// A service-supplied text for an error, withheld whole when it echoes one of
// the secrets of the request.
std::string ServiceText(std::string_view text, std::initializer_list<std::string_view> secrets);

// Appends one header line; false when out of memory, the list unchanged.
bool AppendHeader(SlistPtr& list, const std::string& header);

}  // namespace aws
}  // namespace hm::config
