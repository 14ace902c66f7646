#include "fake_service.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <memory>
#include <stdexcept>

namespace hm::fakes {

namespace {

bool SameName(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// The name a request's Content-Encoding header travels under between the
// relay and the server library.
constexpr char kWireEncoding[] = "X-Fake-Wire-Content-Encoding";

// Inflates exactly one gzip member that fills the whole body; false with a
// reason otherwise (a zlib or raw deflate stream included).
bool Gunzip(const std::string& in, std::string& out, std::string& error) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(in[i]); };
  if (in.size() < 18 || byte(0) != 0x1f || byte(1) != 0x8b || byte(2) != 8 || (byte(3) & 0xe0) != 0) {
    error = "not a gzip stream (no gzip header)";
    return false;
  }
  z_stream zs{};
  if (inflateInit2(&zs, 15 + 16) != Z_OK) {  // gzip only: no automatic detection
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

void WriteAll(int fd, const char* data, size_t n) {
  while (n > 0) {
    const ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;  // the peer went away
    data += w;
    n -= static_cast<size_t>(w);
  }
}

// Follows the requests a client sends and renames their Content-Encoding
// headers; bodies pass unchanged (after a chunked one, everything does).
class RequestRewriter {
 public:
  std::string Feed(const char* data, size_t n) {
    std::string out;
    size_t i = 0;
    while (i < n) {
      if (state_ == State::kRaw) {
        out.append(data + i, n - i);
        break;
      }
      if (state_ == State::kBody) {
        const size_t k = std::min(left_, n - i);
        out.append(data + i, k);
        i += k;
        left_ -= k;
        if (left_ == 0) state_ = State::kHead;
        continue;
      }
      head_.push_back(data[i++]);
      if (head_.size() >= 4 && head_.compare(head_.size() - 4, 4, "\r\n\r\n") == 0) {
        out += Rewrite();
        head_.clear();
      }
    }
    return out;
  }

 private:
  enum class State { kHead, kBody, kRaw };

  std::string Rewrite() {
    std::string out;
    bool chunked = false;
    left_ = 0;
    size_t start = 0;
    for (size_t end; (end = head_.find("\r\n", start)) != std::string::npos; start = end + 2) {
      std::string line = head_.substr(start, end - start);
      const size_t colon = line.find(':');
      const std::string name = colon == std::string::npos ? "" : line.substr(0, colon);
      std::string value = colon == std::string::npos ? "" : line.substr(colon + 1);
      value.erase(0, value.find_first_not_of(" \t"));
      if (SameName(name, "Content-Encoding")) line = kWireEncoding + line.substr(colon);
      if (SameName(name, "Content-Length")) left_ = std::strtoull(value.c_str(), nullptr, 10);
      if (SameName(name, "Transfer-Encoding") && value.find("chunked") != std::string::npos) chunked = true;
      out += line + "\r\n";
    }
    state_ = chunked ? State::kRaw : left_ > 0 ? State::kBody : State::kHead;
    return out;
  }

  State state_ = State::kHead;
  std::string head_;
  size_t left_ = 0;
};

int ListenOnLoopback(int& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("fake service: cannot listen on a loopback port");
  }
  port = ntohs(addr.sin_port);
  return fd;
}

int ConnectToLoopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

}  // namespace

// Sits between the clients and the server library, which inflates gzip and
// zlib bodies alike before a handler sees them: it hides each request's
// Content-Encoding header under kWireEncoding, so the fake gets the body as
// sent and decodes it strictly.
class FakeService::WireRelay {
 public:
  explicit WireRelay(int serverPort) : serverPort_(serverPort) {
    listenFd_ = ListenOnLoopback(port_);
    acceptThread_ = std::thread([this] { Accept(); });
  }
  ~WireRelay() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
      for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    ::shutdown(listenFd_, SHUT_RDWR);
    acceptThread_.join();
    ::close(listenFd_);
    for (auto& t : pumps_) t.join();
  }
  int port() const { return port_; }

 private:
  void Accept() {
    while (true) {
      const int client = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;  // shut down
      }
      const int server = ConnectToLoopback(serverPort_);
      std::lock_guard lock(mu_);
      if (stop_ || server < 0) {
        ::close(client);
        if (server >= 0) ::close(server);
        if (stop_) return;
        continue;
      }
      open_.push_back(client);
      open_.push_back(server);
      pumps_.emplace_back([this, client, server] { Pump(client, server); });
    }
  }

  // Copies both ways until the server side ends; the client's requests go
  // through a rewriter.
  void Pump(int client, int server) {
    RequestRewriter rewriter;
    pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
    char buf[16384];
    while (true) {
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (fds[0].revents != 0) {
        const ssize_t n = ::recv(client, buf, sizeof buf, 0);
        if (n > 0) {
          const std::string out = rewriter.Feed(buf, static_cast<size_t>(n));
          WriteAll(server, out.data(), out.size());
        } else {
          ::shutdown(server, SHUT_WR);
          fds[0].fd = -1;  // no more requests
        }
      }
      if (fds[1].revents != 0) {
        const ssize_t n = ::recv(server, buf, sizeof buf, 0);
        if (n <= 0) break;
        WriteAll(client, buf, static_cast<size_t>(n));
      }
    }
    std::lock_guard lock(mu_);
    open_.erase(std::remove_if(open_.begin(), open_.end(), [&](int fd) { return fd == client || fd == server; }),
                open_.end());
    ::close(client);
    ::close(server);
  }

  int serverPort_;
  int listenFd_ = -1;
  int port_ = 0;
  std::thread acceptThread_;
  std::mutex mu_;
  bool stop_ = false;             // guarded by mu_
  std::vector<int> open_;         // guarded by mu_
  std::vector<std::thread> pumps_;  // guarded by mu_
};

std::string FakeService::Request::header(const std::string& name) const {
  for (const auto& [key, value] : headers) {
    if (SameName(key, name)) return value;
  }
  return "";
}

bool FakeService::Request::has_header(const std::string& name) const {
  return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return SameName(h.first, name); });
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
  const int serverPort = server_.bind_to_any_port("127.0.0.1");
  if (serverPort < 0) throw std::runtime_error("fake service: cannot bind a loopback port");
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  while (!server_.is_running()) std::this_thread::yield();
  relay_ = std::make_unique<WireRelay>(serverPort);
  port_ = relay_->port();
}

FakeService::~FakeService() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();  // releases delayed and hanging answers
  relay_.reset();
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

void FakeService::ServeOthers(Responder fn) {
  std::lock_guard lock(mu_);
  others_ = std::move(fn);
}

void FakeService::KeepRequests(bool keep) {
  std::lock_guard lock(mu_);
  keep_ = keep;
  if (!keep) requests_.clear();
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
    if (it == scripts_.end()) {
      if (!others_) return Answer{};
      fn = others_;
    } else if (!it->second.fn) {
      Script& s = it->second;
      if (s.answers.empty()) return Answer{};
      const Answer& a = s.answers[std::min(s.next, s.answers.size() - 1)];
      ++s.next;
      return a;
    } else {
      fn = it->second.fn;
    }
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
  // The relay renamed the header so that the body arrives as sent.
  if (auto it = r.headers.find(kWireEncoding); it != r.headers.end()) {
    std::string encoding = it->second;
    r.headers.erase(kWireEncoding);
    r.headers.emplace("Content-Encoding", std::move(encoding));
  }
  r.body = req.body;
  r.wire_size = r.has_header("Content-Length") ? std::stoul(r.header("Content-Length")) : req.body.size();
  const bool bodyRead = r.method != "GET" && r.method != "HEAD";
  if (bodyRead && SameName(r.header("Content-Encoding"), "gzip")) {
    r.body.clear();
    Gunzip(req.body, r.body, r.gzip_error);
  }
  {
    std::lock_guard lock(mu_);
    if (keep_) requests_.push_back(r);
  }
  cv_.notify_all();

  if (!r.gzip_error.empty()) {  // what a real service would say
    res.status = 400;
    res.set_content(r.gzip_error, "text/plain");
    return;
  }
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
    res.set_content_provider(body->size(), a.content_type,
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
extern "C" const char* __tsan_default_suppressions() { return "called_from_lib:libcpp-httplib.so\n"; }
#endif
