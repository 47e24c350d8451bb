// Operating-system errors as the whole program shows them:
// "{system description} (os error {number})", for example
// "Connection refused (os error 111)".
#pragma once

#include <string>

namespace ostrel {

std::string os_error_text(int error_number);

// os_error_text(errno), read at the moment of the call.
std::string last_os_error_text();

}  // namespace ostrel
