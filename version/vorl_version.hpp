// The build's version text, in the form tag-count-gHASH of the checkout it was
// built from.
#pragma once

#include <string_view>

namespace vorl {

extern const std::string_view vorl_version;

}  // namespace vorl
