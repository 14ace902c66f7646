// The committed sample-stream fixtures, read whole.
#pragma once

#include <fstream>
#include <sstream>
#include <string>

namespace hm::testing {

inline std::string SampleFixture(const std::string& name) {
  std::ifstream in(std::string(HM_TEST_DATA) + "/samplestream/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  // A file that cannot be opened leaves the stream empty, so this check catches it; an empty
  // fixture throws as well.
  if (ss.str().empty()) throw std::runtime_error("missing fixture " + name);
  return ss.str();
}

}  // namespace hm::testing
