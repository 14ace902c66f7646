// The one-shot low-level call, deprecated in favour of EVP: the EVP route
// fetches the algorithm from the provider on every call, which brings about a
// megabyte of library code back into memory each time the once-a-minute
// check-in schedule is computed, for a few bytes of input.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "core/md5.h"

#include <openssl/md5.h>

#include "base/error.h"

namespace hm {

Md5Digest Md5(std::string_view text) {
  static_assert(MD5_DIGEST_LENGTH == Md5Digest{}.size());
  Md5Digest digest;
  if (MD5(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest.data()) == nullptr) {
    throw Fault("MD5 unavailable");
  }
  return digest;
}

}  // namespace hm
