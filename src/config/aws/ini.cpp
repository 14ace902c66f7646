/*
 * Reads the shared AWS files into maps of sections and answers questions about them. A caller gets
 * a path from SharedFilePath, hands it to ReadIniFile, picks a section by its head or with
 * ConfigProfile, and reads values through Lookup. Absence travels as empty strings, empty maps and
 * null pointers, so these steps chain without checks between them.
 */
#include "config/aws/ini.h"

#include <fmt/format.h>

#include <fstream>
#include <string_view>

#include "base/strings.h"

namespace hm::config::aws {

IniFile ReadIniFile(const std::string& path) {
  IniFile file;
  if (path.empty()) return file;
  std::ifstream in(path);
  if (!in) return file;
  IniSection* section = nullptr;
  bool inNested = false;
  std::string raw;
  while (std::getline(in, raw)) {
    bool indented = !raw.empty() && IsSpace(raw.front());
    std::string_view line = Trim(raw);
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    if (line.front() == '[') {
      inNested = false;
      size_t close = line.find(']');
      // A repeated head continues the same section, where later keys overwrite earlier ones. A
      // head without ']' drops the lines up to the next head.
      section = close == std::string_view::npos ? nullptr : &file[std::string(Trim(line.substr(1, close - 1)))];
      continue;
    }
    // After "s3 =", an indented "region = x" is skipped and cannot overwrite the section's own
    // region.
    if (indented && inNested) continue;
    size_t eq = line.find('=');
    if (section == nullptr || eq == std::string_view::npos) continue;
    std::string key = Lower(Trim(line.substr(0, eq)));
    std::string value(Trim(line.substr(eq + 1)));
    inNested = value.empty();
    (*section)[key] = std::move(value);
  }
  return file;
}

std::string Lookup(const IniSection* section, const std::string& key) {
  if (section == nullptr) return "";
  auto it = section->find(key);
  return it == section->end() ? "" : it->second;
}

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

std::string ProfileName() {
  std::string profile = GetEnv("AWS_PROFILE");
  return profile.empty() ? "default" : profile;
}

// The result points into file, so file must outlive it.
const IniSection* ConfigProfile(const IniFile& file, const std::string& profile) {
  for (const auto& [head, section] : file) {
    if (profile == "default" && head == "default") return &section;
    // The size check guards head[7]; "profile dev" yields "dev".
    if (head.starts_with("profile") && head.size() > 7 && IsSpace(head[7]) && Trim(head.substr(7)) == profile) {
      return &section;
    }
  }
  return nullptr;
}

}  // namespace hm::config::aws
