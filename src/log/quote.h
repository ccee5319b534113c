// Text forms used in log lines and status messages.
#pragma once

#include <string>
#include <string_view>

namespace dorn::log {

// The %q form: the text in double quotes, with backslash escapes for quotes,
// backslashes and characters that cannot be shown (\a \b \f \n \r \t \v,
// \xHH for other control bytes and bytes that are not valid UTF-8,
// \uHHHH / \UHHHHHHHH for unprintable code points).
std::string quote(std::string_view text);

}  // namespace dorn::log
