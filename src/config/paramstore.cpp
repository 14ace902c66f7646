#include "config/paramstore.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <vector>
#include <nlohmann/json.hpp>

#include "base/textform.h"
#include "config/aws/chain.h"
#include "config/aws/http.h"
#include "net/net.h"

namespace hm::config {
namespace {

using CurlPtr = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;
using SharePtr = std::unique_ptr<CURLSH, decltype(&curl_share_cleanup)>;
using SlistPtr = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;

// Beyond this many pages under one prefix the service is taken to be
// cycling through tokens.
constexpr int kMaxPages = 10000;
// Temporary credentials are fetched anew this long before they expire.
constexpr auto kCredentialRefreshMargin = std::chrono::minutes(5);

// Returns the first key that holds a string, even an empty one; a key with another type is passed
// over.
std::string StringMember(const nlohmann::json& doc, std::initializer_list<const char*> keys) {
  for (const char* key : keys) {
    auto it = doc.find(key);
    if (it != doc.end() && it->is_string()) return it->get<std::string>();
  }
  return "";
}

class SsmClient final : public ParameterStore {
 public:
  SsmClient(std::string region, std::string endpoint, const ParameterStoreOptions& options)
      : region_(std::move(region)),
        endpoint_(std::move(endpoint)),
        options_(options),
        share_(curl_share_init(), &curl_share_cleanup) {
    // The pages' requests follow one another under mu_, so one connection
    // cache may serve them all; no locking callbacks are needed.
    if (share_ && curl_share_setopt(share_.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT) != CURLSHE_OK) {
      share_.reset();
    }
  }

  bool ok() const { return share_ != nullptr; }

  Result<ParameterPage> GetParametersByPath(const std::string& path, const std::string& nextToken) override {
    std::lock_guard lock(mu_);
    const std::string what = fmt::format("ssm GetParametersByPath {}", text::Quote(path));
    if (!credentials_ || (credentials_->expiration && *credentials_->expiration - kCredentialRefreshMargin <=
                                                          std::chrono::system_clock::now())) {
      auto creds = ResolveAwsCredentials({.region = region_});
      if (!creds) return std::unexpected(creds.error());
      credentials_ = std::move(*creds);
    }

    nlohmann::ordered_json request = {{"Path", path}, {"WithDecryption", true}, {"Recursive", false}};
    if (!nextToken.empty()) request["NextToken"] = nextToken;
    auto reply = Post(what, request.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    if (!reply) return std::unexpected(reply.error());
    return DecodePage(what, *reply);
  }

 private:
  // One signed request of the JSON 1.1 protocol.
  Result<AwsHttpReply> Post(const std::string& what, const std::string& payload) {
    SlistPtr headers(nullptr, &curl_slist_free_all);
    std::vector<std::string> lines = {
        "Content-Type: application/x-amz-json-1.1",
        "X-Amz-Target: AmazonSSM.GetParametersByPath",
    };
    if (!credentials_->session_token.empty()) {
      lines.push_back("X-Amz-Security-Token: " + credentials_->session_token);
    }
    for (const std::string& line : lines) {
      curl_slist* head = curl_slist_append(headers.get(), line.c_str());
      if (head == nullptr) return Fail(what + ": out of memory", "ssm");
      (void)headers.release();
      headers.reset(head);
    }

    // A new handle for each page, its connection kept in the share: libcurl
    // 7.88 may read freed memory when a reused handle gets a folded header
    // line, and the endpoint can be anything that answers HTTP.
    CurlPtr curl(curl_easy_init(), &curl_easy_cleanup);
    if (!curl) return Fail(what + ": cannot create a curl handle", "ssm");
    CURL* h = curl.get();
    curl_easy_setopt(h, CURLOPT_SHARE, share_.get());
    const std::string sigv4 = fmt::format("aws:amz:{}:ssm", region_);
    curl_easy_setopt(h, CURLOPT_URL, endpoint_.c_str());
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    ApplyAwsNetworkSettings(h);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connect_timeout.count()));
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.timeout.count()));
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    // No "Expect:" line to suppress 100-continue: libcurl's SigV4 would sign
    // that header although it is never sent, and the service would reject
    // the signature. libcurl asks for 100-continue only for bodies over
    // 1 MiB, far above ours; should it ever, it sends the body at once.
    curl_easy_setopt(h, CURLOPT_EXPECT_100_TIMEOUT_MS, 0L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, payload.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(payload.size()));
    curl_easy_setopt(h, CURLOPT_AWS_SIGV4, sigv4.c_str());
    curl_easy_setopt(h, CURLOPT_USERNAME, credentials_->access_key_id.c_str());
    curl_easy_setopt(h, CURLOPT_PASSWORD, credentials_->secret_access_key.c_str());
    return PerformAwsRequest(h, what);
  }

  static Result<ParameterPage> DecodePage(const std::string& what, const AwsHttpReply& reply) {
    // Bodies carry decrypted values: parse errors are reported by position
    // only, never with the text around it.
    auto doc = nlohmann::json::parse(reply.body, nullptr, /*allow_exceptions=*/false);
    if (reply.status < 200 || reply.status > 299) {
      std::string type = doc.is_object() ? StringMember(doc, {"__type", "code"}) : "";
      if (type.empty()) type = reply.error_type;
      type = type.substr(type.find('#') + 1);  // com.amazonaws.ssm#ValidationException
      std::string message = doc.is_object() ? StringMember(doc, {"message", "Message"}) : "";
      std::string text = fmt::format("{}: HTTP status {}", what, reply.status);
      if (!type.empty()) text += ": " + SanitizeAwsText(type);
      if (!message.empty()) text += ": " + SanitizeAwsText(message);
      return Fail(std::move(text), "ssm");
    }
    if (reply.body.empty()) return Fail("unexpected EOF", "error", Cause::Eof);
    auto malformed = [&](std::string_view why) {
      return Fail(fmt::format("{}: malformed answer: {}", what, why), "ssm");
    };
    if (doc.is_discarded()) return malformed(fmt::format("not valid JSON ({} bytes)", reply.body.size()));
    if (!doc.is_object()) return malformed("not a JSON object");

    ParameterPage page;
    if (auto token = doc.find("NextToken"); token != doc.end() && !token->is_null()) {
      if (!token->is_string()) return malformed("NextToken is not a string");
      page.next_token = token->get<std::string>();
    }
    auto list = doc.find("Parameters");
    if (list == doc.end() || list->is_null()) return page;
    if (!list->is_array()) return malformed("Parameters is not an array");
    for (const auto& item : *list) {
      if (item.is_null()) continue;
      if (!item.is_object()) return malformed("a parameter is not an object");
      Parameter parameter;
      for (auto [key, field] : {std::pair{"Name", &parameter.name}, std::pair{"Value", &parameter.value}}) {
        auto it = item.find(key);
        if (it == item.end() || it->is_null()) continue;
        if (!it->is_string()) return malformed(fmt::format("a parameter's {} is not a string", key));
        *field = it->get<std::string>();
      }
      page.parameters.push_back(std::move(parameter));
    }
    return page;
  }

  const std::string region_;
  const std::string endpoint_;
  const ParameterStoreOptions options_;
  std::mutex mu_;
  std::optional<AwsCredentials> credentials_;
  SharePtr share_;
};

}  // namespace

Result<std::unique_ptr<ParameterStore>> NewParameterStoreFromEnvironment(const ParameterStoreOptions& options) {
  net::GlobalInit();
  auto region = ResolveAwsRegion();
  if (!region) return std::unexpected(region.error());
  if (!ValidAwsRegion(*region))
    return Fail(fmt::format("invalid AWS region {}", text::Quote(*region)), "aws-config");
  std::string endpoint = AwsEndpointOverride("SSM");
  if (endpoint.empty()) endpoint = AwsServiceEndpoint("ssm", *region);
  auto client = std::make_unique<SsmClient>(std::move(*region), std::move(endpoint), options);
  if (!client->ok()) return Fail("ssm: cannot create a curl handle", "ssm");
  return client;
}

Result<std::map<std::string, std::string>> ReadParameterStore(ParameterStore& client, std::string_view prefixes) {
  std::map<std::string, std::string> values;
  if (prefixes.empty()) return values;
  size_t start = 0;
  while (start <= prefixes.size()) {
    // The min turns npos into the text's length, so the last piece ends there and the next start
    // lies past the loop's bound. "/a,/b/" gives "/a", then "/b/", and start ends at 7, beyond the
    // size of 6.
    size_t comma = std::min(prefixes.find(',', start), prefixes.size());
    std::string prefix(prefixes.substr(start, comma - start));
    start = comma + 1;
    if (!prefix.ends_with('/')) prefix += '/';

    std::string token;
    for (int pages = 1;; ++pages) {
      auto page = client.GetParametersByPath(prefix, token);
      if (!page) return std::unexpected(page.error());
      for (const Parameter& parameter : page->parameters) {
        std::string_view name = parameter.name ? std::string_view(*parameter.name) : std::string_view();
        // Drops nameless parameters and names that would leave an empty key. Under "/app/",
        // "/app/port" becomes "port".
        if (name.size() <= prefix.size()) continue;
        std::string key(name.starts_with(prefix) ? name.substr(prefix.size()) : name);
        // try_emplace keeps the first value for a key, so an earlier prefix wins over a later one.
        values.try_emplace(std::move(key), parameter.value.value_or(""));
      }
      // An unchanged token would fetch the same page again, so it ends the prefix like an empty
      // one. Longer cycles are caught by the page limit below.
      if (page->next_token.empty() || page->next_token == token) break;
      // Reached only when page 10000 still names a next page; a prefix with exactly that many
      // pages is read in full.
      if (pages == kMaxPages) {
        return Fail(fmt::format("ssm GetParametersByPath {}: more than {} pages", text::Quote(prefix), kMaxPages),
                    "ssm");
      }
      token = std::move(page->next_token);
    }
  }
  return values;
}

}  // namespace hm::config
