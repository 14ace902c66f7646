#include "fake_service.h"

#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <stdexcept>

namespace hm::fakes {

namespace {

bool SameName(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Inflates a gzip body; false with a reason when it is not valid gzip.
bool Gunzip(const std::string& in, std::string& out, std::string& error) {
  z_stream zs{};
  if (inflateInit2(&zs, 15 + 16) != Z_OK) {
    error = "inflateInit2 failed";
    return false;
  }
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  char buf[16384];
  int rc = Z_OK;
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
    if (rc == Z_BUF_ERROR && zs.avail_in == 0) break;
  }
  const bool ok = rc == Z_STREAM_END && zs.avail_in == 0;
  inflateEnd(&zs);
  if (!ok) error = "invalid or truncated gzip body";
  return ok;
}

}  // namespace

std::string FakeService::Request::header(const std::string& name) const {
  for (const auto& [key, value] : headers) {
    if (SameName(key, name)) return value;
  }
  return "";
}

bool FakeService::Request::has_header(const std::string& name) const {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& h) { return SameName(h.first, name); });
}

FakeService::FakeService() {
  // Enough workers for concurrent clients holding keep-alive connections.
  server_.new_task_queue = [] { return new httplib::ThreadPool(32); };
  // One request per connection: an idle kept-alive connection would hold
  // the server's stop for seconds, and a GET body (which the server library
  // leaves unread) would spoil the next request on it.
  server_.set_keep_alive_max_count(1);
  // Gzip bodies are recorded as sent and decompressed here.
  auto handler = [this](const httplib::Request& req, httplib::Response& res) { Handle(req, res); };
  server_.Get(".*", handler);
  server_.Post(".*", handler);
  server_.Put(".*", handler);
  server_.Patch(".*", handler);
  server_.Delete(".*", handler);
  server_.Options(".*", handler);
  port_ = server_.bind_to_any_port("127.0.0.1");
  if (port_ < 0) throw std::runtime_error("fake service: cannot bind a loopback port");
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  while (!server_.is_running()) std::this_thread::yield();
}

FakeService::~FakeService() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();  // releases delayed and hanging answers
  server_.stop();
  if (thread_.joinable()) thread_.join();
}

void FakeService::Serve(const std::string& path, Answer answer) {
  Serve(path, std::vector<Answer>{std::move(answer)});
}

void FakeService::Serve(const std::string& path, std::vector<Answer> answers) {
  std::lock_guard lock(mu_);
  scripts_[path] = Script{std::move(answers), 0, nullptr};
}

void FakeService::Serve(const std::string& path, Responder fn) {
  std::lock_guard lock(mu_);
  scripts_[path] = Script{{}, 0, std::move(fn)};
}

FakeService::Answer FakeService::Redirect(int status, std::string location) {
  Answer a;
  a.status = status;
  a.headers.emplace("Location", std::move(location));
  return a;
}

std::vector<FakeService::Request> FakeService::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::vector<FakeService::Request> FakeService::Requests(const std::string& path) const {
  std::lock_guard lock(mu_);
  std::vector<Request> out;
  for (const Request& r : requests_) {
    if (r.path == path) out.push_back(r);
  }
  return out;
}

size_t FakeService::RequestCount() const {
  std::lock_guard lock(mu_);
  return requests_.size();
}

bool FakeService::WaitForRequests(size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return requests_.size() >= n; });
}

void FakeService::ClearRequests() {
  std::lock_guard lock(mu_);
  requests_.clear();
}

FakeService::Answer FakeService::Pick(const Request& r) {
  Responder fn;
  {
    std::lock_guard lock(mu_);
    auto it = scripts_.find(r.path);
    if (it == scripts_.end()) return Answer{};
    Script& s = it->second;
    if (!s.fn) {
      if (s.answers.empty()) return Answer{};
      const Answer& a = s.answers[std::min(s.next, s.answers.size() - 1)];
      ++s.next;
      return a;
    }
    fn = s.fn;
  }
  return fn(r);
}

bool FakeService::Sleep(std::chrono::milliseconds d) {
  std::unique_lock lock(mu_);
  return !cv_.wait_for(lock, d, [&] { return stopping_; });
}

void FakeService::Handle(const httplib::Request& req, httplib::Response& res) {
  Request r;
  r.method = req.method;
  r.path = req.path;
  if (const size_t q = req.target.find('?'); q != std::string::npos) {
    r.query = req.target.substr(q + 1);
  }
  r.headers = req.headers;
  r.body = req.body;
  r.wire_size = r.has_header("Content-Length") ? std::stoul(r.header("Content-Length")) : req.body.size();
  if (SameName(r.header("Content-Encoding"), "gzip")) {
    // The server library may already have inflated it.
    if (req.body.size() >= 2 && req.body[0] == '\x1f' && req.body[1] == '\x8b') {
      r.body.clear();
      Gunzip(req.body, r.body, r.gzip_error);
    }
  }
  {
    std::lock_guard lock(mu_);
    requests_.push_back(r);
  }
  cv_.notify_all();

  const Answer a = Pick(r);
  if (a.hang) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return stopping_; });
  } else if (a.delay.count() > 0) {
    Sleep(a.delay);
  }

  res.status = a.status;
  for (const auto& [key, value] : a.headers) res.set_header(key, value);
  if (a.cut_after != std::string::npos) {
    auto body = std::make_shared<std::string>(a.body);
    const size_t cut = std::min(a.cut_after, a.body.size());
    res.set_content_provider(
        body->size(), a.content_type,
        [body, cut](size_t offset, size_t, httplib::DataSink& sink) {
          if (offset < cut) sink.write(body->data() + offset, cut - offset);
          return false;  // drops the connection short of the announced length
        });
  } else if (!a.content_length) {
    auto body = std::make_shared<std::string>(a.body);
    res.set_chunked_content_provider(a.content_type, [body](size_t offset, httplib::DataSink& sink) {
      if (offset < body->size()) sink.write(body->data() + offset, body->size() - offset);
      sink.done();
      return true;
    });
  } else {
    res.set_content(a.body, a.content_type);
  }
}

}  // namespace hm::fakes

#if defined(__SANITIZE_THREAD__)
// The packaged server library is not built with ThreadSanitizer: the memory
// it touches through intercepted calls (memcpy, memcmp) would be reported as
// racing, since the synchronisation around it happens in uninstrumented code.
// Races in the fake's own code and in the code under test are still reported.
extern "C" const char* __tsan_default_suppressions() {
  return "called_from_lib:libcpp-httplib.so\n";
}
#endif
