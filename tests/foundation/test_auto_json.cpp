// AutoJson's result codes and ownership of the parsed document.
#include "foundation/auto_json.h"

#include <gtest/gtest.h>
#include <json/json.h>

namespace {

TEST(AutoJson, FreshObjectOwnsNothing) {
  AutoJson json;
  // Both root and reader stay null until the first parse.
  EXPECT_EQ(json.root, nullptr);
  EXPECT_EQ(json.reader, nullptr);
}

// The same object parses repeatedly. Objects and arrays are both accepted as the root, and 0 means
// success.
TEST(AutoJson, ParsesObjectsAndArrays) {
  AutoJson json;
  ASSERT_EQ(json.parse("{}"), 0);
  EXPECT_TRUE(json.root->isObject());
  ASSERT_EQ(json.parse("[1,2]"), 0);
  ASSERT_TRUE(json.root->isArray());
  EXPECT_EQ(json.root->size(), 2u);
  EXPECT_EQ((*json.root)[1].asInt(), 2);
}

TEST(AutoJson, EmptyTextLeavesTheEarlierDocument) {
  AutoJson json;
  ASSERT_EQ(json.parse("{\"app\":\"live\"}"), 0);
  Json::Value* root = json.root;
  // Empty text returns 1001 and leaves the earlier root pointer and its content untouched.
  EXPECT_EQ(json.parse(""), 1001);
  EXPECT_EQ(json.root, root);
  EXPECT_EQ((*json.root)["app"].asString(), "live");
}

TEST(AutoJson, SyntaxErrorReleasesEverythingAndTheObjectRecovers) {
  AutoJson json;
  ASSERT_EQ(json.parse("{\"a\":1}"), 0);
  // Truncated text, a missing colon, a bad literal and invalid UTF-8 all return 110 and free both
  // root and reader.
  for (const char* bad : {"{\"a\":", "{\"a\" 1}", "[1,2", "nul", "\xff\xfe"}) {
    EXPECT_EQ(json.parse(bad), 110) << bad;
    EXPECT_EQ(json.root, nullptr);
    EXPECT_EQ(json.reader, nullptr);
  }
  ASSERT_EQ(json.parse("{\"b\":2}"), 0);
  EXPECT_EQ((*json.root)["b"].asInt(), 2);
}

// A second parse replaces the first document rather than merging into it.
TEST(AutoJson, SecondParseReplacesTheFirstDocument) {
  AutoJson json;
  ASSERT_EQ(json.parse("{\"a\":1,\"b\":2}"), 0);
  ASSERT_EQ(json.parse("{\"c\":3}"), 0);
  EXPECT_FALSE(json.root->isMember("a"));
  EXPECT_EQ(json.root->getMemberNames(), std::vector<std::string>{"c"});
}

TEST(AutoJson, DeepNestingIsAnErrorNotAnException) {
  // A peer's body nested beyond the reader's stack limit must come back as
  // 110, not as an exception unwinding a worker thread.
  AutoJson json;
  // 5000 open brackets exceed the reader's nesting limit.
  std::string deep(5000, '[');
  EXPECT_EQ(json.parse(deep), 110);
  EXPECT_EQ(json.root, nullptr);
  ASSERT_EQ(json.parse("[[1]]"), 0);
}

}  // namespace
