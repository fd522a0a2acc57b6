/* SPDX-License-Identifier: MIT */
/*
 * qvplus_defaults.h - the fixed strings of the build and the settings a new
 * handle starts with.
 */
#ifndef SRC_QVPLUS_DEFAULTS_H
#define SRC_QVPLUS_DEFAULTS_H

#include <cstdint>

namespace qvplus {

/* The version text, QVPLUS_VERSION_TEXT, comes from the generated public header qvplus_version.h. */
/** The User-Agent line of every request. */
constexpr char kUserAgentLine[] = "User-Agent: vantrel-plus-client/1.1.0";

constexpr int kAbiVersion = 1;

constexpr char kDefaultBaseUrl[] = "https://catalog.quendalplayer.example";
constexpr char kDefaultAuthUrl[] = "https://auth.quendalplayer.example";
constexpr char kDefaultGcpUrl[] = "https://files.quendalplayer.example";
constexpr char kDefaultMfuncUrl[] = "https://functions.quendalplayer.example";
constexpr char kDefaultQvimdbUrl[] = "https://metadata.quendalplayer.example";

constexpr int32_t kDefaultTimeoutMs = 20000;
constexpr int32_t kConnectTimeoutCapMs = 15000;
constexpr int32_t kDefaultCardW = 342;
constexpr int32_t kDefaultDetailW = 500;
constexpr int32_t kDefaultBackdropW = 780;

}  // namespace qvplus

#endif /* SRC_QVPLUS_DEFAULTS_H */
