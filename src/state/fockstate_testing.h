#pragma once

// Helpers shared by the Fock-state unit tests.

#include <gtest/gtest.h>

#include <exception>
#include <string>

#include "state/fockstate.h"

namespace fockstate_testing {

/// Calls f and checks that it throws E with exactly `message`.
template <typename E, typename F>
void expect_throw_message(F&& f, const std::string& message) {
    try {
        f();
        ADD_FAILURE() << "no exception, expected: " << message;
    } catch (const E& e) {
        EXPECT_EQ(std::string(e.what()), message);
    } catch (const std::exception& e) {
        ADD_FAILURE() << "wrong exception type: " << e.what();
    }
}

/// The photon bytes of a state; empty for an ndef-state.
inline std::string bytes_of(const fockstate& fs) {
    return fs.photons == nullptr ? std::string() : std::string(fs.photons, fs.photons + fs.n);
}

}  // namespace fockstate_testing
