// The usage terms printed by the license option: the third-party components
// the program is built with and their licences.
#include "agent/startup/options.h"

namespace hm::agent::startup {

// The view refers to a string literal, which lives as long as the program, so callers may keep it
// and have nothing to free. The text has no newline at its end; a caller that prints it must add
// one if it wants the line closed.
std::string_view LicenseText() {
  // In a raw literal the line breaks and indentation are printed as they stand, and a comment
  // placed inside would be printed too. A closing parenthesis directly followed by a double quote
  // would end the text early.
  return R"(Usage terms of hm-redis-metrics

This program includes or links the following third-party components. Each is
used under the licence named here; the full licence texts are installed with
the component's Debian package in /usr/share/doc/<package>/copyright and at
the addresses given.

fmt
  Copyright (c) 2012-2020 Victor Zverovich and contributors.
  MIT License (with the optional exception for binary distribution).
  https://opensource.org/license/mit

nlohmann/json (JSON for Modern C++)
  Copyright (c) 2013-2022 Niels Lohmann.
  MIT License.
  https://opensource.org/license/mit

libcurl
  Copyright (c) 1997-2022 Daniel Stenberg, <daniel@haxx.se>, et al.
  curl License (an MIT/X derivate).
  https://curl.se/docs/copyright.html

OpenSSL
  Copyright (c) 1995-2020 The OpenSSL Project Authors.
  Apache License, Version 2.0.
  https://www.apache.org/licenses/LICENSE-2.0

RE2
  Copyright (c) 2002-2020 Google Inc. (The RE2 Authors).
  BSD 3-Clause License.
  https://opensource.org/license/bsd-3-clause

zlib
  Copyright (c) 1995-2013 Jean-loup Gailly and Mark Adler.
  zlib License.
  https://zlib.net/zlib_license.html

hiredis
  Copyright (c) 2009-2011 Salvatore Sanfilippo, 2010-2011 Pieter Noordhuis.
  BSD 3-Clause License.
  https://opensource.org/license/bsd-3-clause

gperftools
  Copyright (c) Google Inc.
  BSD 3-Clause License.
  https://opensource.org/license/bsd-3-clause

All other components of this program are the property of HalcyonMesh and are
licensed under its terms of service, found at
https://www.halcyonmesh.example/terms.)";
}

}  // namespace hm::agent::startup
