// Reason phrases and status-line texts of HTTP answers.
#pragma once

#include <string>
#include <string_view>

namespace dorn::http {

// The standard reason phrase of code (RFC 7231 and the other registered
// codes), or "" when the code has none.
std::string_view status_text(int code);

// The code and its phrase as the status line carries them: "404 Not Found",
// or "599 status code 599" for a code without a standard phrase.
std::string status_line_text(int code);

// False for the codes whose answers never carry a body (1xx, 204, 304).
bool body_allowed_for_status(int code);

}  // namespace dorn::http
