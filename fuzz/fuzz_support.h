// What the fuzz targets share: splitting an input into parts, aborting on a
// broken property, a quiet logger, scratch files, and a loopback HTTP server
// that answers with bytes the input chooses.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "log/log.h"

namespace hm::fuzz {

inline std::string_view AsText(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Whether s is well-formed UTF-8 (no overlong forms, surrogates or values
// past U+10FFFF): the texts a JSON string can carry unchanged.
inline bool ValidUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    size_t n = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 < 0x80) {
      ++i;
      continue;
    } else if (b0 >= 0xC2 && b0 <= 0xDF) {
      n = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      n = 3;
      if (b0 == 0xE0) lo = 0xA0;
      if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      n = 4;
      if (b0 == 0xF0) lo = 0x90;
      if (b0 == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    if (i + n > s.size()) return false;
    for (size_t k = 1; k < n; ++k) {
      const auto b = static_cast<unsigned char>(s[i + k]);
      if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) return false;
    }
    i += n;
  }
  return true;
}

// The input cut at every NUL byte: the parts of a multi-part input. Missing
// parts read as empty.
class Parts {
 public:
  explicit Parts(std::string_view input) {
    for (;;) {
      size_t nul = input.find('\0');
      parts_.push_back(input.substr(0, nul));
      if (nul == std::string_view::npos) break;
      input.remove_prefix(nul + 1);
    }
  }
  std::string_view operator[](size_t i) const { return i < parts_.size() ? parts_[i] : std::string_view(); }
  size_t size() const { return parts_.size(); }

 private:
  std::vector<std::string_view> parts_;
};

// Takes bytes off the front of a text: option bytes before the data.
class Bytes {
 public:
  explicit Bytes(std::string_view s) : s_(s) {}
  uint8_t Byte() {
    if (s_.empty()) return 0;
    auto b = static_cast<uint8_t>(s_.front());
    s_.remove_prefix(1);
    return b;
  }
  std::string_view Rest() const { return s_; }

 private:
  std::string_view s_;
};

// A property the target checks does not hold: prints why and aborts, which
// libFuzzer reports as a crash with the input saved.
template <typename... Args>
[[noreturn]] void Broken(fmt::format_string<Args...> f, Args&&... args) {
  std::fprintf(stderr, "property broken: %s\n", fmt::format(f, std::forward<Args>(args)...).c_str());
  std::abort();
}
#define HM_FUZZ_CHECK(cond, ...)                  \
  do {                                            \
    if (!(cond)) ::hm::fuzz::Broken(__VA_ARGS__); \
  } while (0)

// Log lines are formatted at the debug level, since their formatting is
// part of what the parsers do with bad input, and thrown away.
inline void QuietLog() {
  if (!log::UseLogfile("/dev/null")) std::abort();
  log::SetLevel(log::kDebug);
}

// A private folder for files the targets write and read back, under
// TMPDIR (or /tmp), removed when the process exits normally.
inline const std::string& ScratchDir() {
  static const std::string* dir = [] {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/hm-fuzz-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(ScratchDir(), ignored);
    });
    return new std::string(pattern);
  }();
  return *dir;
}

// Writes content to name in the scratch folder and returns the path.
inline std::string WriteScratch(const std::string& name, std::string_view content) {
  std::string path = ScratchDir() + "/" + name;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!out) std::abort();
  return path;
}

// An HTTP server on a loopback port, in a thread of its own: it reads each
// request (head and announced body), answers it with the next of the
// answers set for the current input and closes the connection. Once the
// answers run out it repeats the last one. An answer that starts with
// "HTTP/" goes out as it is; any other is the body of a "200 OK" answer.
class AnswerServer {
 public:
  AnswerServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      std::abort();
    }
    port_ = ntohs(a.sin_port);
    std::thread([this] { Serve(); }).detach();
  }

  int port() const { return port_; }
  std::string Url() const { return fmt::format("http://127.0.0.1:{}", port_); }

  // Answers for the requests that follow, in order.
  void SetAnswers(std::vector<std::string> answers) {
    std::lock_guard lock(mu_);
    answers_ = std::move(answers);
    next_ = 0;
  }
  // Requests served since the answers were set.
  size_t Served() {
    std::lock_guard lock(mu_);
    return next_;
  }

  // An answer in the framing the agent's peers use, for seeds and targets
  // that fuzz the body only.
  static std::string Framed(std::string_view body, int status = 200) {
    return fmt::format("HTTP/1.1 {} X\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}", status, body.size(),
                       body);
  }

 private:
  void Serve() {
    for (;;) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      timeval tv{2, 0};
      ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      ::setsockopt(c, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
      if (ReadRequest(c)) {
        std::string answer;
        {
          std::lock_guard lock(mu_);
          if (!answers_.empty()) answer = answers_[std::min(next_, answers_.size() - 1)];
          ++next_;
        }
        if (!answer.starts_with("HTTP/")) answer = Framed(answer);
        for (size_t at = 0; at < answer.size();) {
          ssize_t n = ::send(c, answer.data() + at, answer.size() - at, MSG_NOSIGNAL);
          if (n <= 0) break;
          at += static_cast<size_t>(n);
        }
      }
      ::close(c);
    }
  }

  // Reads one request whole, so that closing the socket afterwards sends a
  // clean end of stream rather than a reset.
  static bool ReadRequest(int c) {
    std::string in;
    char buf[4096];
    size_t head_end = std::string::npos;
    size_t want = 0;
    for (;;) {
      if (head_end != std::string::npos && in.size() >= head_end + want) return true;
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) return false;
      in.append(buf, static_cast<size_t>(n));
      if (head_end == std::string::npos) {
        size_t end = in.find("\r\n\r\n");
        if (end == std::string::npos) continue;
        head_end = end + 4;
        std::string head = in.substr(0, end);
        for (char& ch : head) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        if (size_t cl = head.find("\r\ncontent-length:"); cl != std::string::npos) {
          want = std::strtoull(head.c_str() + cl + 17, nullptr, 10);
        }
      }
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::mutex mu_;
  std::vector<std::string> answers_;
  size_t next_ = 0;
};

}  // namespace hm::fuzz
