#include "bindings/register.h"

namespace Python {

void registerFockState(pybind11::module_&) {}

}  // namespace Python
