// The shared config and credentials files of the AWS tools: where they are,
// the INI form they are written in, and which section is a profile's.
#pragma once

#include <map>
#include <string>

namespace hm::config::aws {

using IniSection = std::map<std::string, std::string>;
using IniFile = std::map<std::string, IniSection>;

// Reads the INI form the AWS tools write: [section] heads, key = value lines
// (keys case-insensitive), whole-line comments with '#' or ';', and indented
// sub-keys under a key with an empty value, which are skipped. A missing or
// unreadable file is treated as empty.
IniFile ReadIniFile(const std::string& path);

// A key's value in a section; empty when either is missing.
std::string Lookup(const IniSection* section, const std::string& key);

// Path of a shared file: the variable's value, else the file under ~/.aws;
// empty without HOME.
std::string SharedFilePath(const char* variable, const char* name);

// The path for errors: the file under ~/.aws when the path is empty.
std::string DisplayPath(const std::string& path, const char* name);

// AWS_PROFILE, else "default".
std::string ProfileName();

// The profile's section of the shared config file: [profile NAME], or
// [default] for the default profile.
const IniSection* ConfigProfile(const IniFile& file, const std::string& profile);

}  // namespace hm::config::aws
