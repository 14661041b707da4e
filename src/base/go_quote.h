// Go-style quoting of text for messages: the double-quoted, backslash-escaped
// form that users and tools of this system see in error texts (for example
// an offending port-list item or a bad --mem-limit value).
#pragma once

#include <string>
#include <string_view>

namespace ombrix::base {

// The text in double quotes with `"` and `\` backslashed, \a \b \f \n \r \t \v
// for those controls, \xHH for other ASCII controls and for each byte that is
// not part of valid UTF-8, \uHHHH / \UHHHHHHHH for non-printable code points
// (C1 controls, non-ASCII spaces, format characters, private use), and every
// other character as it is (so Chinese text stays readable).
std::string GoQuote(std::string_view s);

}  // namespace ombrix::base
