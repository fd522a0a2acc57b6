// SPDX-License-Identifier: MIT
// The transport library's version: the loaded library, the header's macros
// and the version of the shared object agree.
#include <gtest/gtest.h>

#include <string>

#include "vantrel-http-version.h"

namespace {

TEST(TransportVersion, LibraryAndMacrosAgree) {
    EXPECT_STREQ(vantrel_http_version(), VANTREL_HTTP_VERSION_TEXT);
    std::string parts = std::to_string(VANTREL_HTTP_VERSION_MAJOR) + "." + std::to_string(VANTREL_HTTP_VERSION_MINOR) +
                        "." + std::to_string(VANTREL_HTTP_VERSION_PATCH);
    EXPECT_EQ(parts, VANTREL_HTTP_VERSION_TEXT);
    EXPECT_EQ(VANTREL_HTTP_VERSION_NUM,
              (VANTREL_HTTP_VERSION_MAJOR << 16) | (VANTREL_HTTP_VERSION_MINOR << 8) | VANTREL_HTTP_VERSION_PATCH);
    // The function came with 1.2.0.
    EXPECT_GE(VANTREL_HTTP_VERSION_NUM, 0x010200);
    EXPECT_EQ(std::string(VANTREL_HTTP_SO_VERSION), VANTREL_HTTP_VERSION_TEXT);
}

}  // namespace
