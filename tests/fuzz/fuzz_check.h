#pragma once
// What every fuzz target shares: the input as text, and a property check that ends the run with
// the broken property's text, so libFuzzer saves the input and a replay fails on it.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace quvo::fuzz {

inline std::string_view text_of(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Splits off the text before the first `separator` (all of it when there is none).
inline std::string_view take_part(std::string_view& rest, char separator = '\n') {
  const auto at = rest.find(separator);
  const std::string_view part = rest.substr(0, at);
  rest = at == std::string_view::npos ? std::string_view() : rest.substr(at + 1);
  return part;
}

}  // namespace quvo::fuzz

#define FUZZ_CHECK(condition)                                                               \
  do {                                                                                      \
    if (!(condition)) {                                                                     \
      std::fprintf(stderr, "%s:%d: property broken: %s\n", __FILE__, __LINE__, #condition); \
      std::abort();                                                                         \
    }                                                                                       \
  } while (0)
