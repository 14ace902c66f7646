// In-process fakes of the AWS services the agent talks to, on real loopback
// HTTP servers: the Systems Manager parameter store (GetParametersByPath,
// checking the SigV4 signature as the service does), the EC2 instance
// metadata service (IMDSv2), STS (AssumeRoleWithWebIdentity) and a container
// credentials endpoint.
#pragma once

#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>
#include <nlohmann/json.hpp>

#include "http_server.h"

namespace hm::fakes {

namespace sigv4 {

inline std::string Hex(const unsigned char* data, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += digits[data[i] >> 4];
    out += digits[data[i] & 15];
  }
  return out;
}

inline std::string Sha256Hex(const std::string& data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  return Hex(digest, sizeof digest);
}

inline std::string Hmac(const std::string& key, const std::string& data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), out, &len);
  return std::string(reinterpret_cast<char*>(out), len);
}

inline std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> parts;
  std::stringstream in(s);
  for (std::string part; std::getline(in, part, sep);) parts.push_back(part);
  return parts;
}

// Checks an "AWS4-HMAC-SHA256 Credential=..., SignedHeaders=..., Signature=..."
// request against the secret key, the way the service does; returns what is
// wrong, or "" when the signature holds. Only the root path without a query
// is handled, which is all the parameter store client uses.
inline std::string Verify(const httplib::Request& req, const std::string& secret) {
  std::string auth = req.get_header_value("Authorization");
  const std::string algorithm = "AWS4-HMAC-SHA256 ";
  if (!auth.starts_with(algorithm)) return "no AWS4-HMAC-SHA256 authorization";
  std::map<std::string, std::string> fields;
  for (std::string part : Split(auth.substr(algorithm.size()), ',')) {
    part.erase(0, part.find_first_not_of(' '));
    size_t eq = part.find('=');
    if (eq == std::string::npos) return "malformed authorization";
    fields[part.substr(0, eq)] = part.substr(eq + 1);
  }
  std::vector<std::string> scope = Split(fields["Credential"], '/');
  if (scope.size() != 5) return "malformed credential scope";
  std::string canonical = req.method + "\n" + req.path + "\n\n";
  for (const std::string& name : Split(fields["SignedHeaders"], ';')) {
    if (!req.has_header(name)) return "signed header missing from the request: " + name;
    canonical += name + ":" + req.get_header_value(name) + "\n";
  }
  canonical += "\n" + fields["SignedHeaders"] + "\n" + Sha256Hex(req.body);
  std::string date = req.get_header_value("X-Amz-Date");
  std::string to_sign = "AWS4-HMAC-SHA256\n" + date + "\n" + scope[1] + "/" + scope[2] + "/" + scope[3] + "/" +
                        scope[4] + "\n" + Sha256Hex(canonical);
  std::string key = Hmac(Hmac(Hmac(Hmac("AWS4" + secret, scope[1]), scope[2]), scope[3]), scope[4]);
  std::string mac = Hmac(key, to_sign);
  std::string expected = Hex(reinterpret_cast<const unsigned char*>(mac.data()), mac.size());
  return expected == fields["Signature"] ? "" : "signature mismatch";
}

}  // namespace sigv4

// What the fakes share: the HTTP server, the record of requests, and a
// responder that, when set, answers every request in place of the fake's own
// logic. Handlers run under mu_. A fake adds its routes and starts http_ in
// its constructor, and stops http_ first in its destructor, so that no
// handler runs while its members go.
template <typename Record>
class RecordingFake {
 public:
  using Responder = std::function<void(const httplib::Request&, httplib::Response&)>;

  RecordingFake(const RecordingFake&) = delete;
  RecordingFake& operator=(const RecordingFake&) = delete;

  std::string url() const { return http_.url(); }
  int port() const { return http_.port(); }
  void SetResponder(Responder responder) {
    std::lock_guard lock(mu_);
    responder_ = std::move(responder);
  }
  // Every request so far, in order.
  std::vector<Record> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

 protected:
  RecordingFake() = default;
  ~RecordingFake() = default;

  mutable std::mutex mu_;
  Responder responder_;
  std::vector<Record> requests_;
  hm::testing::HttpServer http_;
};

struct SsmRequest {
  httplib::Headers headers;
  std::string body;
  std::string signature_problem;  // "" when the signature verified
};

// The parameter store. Pages are looked up by (Path, NextToken) of the
// request body. A request whose signature does not verify against `secret`
// gets the service's 403 InvalidSignatureException.
class FakeSsm : public RecordingFake<SsmRequest> {
 public:
  explicit FakeSsm(std::string secret) : secret_(std::move(secret)) {
    http_.server().Post("/", [this](const httplib::Request& req, httplib::Response& res) { Serve(req, res); });
    http_.Start();
  }
  ~FakeSsm() { http_.Stop(); }

  // The answer to a request for `path` with `token` ("" for the first page).
  void SetPage(const std::string& path, const std::string& token, nlohmann::json page) {
    std::lock_guard lock(mu_);
    pages_[{path, token}] = std::move(page);
  }

 private:
  void Serve(const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu_);
    std::string problem = sigv4::Verify(req, secret_);
    requests_.push_back({req.headers, req.body, problem});
    if (!problem.empty()) {
      res.status = 403;
      res.set_content(nlohmann::json{{"__type", "InvalidSignatureException"}, {"message", problem}}.dump(),
                      "application/x-amz-json-1.1");
      return;
    }
    if (responder_) return responder_(req, res);
    auto body = nlohmann::json::parse(req.body, nullptr, false);
    std::string path = body.is_object() ? body.value("Path", "") : "";
    std::string token = body.is_object() ? body.value("NextToken", "") : "";
    auto page = pages_.find({path, token});
    if (page == pages_.end()) {
      res.status = 400;
      res.set_content(R"({"__type":"ValidationException","message":"no such page"})",
                      "application/x-amz-json-1.1");
      return;
    }
    res.set_content(page->second.dump(), "application/x-amz-json-1.1");
  }

  const std::string secret_;
  std::map<std::pair<std::string, std::string>, nlohmann::json> pages_;
};

// The instance metadata service with one role and a region. GETs without the
// session token from PUT /latest/api/token are refused with 401, as IMDSv2
// does. `credentials` is the body of the role's credentials document. The
// requests are recorded as "METHOD path".
class FakeImds : public RecordingFake<std::string> {
 public:
  FakeImds(std::string role, std::string credentials, std::string region)
      : role_(std::move(role)), credentials_(std::move(credentials)), region_(std::move(region)) {
    http_.server().Put("/latest/api/token", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      requests_.push_back("PUT " + req.path);
      if (!req.has_header("X-aws-ec2-metadata-token-ttl-seconds")) {
        res.status = 400;
        return;
      }
      res.set_content(kToken, "text/plain");
    });
    http_.server().Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      requests_.push_back("GET " + req.path);
      if (req.get_header_value("X-aws-ec2-metadata-token") != kToken) {
        res.status = 401;
        return;
      }
      const std::string base = "/latest/meta-data/iam/security-credentials/";
      if (req.path == base) {
        res.set_content(role_ + "\n", "text/plain");
      } else if (req.path == base + role_) {
        res.set_content(credentials_, "text/plain");
      } else if (req.path == "/latest/meta-data/placement/region") {
        res.set_content(region_, "text/plain");
      } else {
        res.status = 404;
      }
    });
    http_.Start();
  }
  ~FakeImds() { http_.Stop(); }

  static constexpr const char* kToken = "imds-session-token";

 private:
  const std::string role_;
  const std::string credentials_;
  const std::string region_;
};

struct StsRequest {
  std::string target;  // path and query of the request line
  httplib::Headers headers;
  std::map<std::string, std::string> form;  // the decoded body
};

// STS, answering AssumeRoleWithWebIdentity (a form-encoded POST) as the
// service does: for the expected token an XML document with the credentials,
// for any other token, or a signed request, 400 InvalidIdentityToken.
class FakeSts : public RecordingFake<StsRequest> {
 public:
  FakeSts(std::string token, std::string access_key_id, std::string secret, std::string session_token,
          std::string expiration = "2099-01-01T00:00:00Z")
      : token_(std::move(token)),
        access_key_id_(std::move(access_key_id)),
        secret_(std::move(secret)),
        session_token_(std::move(session_token)),
        expiration_(std::move(expiration)) {
    http_.server().Post(".*", [this](const httplib::Request& req, httplib::Response& res) { Serve(req, res); });
    http_.Start();
  }
  ~FakeSts() { http_.Stop(); }

  static std::string ErrorDocument(const std::string& code, const std::string& message) {
    return "<ErrorResponse xmlns=\"https://sts.amazonaws.com/doc/2011-06-15/\">\n  <Error>\n    <Type>Sender</Type>\n"
           "    <Code>" +
           code + "</Code>\n    <Message>" + message +
           "</Message>\n  </Error>\n"
           "  <RequestId>c6104cbe-af31-11e0-8154-cbc7ccf896c7</RequestId>\n</ErrorResponse>\n";
  }

 private:
  void Serve(const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu_);
    StsRequest record{req.target, req.headers, {}};
    for (const auto& [key, value] : req.params) record.form.emplace(key, value);
    requests_.push_back(record);
    if (responder_) return responder_(req, res);
    if (record.form["Action"] != "AssumeRoleWithWebIdentity" || record.form["Version"] != "2011-06-15") {
      res.status = 400;
      res.set_content(ErrorDocument("InvalidAction", "unknown action"), "text/xml");
      return;
    }
    if (record.form["WebIdentityToken"] != token_ || req.has_header("Authorization")) {
      res.status = 400;
      res.set_content(ErrorDocument("InvalidIdentityToken", "The web identity token that was passed is not valid"),
                      "text/xml");
      return;
    }
    res.set_content(
        "<AssumeRoleWithWebIdentityResponse xmlns=\"https://sts.amazonaws.com/doc/2011-06-15/\">\n"
        "  <AssumeRoleWithWebIdentityResult>\n"
        "    <SubjectFromWebIdentityToken>system:serviceaccount:ns:agent</SubjectFromWebIdentityToken>\n"
        "    <Audience>sts.amazonaws.com</Audience>\n"
        "    <AssumedRoleUser>\n      <Arn>" +
            record.form["RoleArn"] + "/" + record.form["RoleSessionName"] +
            "</Arn>\n      <AssumedRoleId>AROACLKWSDQRAOEXAMPLE:app1</AssumedRoleId>\n    </AssumedRoleUser>\n"
            "    <Credentials>\n      <SessionToken>" +
            session_token_ +
            "</SessionToken>\n"
            "      <SecretAccessKey>" +
            secret_ +
            "</SecretAccessKey>\n"
            "      <Expiration>" +
            expiration_ +
            "</Expiration>\n"
            "      <AccessKeyId>" +
            access_key_id_ +
            "</AccessKeyId>\n    </Credentials>\n"
            "    <Provider>www.amazon.com</Provider>\n  </AssumeRoleWithWebIdentityResult>\n"
            "  <ResponseMetadata>\n    <RequestId>ad4156e9-bce1-11e2-82e6-6b6efEXAMPLE</RequestId>\n"
            "  </ResponseMetadata>\n</AssumeRoleWithWebIdentityResponse>\n",
        "text/xml");
  }

  const std::string token_, access_key_id_, secret_, session_token_, expiration_;
};

struct ContainerRequest {
  std::string path;
  std::string authorization;  // "" when the header is absent
};

// A container credentials endpoint: every GET is answered with the status
// and body set last.
class FakeContainerCredentials : public RecordingFake<ContainerRequest> {
 public:
  explicit FakeContainerCredentials(std::string body) : body_(std::move(body)) {
    http_.server().Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      requests_.push_back({req.path, req.get_header_value("Authorization")});
      res.status = status_;
      res.set_content(body_, "application/json");
    });
    http_.Start();
  }
  ~FakeContainerCredentials() { http_.Stop(); }

  void SetAnswer(int status, std::string body) {
    std::lock_guard lock(mu_);
    status_ = status;
    body_ = std::move(body);
  }

 private:
  int status_ = 200;
  std::string body_;
};

}  // namespace hm::fakes
