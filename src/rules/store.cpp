#include "rules/rules.hpp"

namespace tavro::rules {

void EnsureInitialized() {}

}  // namespace tavro::rules
