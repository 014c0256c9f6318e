#include "bindings/register.h"

namespace Python {

void registerAnnotation(pybind11::module_&) {}

}  // namespace Python
