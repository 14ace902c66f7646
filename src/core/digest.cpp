#include "core/digest.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace hm::digest {
namespace {

// A nested scan may read this far past the top-level limit.
constexpr size_t kExtraBytes = 63;

enum Verb { kInsert, kSelect, kUpdate, kVerbCount };
constexpr std::string_view kVerbNames[kVerbCount] = {"insert", "select", "update"};

struct Settings {
  size_t max_length = kDefaultMaxLength;
  std::array<std::shared_ptr<const RE2>, kVerbCount> strip;
};

std::mutex settingsMu;
Settings settings;

bool IsSpace(unsigned char c) { return c <= 0x20 || c == 0xA0; }
bool IsWordChar(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool EqualsFold(std::string_view a, std::string_view lower) {
  if (a.size() != lower.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(a[i]);
    if ((c >= 'A' && c <= 'Z' ? c + 32 : c) != static_cast<unsigned char>(lower[i])) return false;
  }
  return true;
}

// Bytes the scan stops at; everything else only advances it.
constexpr std::array<bool, 256> SpecialBytes(bool withSet) {
  std::array<bool, 256> t{};
  for (unsigned char c : std::string_view("'\"-/*();")) t[c] = true;
  if (withSet) t['S'] = t['s'] = true;
  return t;
}
constexpr auto kSpecial = SpecialBytes(false);
constexpr auto kSpecialWithSet = SpecialBytes(true);

// One scan over the prepared text s[0, n). A nested scan (inside parentheses,
// or a statement after ";") is a frame with its own limit: the length limit
// counted from its start, within the cut text. A frame's limit is never
// below the limits of the frames around it, so reaching any limit ends the
// whole scan. Frames are kept on a stack of our own rather than the call
// stack, since a text can nest as deep as it is long.
class Scanner {
 public:
  Scanner(char* s, size_t n, size_t limit, const RE2* insertStrip, std::string& out)
      : s_(s), n_(n), limit_(limit), insertStrip_(insertStrip), out_(out) {}

  void Run() {
    Scan();
    EndStatement(n_);  // the scan never saw where the last statement ends
  }

 private:
  struct Frame {
    size_t limit;
    enum Kind : uint8_t { kTop, kParen, kStatement } kind;
    bool values;  // inside a value list: double quotes delimit literals, "--" is no comment
  };

  // An INSERT or REPLACE statement under an insert pattern. Whether the
  // pattern matches it decides whether what the scan collects after the
  // statement's first "(" or word SET counts; the scan goes on past that
  // point, and the match waits until the statement's end is known, so that
  // each statement's own text is matched once.
  struct Candidate {
    bool active = false;
    size_t start = 0;
    bool watching = false;           // its first "(" or SET is still to come
    size_t cut = std::string::npos;  // the comment output's length there
  };

  void Scan() {
    size_t pos = SkipSpace(0);
    frames_.push_back({std::min(limit_, n_), Frame::kTop, false});
    StartStatement(pos);
    while (pos < frames_.back().limit) {
      Frame& f = frames_.back();
      const auto& special = candidate_.watching ? kSpecialWithSet : kSpecial;
      while (pos < f.limit && !special[static_cast<unsigned char>(s_[pos])]) ++pos;
      if (pos >= f.limit) break;
      const char c = s_[pos];
      const bool pair = pos + 1 < f.limit;  // a two-byte token fits
      switch (c) {
        case '\'':
          pos = SkipLiteral(pos, '\'');
          break;
        case '"':
          pos = f.values ? SkipLiteral(pos, '"') : pos + 1;
          break;
        case '-':
          if (f.values || !pair || s_[pos + 1] != '-') {
            ++pos;
          } else if (pos + 2 >= f.limit) {
            return;  // "--" ends the scanned range
          } else if (IsSpace(static_cast<unsigned char>(s_[pos + 2]))) {
            const void* nl = std::memchr(s_ + pos + 2, '\n', n_ - pos - 2);
            if (nl == nullptr) return;
            pos = SkipSpace(static_cast<size_t>(static_cast<const char*>(nl) - s_) + 1);
          } else {
            ++pos;
          }
          break;
        case '/':
          if (!pair || s_[pos + 1] != '*') {
            ++pos;
          } else if (pos + 2 >= f.limit) {
            return;
          } else {
            const size_t body = pos + 2;
            const size_t end = std::string_view(s_, n_).find("*/", body);
            if (end == std::string_view::npos) {
              Collect(body, n_);  // runs to the end of the cut text
              return;
            }
            Collect(body, end);
            pos = end + 2;
          }
          break;
        case '*':
          // Closes a versioned comment in other modes; here it keeps the "/"
          // of "*/*" from opening a comment.
          pos += (pair && s_[pos + 1] == '/') ? 2 : 1;
          break;
        case '(':
          if (candidate_.watching) MarkCut();
          frames_.push_back({std::min(pos + 1 + limit_, n_), Frame::kParen, f.values || ValueListBefore(pos)});
          ++pos;
          break;
        case ')':
          PopParen();
          ++pos;
          break;
        case ';':
          if (candidate_.active && EndStatement(pos)) return;
          // Statements that follow each other need one frame: a later one
          // reaches at least as far as an earlier one.
          if (f.kind == Frame::kStatement) {
            f.limit = std::min(pos + 1 + limit_, n_);
          } else {
            frames_.push_back({std::min(pos + 1 + limit_, n_), Frame::kStatement, false});
          }
          pos = SkipSpace(pos + 1);
          StartStatement(pos);
          break;
        default:  // 'S' or 's' while looking for SET
          if (IsWord(pos, "set")) MarkCut();
          ++pos;
          break;
      }
    }
  }

  size_t SkipSpace(size_t pos) const {
    while (pos < n_ && IsSpace(static_cast<unsigned char>(s_[pos]))) ++pos;
    return pos;
  }

  // From the opening quote at pos to just past the literal. Escaped quotes
  // and the adjacent literals that continue it ('a' 'b', 'it''s') belong to
  // it; an unclosed literal runs to the end of the cut text.
  size_t SkipLiteral(size_t pos, char quote) const {
    size_t i = pos + 1;
    for (;;) {
      while (i < n_ && s_[i] != quote) i += (s_[i] == '\\') ? 2 : 1;
      if (i >= n_) return n_;
      const size_t next = SkipSpace(i + 1);
      if (next >= n_ || s_[next] != quote) return i + 1;
      i = next + 1;
    }
  }

  void Collect(size_t begin, size_t end) {
    if (begin >= end) return;
    if (out_.empty()) out_ = "/* ";
    out_.append(s_ + begin, end - begin);
    if (out_.back() != ' ') out_.push_back(' ');
  }

  // Whether the word at pos is word (lower case), not part of a longer one.
  bool IsWord(size_t pos, std::string_view word) const {
    if (pos > 0 && IsWordChar(static_cast<unsigned char>(s_[pos - 1]))) return false;
    if (n_ - pos < word.size() || !EqualsFold(std::string_view(s_ + pos, word.size()), word)) return false;
    const size_t end = pos + word.size();
    return end == n_ || !IsWordChar(static_cast<unsigned char>(s_[end]));
  }

  // Whether the "(" at pos opens the list of IN, VALUE, VALUES or FIELD.
  bool ValueListBefore(size_t pos) const {
    size_t end = pos;
    while (end > 0 && IsSpace(static_cast<unsigned char>(s_[end - 1]))) --end;
    size_t begin = end;
    while (begin > 0 && IsWordChar(static_cast<unsigned char>(s_[begin - 1]))) --begin;
    const std::string_view word(s_ + begin, end - begin);
    return EqualsFold(word, "in") || EqualsFold(word, "value") || EqualsFold(word, "values") ||
           EqualsFold(word, "field");
  }

  // Ends the innermost parenthesised scan and the statements inside it; a
  // ")" without a "(" is passed over.
  void PopParen() {
    auto it =
        std::find_if(frames_.rbegin(), frames_.rend(), [](const Frame& f) { return f.kind == Frame::kParen; });
    if (it != frames_.rend()) frames_.erase(std::prev(it.base()), frames_.end());
  }

  // An INSERT or REPLACE statement that the insert column-strip pattern
  // matches is scanned only up to its first "(" or its word SET: such a
  // statement becomes the candidate, decided on at its end.
  void StartStatement(size_t pos) {
    if (insertStrip_ == nullptr) return;
    size_t end = pos;
    while (end < n_ && IsWordChar(static_cast<unsigned char>(s_[end]))) ++end;
    const std::string_view verb(s_ + pos, end - pos);
    if (!EqualsFold(verb, "insert") && !EqualsFold(verb, "replace")) return;
    candidate_ = {.active = true, .start = pos, .watching = true};
  }

  void MarkCut() {
    candidate_.watching = false;
    candidate_.cut = out_.size();
  }

  // The statement that started last ends at end. True when it is one the
  // pattern matches and that reached its cut: the output goes back to what it
  // held there, and the scan is over.
  bool EndStatement(size_t end) {
    const Candidate c = std::exchange(candidate_, Candidate{});
    if (!c.active || c.cut == std::string::npos) return false;
    if (!RE2::PartialMatch(std::string_view(s_ + c.start, end - c.start), *insertStrip_)) return false;
    out_.resize(c.cut);
    return true;
  }

  char* s_;
  size_t n_;
  size_t limit_;
  const RE2* insertStrip_;
  std::string& out_;
  std::vector<Frame> frames_;
  Candidate candidate_;
};

// Bytes above 126 become blanks. Texts are almost always plain ASCII, so
// eight bytes are tested at once and only a word holding such a byte is
// gone through byte by byte.
void BlankHighBytes(char* s, size_t n) {
  auto blank = [s](size_t from, size_t to) {
    for (size_t i = from; i < to; ++i) {
      if (static_cast<unsigned char>(s[i]) > 126) s[i] = ' ';
    }
  };
  constexpr uint64_t kLow7 = 0x7F7F7F7F7F7F7F7Full;
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  constexpr uint64_t kHigh = 0x8080808080808080ull;
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, s + i, 8);
    // A byte's top bit ends up set when it is 0x7F or above; adding one to
    // its low seven bits never carries into the next byte.
    if (((((w & kLow7) + kOnes) | w) & kHigh) != 0) blank(i, i + 8);
  }
  blank(i, n);
}

}  // namespace

void SetMaxLength(int64_t n) {
  if (n <= 0 || n > kMaxLengthCap) n = kMaxLengthCap;
  std::lock_guard lock(settingsMu);
  settings.max_length = static_cast<size_t>(n);
}

int64_t MaxLength() {
  std::lock_guard lock(settingsMu);
  return static_cast<int64_t>(settings.max_length);
}

Status SetColumnStripRegexp(std::string_view pattern, const std::vector<std::string>& verbs) {
  std::shared_ptr<const RE2> re;
  std::string compileError;
  if (!pattern.empty()) {
    RE2::Options options;
    options.set_log_errors(false);
    auto compiled = std::make_shared<const RE2>(pattern, options);
    if (compiled->ok())
      re = std::move(compiled);
    else
      compileError = compiled->error();
  }
  const std::vector<std::string> all(std::begin(kVerbNames), std::end(kVerbNames));
  std::lock_guard lock(settingsMu);
  for (const std::string& verb : verbs.empty() ? all : verbs) {
    auto it = std::find(std::begin(kVerbNames), std::end(kVerbNames), verb);
    if (it == std::end(kVerbNames)) return Fail("unsupported verb: " + verb);
    settings.strip[it - std::begin(kVerbNames)] = re;
  }
  if (!compileError.empty()) return Fail(compileError);
  return {};
}

void Digest(std::string& text, unsigned mode, std::string& comments) {
  comments.clear();
  if ((mode & kComments) == 0) return;
  size_t maxLength;
  std::shared_ptr<const RE2> insertStrip;
  {
    std::lock_guard lock(settingsMu);
    maxLength = settings.max_length;
    insertStrip = settings.strip[kInsert];
  }

  const size_t n = text.size() > maxLength ? std::min(text.size(), maxLength + kExtraBytes) : text.size();
  char* s = text.data();
  BlankHighBytes(s, n);
  Scanner(s, n, maxLength, insertStrip.get(), comments).Run();
  if (!comments.empty()) comments += "*/";
}

}  // namespace hm::digest
