// The content type the HTTP layer gives a body whose handler named none.
#pragma once

#include <string_view>

namespace vorl::http {

// "application/octet-stream" when the first 512 bytes hold a byte that never
// occurs in text (a control character other than tab, line feed, form feed,
// carriage return and escape), otherwise "text/plain; charset=utf-8".
std::string_view detectContentType(std::string_view body);

}  // namespace vorl::http
