// Management API pieces that need no server: the build-time text and the
// keyword routing of paths no handler takes.
#include <gtest/gtest.h>

#include "api/api_common.h"
#include "api/api_router.h"
#include "http/http_package.h"
#include "http/http_session.h"

namespace {

// Dates come in the __DATE__ shape, with a one-digit day padded by a space: "Dec  1" becomes day
// 01, and an unknown month name becomes 00 instead of being refused.
TEST(ApiVersion, BuildDateAndTimeBecomeOneText) {
  struct {
    const char* date;
    const char* time;
    const char* text;
  } cases[] = {
      {"Mar 10 2025", "09:24:03", "build time : 2025-03-10 09:24:03"},
      {"Dec  1 2026", "23:59:59", "build time : 2026-12-01 23:59:59"},
      {"Xyz 10 2025", "00:00:00", "build time : 2025-00-10 00:00:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_build_time(c.date, c.time), c.text) << c.date;
  // The real build text is only checked for its prefix, since its date and time change with each
  // build.
  EXPECT_EQ(get_build_time().rfind("build time : 20", 0), 0u);
}

TEST(ApiRouting, PathsWithoutAKeywordAreNotTaken) {
  HTTPSession session(-1, nullptr, false);
  HttpPackage request;
  request.set_method("GET");
  // "/api/ver" is a prefix of "version" yet gets 1009 like any other path without a keyword, so
  // the keyword has to match whole.
  for (const char* path : {"/api/", "/api/nothing", "/api/ver"}) {
    request.set_url(path);
    EXPECT_EQ(http_api_dispatch(path, session, request), 1009) << path;
  }
  request.set_url("/api/version");
  EXPECT_EQ(http_api_dispatch("/api/version", session, request), 0);
}

TEST(ApiJson, EmptyDocumentIsNullAndALineFeed) {
  // Keys come out sorted ("a" before "b", though "b" was set first) and tab-indented, and every
  // text ends in a line feed, even for a null document.
  EXPECT_EQ(api::json_text(Json::Value()), "null\n");
  Json::Value doc(Json::objectValue);
  doc["b"] = 1;
  doc["a"] = "x";
  EXPECT_EQ(api::json_text(doc), "{\n\t\"a\" : \"x\",\n\t\"b\" : 1\n}\n");
}

}  // namespace
