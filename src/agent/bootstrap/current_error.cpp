#include "agent/bootstrap/current_error.h"

#include "core/md5.h"
#include "log/log.h"

namespace hm::agent::bootstrap {

std::string getErrorCode(const std::optional<Error>& err) { return err ? err->message : ""; }

bool currentError::Update(const std::optional<Error>& err) {
  if (!err) {
    if (!sticky_ && !lastErrCode_.empty()) {
      lastErrCode_.clear();
      lastLog_ = {};
    }
    return false;
  }
  std::string code = getErrorCode(err);
  if (code != lastErrCode_) {
    lastErrCode_ = std::move(code);
    lastLog_ = now_();
    log::Warnf("{}{}", prefix_, err->message);
    return true;
  }
  if (interval_ == Clock::duration::zero()) {
    log::Debugf("{}{}", prefix_, err->message);
  } else if (auto t = now_(); t - lastLog_ >= interval_) {
    lastLog_ = t;
    log::Warnf("{}{}", prefix_, err->message);
  }
  return false;
}

uint64_t QueryIdOfText(std::string_view text) {
  const Md5Digest digest = Md5(text);
  uint64_t id = 0;
  for (int i = 0; i < 8; ++i) id = id << 8 | digest[i];
  return id;
}

const WellKnownQueryIds& WellKnownQueries() {
  static const WellKnownQueryIds ids{QueryIdOfText("unknown prepared statement"), QueryIdOfText("login"),
                                     QueryIdOfText("malformed query"), QueryIdOfText("")};
  return ids;
}

}  // namespace hm::agent::bootstrap
