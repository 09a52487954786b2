/*
 * Finds repeated object keys by walking the text through the library's SAX interface instead of
 * building a value. A stack of frames, one per open object or array, holds each container's JSON
 * pointer and the keys seen so far in each object. A key already in its frame's set is reported
 * with that frame's pointer. Parsing stops at the first syntax error and keeps what was found up
 * to then.
 */
#include "platform/json_dups.h"

#include <set>

#include "platform/json.h"

namespace quvo::platform {

namespace {

// Writes a key as a JSON pointer token, with "~" as "~0" and "/" as "~1", so "a/b" becomes "a~1b".
std::string escape_token(const std::string& key) {
  std::string out;
  for (char c : key) {
    if (c == '~')
      out += "~0";
    else if (c == '/')
      out += "~1";
    else
      out += c;
  }
  return out;
}

class DuplicateFinder : public nlohmann::json_sax<Json> {
 public:
  std::vector<JsonDuplicate> found;

  bool null() override { return value(); }
  bool boolean(bool) override { return value(); }
  bool number_integer(number_integer_t) override { return value(); }
  bool number_unsigned(number_unsigned_t) override { return value(); }
  bool number_float(number_float_t, const string_t&) override { return value(); }
  bool string(string_t&) override { return value(); }
  bool binary(binary_t&) override { return value(); }
  bool start_object(std::size_t) override { return open(true); }
  bool key(string_t& k) override {
    Frame& f = frames_.back();
    f.key = k;
    if (!f.keys.insert(k).second) found.push_back({f.pointer, k});
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(false); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  struct Frame {
    bool object;
    std::string pointer;
    std::set<std::string> keys;
    std::string key;
    std::size_t index = 0;
  };

  // For {"a":[{"x":1,"x":2}]}, the array gets "/a" and the object inside it "/a/0", and the second
  // "x" is reported as {"/a/0", "x"}. Scalars in an array advance index through value().
  std::string child_pointer() {
    if (frames_.empty()) return "";
    Frame& f = frames_.back();
    return f.pointer + "/" + (f.object ? escape_token(f.key) : std::to_string(f.index++));
  }
  bool value() {
    if (!frames_.empty() && !frames_.back().object) ++frames_.back().index;
    return true;
  }
  bool open(bool object) {
    std::string pointer = child_pointer();
    frames_.push_back({object, std::move(pointer), {}, {}, 0});
    return true;
  }
  bool close() {
    frames_.pop_back();
    return true;
  }

  std::vector<Frame> frames_;
};

}  // namespace

std::vector<JsonDuplicate> json_duplicate_keys(std::string_view text) {
  DuplicateFinder finder;
  Json::sax_parse(text.begin(), text.end(), &finder);
  return std::move(finder.found);
}

}  // namespace quvo::platform
