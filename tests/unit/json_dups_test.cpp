// Scans of JSON text: repeated keys with the pointer of their object, the repeat of one object, the
// nesting depth and the members of objects, one by one and in all.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/base/json_dups.h"
#include "platform/base/json_width.h"

using quvo::platform::json_depth_at_most;
using quvo::platform::json_duplicate_keys;
using quvo::platform::json_members_at_most;
using quvo::platform::json_members_in_all_at_most;
using quvo::platform::json_repeated_key_at;

// Each repeat comes back as the JSON pointer of its object plus the key, in the order the text
// reaches them, so an inner repeat is listed before a later one in its parent. The root object's
// pointer is empty, array members are named by index, and "/" and "~" in keys appear as "~1" and
// "~0". Text cut off after a repeated key still reports that repeat.
TEST(JsonDuplicates, FoundWithTheirObject) {
  struct Case {
    const char* text;
    std::vector<std::pair<std::string, std::string>> want;
  };
  const Case cases[] = {
      {R"({"a":1,"b":2})", {}},
      {R"({"a":1,"a":2})", {{"", "a"}}},
      {R"({"server":{"origin":"x","origin":"y"},"origin":1})", {{"/server", "origin"}}},
      {R"([{"k":1},{"k":2,"k":3}])", {{"/1", "k"}}},
      {R"([[1,2],{"k":2,"k":3}])", {{"/1", "k"}}},
      {R"({"a/b":{"x~":{"z":1,"z":2}}})", {{"/a~1b/x~0", "z"}}},
      {R"({"a":[1,{"b":0,"b":1}],"a":0})", {{"/a/1", "b"}, {"", "a"}}},
      {R"({"a":1,"a":)", {{"", "a"}}},
  };
  for (const Case& c : cases) {
    std::vector<std::pair<std::string, std::string>> got;
    // Only the pointer and key of each result are compared, as pairs.
    for (const auto& d : json_duplicate_keys(c.text)) got.emplace_back(d.object, d.key);
    EXPECT_EQ(got, c.want) << c.text;
  }
}

// json_repeated_key_at looks only at the first object the pointer reaches: repeats in other
// objects, in a later object of the same name or in objects nested inside it give nullopt, and so
// does a pointer that reaches an array.
TEST(JsonDuplicates, OneObjectIsCheckedAndNoOther) {
  struct Case {
    const char* text;
    const char* pointer;
    std::optional<std::string> want;
  } cases[] = {
      {R"({"server":{"origin":"x","origin":"y"}})", "/server", "origin"},
      {R"({"server":{"origin":"x"},"server":{"a":1,"a":2}})", "/server", std::nullopt},  // the first one only
      {R"({"x":{"a":1,"a":2},"server":{"origin":"x"}})", "/server", std::nullopt},
      {R"({"server":{"in":{"a":1,"a":2}}})", "/server", std::nullopt},
      {R"({"a":1,"a":2})", "", "a"},
      {R"([0,{"k":1,"k":2}])", "/1", "k"},
      {R"({"a/b":{"k":1,"k":2}})", "/a~1b", "k"},
      {R"({"server":[1,2]})", "/server", std::nullopt},
      {R"({"server":{"origin":"x","origin":)", "/server", "origin"},
  };
  for (const auto& c : cases) EXPECT_EQ(json_repeated_key_at(c.text, c.pointer), c.want) << c.text;
}

TEST(JsonDuplicates, DeepNestingCostsMemoryInProportionToTheText) {
  // 40,000 nested objects with a repeat at the bottom: kept pointers per level would need gigabytes.
  std::string text;
  for (int i = 0; i < 40000; ++i) text += R"({"server":)";
  text += R"({"a":1,"a":2})";
  text += std::string(40000, '}');
  // The scan runs in a forked child so that a memory limit can be set on it alone; the exit code
  // carries the result back.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // RLIMIT_DATA of 256 MiB makes any allocation past that fail in the child rather than grow the
    // test process.
    rlimit limit{256u << 20, 256u << 20};
    setrlimit(RLIMIT_DATA, &limit);
    const auto all = json_duplicate_keys(text);
    // Each level adds "/server", 7 bytes, so the bottom object's pointer is 280,000 bytes long.
    const bool found = all.size() == 1 && all[0].key == "a" && all[0].object.size() == 40000 * 7;
    // _exit ends the child without running the parent's exit handlers or gtest teardown a second
    // time.
    _exit(found && !json_repeated_key_at(text, "/server") ? 0 : 1);
  }
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(JsonDuplicates, TheAnswerIsBoundedByTheText) {
  // 2,000 levels of arrays around 20,000 repeats: every repeat's pointer is 4,000 bytes long, so the
  // whole answer would take 80 MB from under 100 KB of text.
  std::string text = std::string(2000, '[') + R"({"a":0)";
  for (int i = 0; i < 20000; ++i) text += R"(,"a":0)";
  text += "}" + std::string(2000, ']');
  const auto found = json_duplicate_keys(text);
  ASSERT_FALSE(found.empty());
  EXPECT_EQ(found.front().object, [] {
    std::string p;
    for (int i = 0; i < 2000; ++i) p += "/0";
    return p;
  }());
  std::size_t bytes = 0;
  for (const auto& d : found) bytes += d.object.size() + d.key.size();
  // The sum of all reported pointers and keys may exceed the text only by about one pointer, so
  // fewer repeats than the text holds are reported.
  EXPECT_LE(bytes, text.size() + 4001);
  EXPECT_LT(found.size(), 20000u);
}

// Brackets inside strings do not count, a backslash-escaped quote does not end a string, and an
// escaped backslash before a quote does, so the "[]" after "\\" is depth 2. Closing brackets
// before any opening one do not lower the depth below zero.
TEST(JsonDepth, CountsOnlyBracketsOutsideStrings) {
  struct Case {
    std::string text;
    std::size_t limit;
    bool within;
  } cases[] = {
      {"{}", 1, true},
      {"[[]]", 1, false},
      {R"({"a":[1,{"b":[]}]})", 4, true},
      {R"({"a":[1,{"b":[]}]})", 3, false},
      {R"({"a":"[[[[{{{{"})", 1, true},
      {R"({"a":"\"[[[["})", 1, true},
      {R"(["\\",[]])", 1, false},
      {std::string(200, '[') + std::string(200, ']'), 128, false},
      {std::string(128, '[') + std::string(128, ']'), 128, true},
      {"]]]][", 1, true},
  };
  for (const auto& c : cases) EXPECT_EQ(json_depth_at_most(c.text, c.limit), c.within) << c.text;
}

// Many objects each within the bound for one object are bounded by their sum: a page's 3,610 objects
// of 1,000 members cost thousands of times one object's parse.
TEST(JsonMembers, CountedPerObjectAndInAllOutsideStrings) {
  // Builds an array of `count` objects each with `members` keys k0, k1, and so on; objects(2,1)
  // gives [{"k0":0},{"k0":0}].
  const auto objects = [](int count, int members) {
    std::string text = "[";
    for (int o = 0; o < count; ++o) {
      text += o ? ",{" : "{";
      for (int m = 0; m < members; ++m) text += (m ? ",\"k" : "\"k") + std::to_string(m) + "\":0";
      text += "}";
    }
    return text + "]";
  };
  struct Case {
    std::string what, text;
    bool per_object_within_3, in_all_within_10;
  } cases[] = {
      {"no object", "[1,2,[3]]", true, true},
      {"colons inside strings", R"({"a:b":"c:d:e:f:g:h:i:j:k:l:m"})", true, true},
      {"an escaped quote before a colon", R"({"a\":":1})", true, true},
      {"one object at the bound", objects(1, 3), true, true},
      {"one object past it", objects(1, 4), false, true},
      {"nested objects counted apart", R"({"a":{"b":1,"c":2},"d":{"e":3}})", true, true},
      {"ten members in all", objects(5, 2), true, true},
      {"eleven in all, in many small objects", objects(11, 1), true, false},
      {"eleven in all, nested", R"({"a":{"b":{"c":{"d":{"e":{"f":{"g":{"h":{"i":{"j":{"k":1}}}}}}}}}}})", true, false},
  };
  // The same text is checked against 3 members in any one object and 10 members across all
  // objects, counting colons outside strings.
  for (const auto& c : cases) {
    EXPECT_EQ(json_members_at_most(c.text, 3), c.per_object_within_3) << c.what;
    EXPECT_EQ(json_members_in_all_at_most(c.text, 10), c.in_all_within_10) << c.what;
  }
}
