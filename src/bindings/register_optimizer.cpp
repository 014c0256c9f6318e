#include "bindings/register.h"

namespace Python {

void registerOptimizer(pybind11::module_&) {}

}  // namespace Python
