// The set of references the differential check runs.
#include <memory>
#include <string>
#include <vector>

#include "fuzz/framing/references/reference.hpp"

namespace vorl::framing {

// Builds the four views in a fixed order and hands their ownership to the caller; the h11 one
// starts its worker process here and throws if that fails.
std::vector<std::unique_ptr<Reference>> makeReferences(const std::string& h11Worker) {
  std::vector<std::unique_ptr<Reference>> references;
  references.push_back(makeLlhttpReference(false));
  references.push_back(makeLlhttpReference(true));
  references.push_back(makeHttpParserReference());
  references.push_back(makeH11Reference(h11Worker));
  return references;
}

}  // namespace vorl::framing
