// The add-on catalogue that both programs present, in presentation order.
#pragma once

#include <array>
#include <string_view>

namespace vorl {

// Immutable for the life of the process; position 0 is the first row and the
// first element of the served JSON array.
extern const std::array<std::string_view, 30> AddonIndex;

}  // namespace vorl
