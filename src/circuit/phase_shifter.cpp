/*
 * Implements the one-mode phase shifter. Each constructor leaves one parameter at index 0, which
 * phi() reads. unitary() turns its value a into the 1 x 1 matrix [cos a + i sin a]. The copy
 * constructor gives the copy parameter objects of its own.
 */
#include "circuit/phase_shifter.h"

#include <cmath>
#include <complex>
#include <sstream>

namespace Circuit {

PhaseShifter::PhaseShifter(double phi) : ACircuit(1) {
    addParameter(std::make_shared<Symb::Parameter>(phi));
}

PhaseShifter::PhaseShifter(std::shared_ptr<Symb::Parameter> phi) : ACircuit(1) {
    addParameter(std::move(phi));
}

PhaseShifter::PhaseShifter(const PhaseShifter& other) : ACircuit(other) {
    // Builds a new Parameter from each of other's, so values set later on the copy's objects are
    // not set on other's.
    for (const auto& p : other.parameters()) addParameter(std::make_shared<Symb::Parameter>(*p));
}

std::shared_ptr<ACircuit> PhaseShifter::clone() const {
    return std::make_shared<PhaseShifter>(*this);
}

std::shared_ptr<Symb::Parameter> PhaseShifter::phi() const { return parameters().at(0); }

ComplexMatrix PhaseShifter::unitary() const {
    const double a = phi()->value();
    ComplexMatrix u(1, 1);
    // For example, a = pi/2 gives (0, 1), that is i, and a = 0 gives 1.
    u(0, 0) = std::complex<double>(std::cos(a), std::sin(a));
    return u;
}

std::string PhaseShifter::describe() const {
    std::ostringstream os;
    os << "PhaseShifter(" << *phi() << ')';
    return os.str();
}

void PhaseShifter::accept(ICircuitVisitor& visitor) const { visitor.process(*this); }

}  // namespace Circuit
