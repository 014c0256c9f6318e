#pragma once

// Helpers for the tests of the circuit model and of the areas built on it (serialization,
// optimizer) only: parameters and beam splitters made in one call, and the check of an
// exception's type and text together.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <typeinfo>
#include <utility>

#include "circuit/beam_splitter.h"
#include "circuit/parameter.h"

namespace Circuit::Testing {

/// A numeric parameter.
inline std::shared_ptr<Symb::Parameter> number(double value) {
    return std::make_shared<Symb::Parameter>(value);
}

/// A symbol without value, named `name` (anonymous when `name` is empty).
inline std::shared_ptr<Symb::Parameter> symbol(const std::string& name) {
    return std::make_shared<Symb::Parameter>(name);
}

/// A beam splitter of one convention with the given theta and numeric phases.
template <typename Splitter>
std::shared_ptr<Splitter> splitter(std::shared_ptr<Symb::Parameter> theta, double tl = 0.0,
                                   double bl = 0.0, double tr = 0.0, double br = 0.0) {
    return std::make_shared<Splitter>(std::move(theta), number(tl), number(bl), number(tr),
                                      number(br));
}

/// Expects `call` to throw exactly an `Exception` (not a subclass: the Python module maps, for
/// example, std::range_error and std::runtime_error to different exceptions) whose text is
/// `message`.
template <typename Exception, typename Call>
void expectThrowWithMessage(Call&& call, const std::string& message) {
    try {
        call();
        ADD_FAILURE() << "no exception, expected: " << message;
    } catch (const Exception& e) {
        EXPECT_EQ(typeid(e), typeid(Exception)) << typeid(e).name();
        EXPECT_EQ(std::string(e.what()), message);
    }
}

}  // namespace Circuit::Testing
