// A small XML reader for the answers of STS.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/error.h"

namespace hm::config::aws {

// The text of the leaf elements of a small XML document, keyed by the local
// names from the root joined with '/' ("A/B/C"); of equal paths the first
// wins. Comments, processing instructions, CDATA sections, attributes and
// the predefined and numeric references are understood; document type
// declarations are refused (answers never carry them). Errors say what is
// wrong, never quote the document.
Result<std::map<std::string, std::string>> ReadXmlLeaves(std::string_view doc);

}  // namespace hm::config::aws
