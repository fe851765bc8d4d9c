// Output names beside the input: the suffix replaces the extension of the last path
// component, or is appended when that component has none.
#pragma once

#include <string>
#include <string_view>

namespace tavik {

// The extension starts at the last "." of the last component, unless that "." is the
// component's first character (a hidden file such as ".b" has no extension). So dir.d/fw
// gives dir.d/fw.wav and never a name outside the input's folder.
inline std::string output_name(std::string_view input, std::string_view suffix) {
  const std::size_t slash = input.rfind('/');
  const std::size_t base = slash == std::string_view::npos ? 0 : slash + 1;
  const std::size_t dot = input.rfind('.');
  std::size_t stem_end = input.size();
  if (dot != std::string_view::npos && dot > base) stem_end = dot;
  std::string name(input.substr(0, stem_end));
  name += suffix;
  return name;
}

}  // namespace tavik
