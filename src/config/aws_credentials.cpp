#include "config/aws_credentials.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>

#include "net/net.h"

namespace hm::config {
namespace {

constexpr size_t kMaxReplyBytes = 16 << 20;
constexpr long kImdsConnectTimeoutMs = 1000;
constexpr long kImdsTimeoutMs = 3000;
constexpr const char* kImdsDefaultEndpoint = "http://169.254.169.254";

using CurlPtr = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;
using SlistPtr = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;

std::string GetEnv(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// ---- shared config and credentials files ----

using IniSection = std::map<std::string, std::string>;
using IniFile = std::map<std::string, IniSection>;

// Path of a shared file: the variable's value, else the file under ~/.aws.
std::string SharedFilePath(const char* variable, const char* name) {
  std::string path = GetEnv(variable);
  if (!path.empty()) return path;
  std::string home = GetEnv("HOME");
  if (home.empty()) return "";
  return home + "/.aws/" + name;
}

std::string DisplayPath(const std::string& path, const char* name) {
  return path.empty() ? fmt::format("~/.aws/{}", name) : path;
}

// Reads the INI form the AWS tools write: [section] heads, key = value lines
// (keys case-insensitive), whole-line comments with '#' or ';', and indented
// sub-keys under a key with an empty value, which are skipped. A missing or
// unreadable file is treated as empty.
IniFile ReadIniFile(const std::string& path) {
  IniFile file;
  if (path.empty()) return file;
  std::ifstream in(path);
  if (!in) return file;
  IniSection* section = nullptr;
  bool in_nested = false;
  std::string raw;
  while (std::getline(in, raw)) {
    bool indented = !raw.empty() && std::isspace(static_cast<unsigned char>(raw.front()));
    std::string_view line = Trim(raw);
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    if (line.front() == '[') {
      in_nested = false;
      size_t close = line.find(']');
      section = close == std::string_view::npos ? nullptr
                                                : &file[std::string(Trim(line.substr(1, close - 1)))];
      continue;
    }
    if (indented && in_nested) continue;
    size_t eq = line.find('=');
    if (section == nullptr || eq == std::string_view::npos) continue;
    std::string key = Lower(Trim(line.substr(0, eq)));
    std::string value(Trim(line.substr(eq + 1)));
    in_nested = value.empty();
    (*section)[key] = std::move(value);
  }
  return file;
}

std::string ProfileName() {
  std::string profile = GetEnv("AWS_PROFILE");
  return profile.empty() ? "default" : profile;
}

// The profile's section of the shared config file: [profile NAME], or
// [default] for the default profile.
const IniSection* ConfigProfile(const IniFile& file, const std::string& profile) {
  for (const auto& [head, section] : file) {
    if (profile == "default" && head == "default") return &section;
    if (head.starts_with("profile") && head.size() > 7 &&
        std::isspace(static_cast<unsigned char>(head[7])) && Trim(head.substr(7)) == profile) {
      return &section;
    }
  }
  return nullptr;
}

std::string Lookup(const IniSection* section, const std::string& key) {
  if (section == nullptr) return "";
  auto it = section->find(key);
  return it == section->end() ? "" : it->second;
}

// Static keys of a profile section. No value when the section has none; an
// error when they are incomplete or the profile asks for a kind of
// credentials this agent does not obtain (assumed roles, SSO, processes).
Result<std::optional<AwsCredentials>> StaticKeys(const IniSection* section, const std::string& profile,
                                                 const std::string& path) {
  if (section == nullptr) return std::nullopt;
  AwsCredentials creds{Lookup(section, "aws_access_key_id"), Lookup(section, "aws_secret_access_key"),
                       Lookup(section, "aws_session_token")};
  if (!creds.access_key_id.empty() && !creds.secret_access_key.empty()) return creds;
  if (!creds.access_key_id.empty() || !creds.secret_access_key.empty()) {
    return Fail(fmt::format("AWS profile \"{}\" in {} has only one of aws_access_key_id and "
                            "aws_secret_access_key",
                            profile, path),
                "aws-credentials");
  }
  for (const char* key : {"role_arn", "credential_process", "sso_session", "sso_start_url",
                          "web_identity_token_file"}) {
    if (section->contains(key)) {
      return Fail(fmt::format("AWS profile \"{}\" in {} uses {}, which is not supported; "
                              "give static keys or use the instance role",
                              profile, path, key),
                  "aws-credentials");
    }
  }
  return std::nullopt;
}

// ---- instance metadata service ----

bool AppendHeader(SlistPtr& list, const std::string& header) {
  curl_slist* head = curl_slist_append(list.get(), header.c_str());
  if (head == nullptr) return false;  // the list is unchanged
  (void)list.release();
  list.reset(head);
  return true;
}

// What the curl callbacks collect.
struct ReplySink {
  AwsHttpReply reply;
  bool too_large = false;
};

size_t AppendBody(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<ReplySink*>(user);
  size_t len = size * count;
  if (sink->reply.body.size() + len > kMaxReplyBytes) {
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

// An IMDSv2 session: a token first, then GETs that carry it.
class Imds {
 public:
  static Result<Imds> Open() {
    if (Lower(GetEnv("AWS_EC2_METADATA_DISABLED")) == "true") {
      return Fail("the instance metadata service is disabled by AWS_EC2_METADATA_DISABLED",
                  "aws-imds");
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

  Result<std::string> Get(const std::string& path) {
    return Request("GET", path, "X-aws-ec2-metadata-token: " + token_);
  }

 private:
  Result<std::string> Request(const char* method, const std::string& path, const std::string& header) {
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
    auto reply = PerformAwsRequest(h, fmt::format("instance metadata service: {} {}", method, path));
    if (!reply) return std::unexpected(reply.error());
    if (reply->status != 200) {
      return Fail(fmt::format("instance metadata service: {} {}: HTTP status {}", method, path, reply->status),
                  "aws-imds");
    }
    return std::move(reply->body);
  }

  std::string endpoint_;
  std::string token_;
};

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
  // The body holds the secret: errors below name fields, never its content.
  auto doc = nlohmann::json::parse(*body, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) {
    return Fail(fmt::format("instance metadata service: malformed credentials for role {}", role), "aws-imds");
  }
  auto text = [&](const char* key) -> std::string {
    auto it = doc.find(key);
    return it != doc.end() && it->is_string() ? it->get<std::string>() : "";
  };
  if (std::string code = text("Code"); !code.empty() && code != "Success") {
    return Fail(fmt::format("instance metadata service: credentials for role {} not available: {}", role, code),
                "aws-imds");
  }
  AwsCredentials creds{text("AccessKeyId"), text("SecretAccessKey"), text("Token")};
  if (creds.access_key_id.empty() || creds.secret_access_key.empty()) {
    return Fail(fmt::format("instance metadata service: credentials for role {} lack AccessKeyId or "
                            "SecretAccessKey",
                            role),
                "aws-imds");
  }
  return creds;
}

}  // namespace

Result<AwsHttpReply> PerformAwsRequest(CURL* curl, std::string_view what) {
  ReplySink sink;
  char error[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &AppendBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &ReadHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &sink);
  CURLcode rc = curl_easy_perform(curl);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
  if (sink.too_large) {
    return Fail(fmt::format("{}: answer larger than {} bytes", what, kMaxReplyBytes), "http");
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

Result<std::string> ResolveAwsRegion() {
  for (const char* variable : {"AWS_REGION", "AWS_DEFAULT_REGION"}) {
    if (std::string region = GetEnv(variable); !region.empty()) return region;
  }
  const std::string profile = ProfileName();
  const std::string config_path = SharedFilePath("AWS_CONFIG_FILE", "config");
  IniFile config = ReadIniFile(config_path);
  if (std::string region = Lookup(ConfigProfile(config, profile), "region"); !region.empty()) return region;

  auto imds = Imds::Open();
  Result<std::string> region = imds ? imds->Get("/latest/meta-data/placement/region")
                                    : std::unexpected(imds.error());
  if (region && !Trim(*region).empty()) return std::string(Trim(*region));
  std::string why = region ? "it gave none" : region.error().message;
  return Fail(fmt::format("missing AWS region: none in AWS_REGION, AWS_DEFAULT_REGION or {} (profile \"{}\"), "
                          "nor from the instance metadata service ({})",
                          DisplayPath(config_path, "config"), profile, why),
              "aws-config");
}

Result<AwsCredentials> ResolveAwsCredentials() {
  AwsCredentials env{GetEnv("AWS_ACCESS_KEY_ID"), GetEnv("AWS_SECRET_ACCESS_KEY"), GetEnv("AWS_SESSION_TOKEN")};
  if (!env.access_key_id.empty() && !env.secret_access_key.empty()) return env;

  const std::string profile = ProfileName();
  const std::string credentials_path = SharedFilePath("AWS_SHARED_CREDENTIALS_FILE", "credentials");
  IniFile credentials = ReadIniFile(credentials_path);
  auto it = credentials.find(profile);
  auto from_credentials = StaticKeys(it == credentials.end() ? nullptr : &it->second, profile,
                                     DisplayPath(credentials_path, "credentials"));
  if (!from_credentials) return std::unexpected(from_credentials.error());
  if (*from_credentials) return std::move(**from_credentials);

  const std::string config_path = SharedFilePath("AWS_CONFIG_FILE", "config");
  IniFile config = ReadIniFile(config_path);
  auto from_config = StaticKeys(ConfigProfile(config, profile), profile, DisplayPath(config_path, "config"));
  if (!from_config) return std::unexpected(from_config.error());
  if (*from_config) return std::move(**from_config);

  auto from_imds = ImdsCredentials();
  if (from_imds) return from_imds;
  return Fail(fmt::format("no AWS credentials: none in the environment, {} or {} (profile \"{}\"), "
                          "nor from the instance metadata service ({})",
                          DisplayPath(credentials_path, "credentials"), DisplayPath(config_path, "config"),
                          profile, from_imds.error().message),
              "aws-credentials");
}

}  // namespace hm::config
