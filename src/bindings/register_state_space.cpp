#include "bindings/register.h"

namespace Python {

void registerNpos(pybind11::module_&) {}

void registerStateSpace(pybind11::module_&) {}

}  // namespace Python
