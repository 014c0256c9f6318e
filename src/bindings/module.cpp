/*
 * Builds the lumicorde extension: it sets the docstring, lets each area add its names in a fixed
 * order, then sets __version__.
 */
#include <pybind11/pybind11.h>

#include "bindings/register.h"

PYBIND11_MODULE(lumicorde, m) {
    m.attr("__doc__") = "Optimized c-functions";
    Python::registerPermanent(m);
    Python::registerNpos(m);
    Python::registerAnnotation(m);
    Python::registerFockState(m);
    Python::registerStateSpace(m);
    Python::registerOptimizer(m);
    // From pyproject.toml, through CMake.
    m.attr("__version__") = LUMICORDE_VERSION;
}
