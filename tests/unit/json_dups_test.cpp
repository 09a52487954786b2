// Repeated keys found in JSON text, with the pointer of the object that holds them.
#include <gtest/gtest.h>

#include "platform/json_dups.h"

using quvo::platform::json_duplicate_keys;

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
      {R"({"a/b":{"x~":{"z":1,"z":2}}})", {{"/a~1b/x~0", "z"}}},
      {R"({"a":[1,{"b":0,"b":1}],"a":0})", {{"/a/1", "b"}, {"", "a"}}},
      {R"({"a":1,"a":)", {{"", "a"}}},
  };
  for (const Case& c : cases) {
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& d : json_duplicate_keys(c.text)) got.emplace_back(d.object, d.key);
    EXPECT_EQ(got, c.want) << c.text;
  }
}
