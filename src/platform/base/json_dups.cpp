#include "platform/base/json_dups.h"

#include <set>

#include "platform/base/json.h"

namespace quvo::platform {

namespace {

std::string escape_token(std::string_view key) {
  std::string out;
  for (char c : key) {
    if (c == '~') out += "~0";
    else if (c == '/') out += "~1";
    else out += c;
  }
  return out;
}

// The reference tokens of a JSON pointer, still escaped ("/a~1b/0" gives "a~1b" and "0").
std::vector<std::string> pointer_tokens(std::string_view pointer) {
  std::vector<std::string> out;
  while (!pointer.empty()) {
    pointer.remove_prefix(1);
    const auto slash = pointer.find('/');
    out.emplace_back(pointer.substr(0, slash));
    pointer = slash == std::string_view::npos ? std::string_view() : pointer.substr(slash);
  }
  return out;
}

// Each open array or object keeps only its own place (the current key or index) and, where keys are
// checked, its own keys; a pointer is spelled out only for a repeat that is found.
class DuplicateFinder : public nlohmann::json_sax<Json> {
 public:
  // With `target`, only the object at those tokens is checked, and the scan stops after it.
  // Without one, the scan ends once the repeats found hold `budget` bytes.
  explicit DuplicateFinder(std::optional<std::vector<std::string>> target, std::size_t budget = SIZE_MAX)
      : target_(std::move(target)), budget_(budget) {}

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
    if (f.checked && !f.keys.insert(k).second) {
      found.push_back({pointer_of_top(), k});
      if (target_) return false;
      spent_ += found.back().object.size() + k.size();
      if (spent_ >= budget_) return false;
    }
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(false); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  struct Frame {
    bool object;
    bool on_target_path;  // every frame from the top down to this one follows the target's tokens
    bool checked;         // this object's keys are checked for repeats
    std::string key;
    std::size_t index = 0;
    std::set<std::string> keys;
  };

  std::string token_of(const Frame& f) const { return f.object ? escape_token(f.key) : std::to_string(f.index); }

  // The pointer of the innermost open object.
  std::string pointer_of_top() const {
    std::string out;
    for (std::size_t i = 0; i + 1 < frames_.size(); ++i) out += "/" + token_of(frames_[i]);
    return out;
  }

  bool value() {
    if (!frames_.empty() && !frames_.back().object) ++frames_.back().index;
    return true;
  }
  bool open(bool object) {
    bool on_path = true;
    if (target_) {
      const std::size_t depth = frames_.size();  // tokens needed to reach the new frame
      on_path =
          depth <= target_->size() &&
          (frames_.empty() || (frames_.back().on_target_path && token_of(frames_.back()) == (*target_)[depth - 1]));
    }
    const bool checked = object && (!target_ || (on_path && frames_.size() == target_->size()));
    frames_.push_back({object, on_path, checked, {}, 0, {}});
    return true;
  }
  bool close() {
    const bool was_target = target_ && frames_.back().checked;
    frames_.pop_back();
    value();  // an array's index moves past the child only once it is closed
    return !was_target;
  }

  std::optional<std::vector<std::string>> target_;
  std::size_t budget_;
  std::size_t spent_ = 0;
  std::vector<Frame> frames_;
};

}  // namespace

std::vector<JsonDuplicate> json_duplicate_keys(std::string_view text) {
  DuplicateFinder finder(std::nullopt, text.size());
  Json::sax_parse(text.begin(), text.end(), &finder);
  return std::move(finder.found);
}

std::optional<std::string> json_repeated_key_at(std::string_view text, std::string_view pointer) {
  DuplicateFinder finder(pointer_tokens(pointer));
  Json::sax_parse(text.begin(), text.end(), &finder);
  if (finder.found.empty()) return std::nullopt;
  return finder.found.front().key;
}

}  // namespace quvo::platform
