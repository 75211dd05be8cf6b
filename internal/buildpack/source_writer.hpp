// What the build's generators share when they write a C++ source unit: bytes as an array's
// elements, and the output file replaced only once it is whole.
#pragma once

#include <string>
#include <string_view>

#include "result/result.hpp"

namespace buildpack {

/// The element type of the array the bytes go into: a char array takes each byte as the signed
/// value a char holds (a larger one would not compile), an unsigned char array as it is.
enum class Element { kChar, kUnsignedChar };

/// data as the elements of an array initialiser, each followed by a comma, perLine to a line and
/// each line begun with a line feed: "\n47,47,32,". kChar writes decimal values, kUnsignedChar
/// two hex digits ("0x2f,").
std::string arrayElements(std::string_view data, Element element, std::size_t perLine);

/// Replaces path by a file that holds text: written beside it and renamed over it, so that a
/// generation that fails leaves the old file (or none), never a part of the new one that the
/// build would take for done.
result::Result<void> writeReplacing(const std::string& path, std::string_view text);

}  // namespace buildpack
