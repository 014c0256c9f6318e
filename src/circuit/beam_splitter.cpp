/*
 * Builds the 2 x 2 unitaries of beam splitters in three conventions. The abstract base keeps five
 * parameters in index order theta, phi_tl, phi_bl, phi_tr, phi_br. Each convention supplies only
 * its core matrix from theta. unitary() then scales every core entry by the phases of its row's
 * output and its column's input. The accessors, describe() and unitary() all read that one
 * parameter vector by index, so they need all five parameters present.
 */
#include "circuit/beam_splitter.h"

#include <cmath>
#include <complex>
#include <sstream>

namespace Circuit {

namespace {

using Complex = std::complex<double>;

// e^{i a}, written as cos a + i sin a, so tests can rebuild an entry bit for bit from std::cos and
// std::sin.
Complex unitPhase(double a) { return Complex(std::cos(a), std::sin(a)); }

// c = cos(theta / 2) and s = sin(theta / 2), from the current value of theta.
struct HalfAngle {
    double c, s;
};

// Throws whatever theta() or value() throws, such as std::out_of_range with no parameters or
// std::runtime_error when theta is unset.
HalfAngle halfAngle(const ABeamSplitter& splitter) {
    const double half = splitter.theta()->value() * 0.5;
    return {std::cos(half), std::sin(half)};
}

// The comma initializer fills row by row, so a00 and a01 form the top row.
ComplexMatrix matrix2(Complex a00, Complex a01, Complex a10, Complex a11) {
    ComplexMatrix u(2, 2);
    u << a00, a01, a10, a11;
    return u;
}

}  // namespace

// Theta comes first and then four numeric zeros, so indices 1 to 4 match PhaseLocation. With zero
// phases, unitary() equals the core exactly.
ABeamSplitter::ABeamSplitter(double theta) : ACircuit(2) {
    addParameter(std::make_shared<Symb::Parameter>(theta));
    for (int i = 0; i < 4; ++i) addParameter(std::make_shared<Symb::Parameter>(0.0));
}

// The call order fixes the indices. addParameter drops an empty pointer, so later parameters move
// down an index and the vector can hold fewer than five.
ABeamSplitter::ABeamSplitter(std::shared_ptr<Symb::Parameter> theta,
                             std::shared_ptr<Symb::Parameter> phi_tl,
                             std::shared_ptr<Symb::Parameter> phi_bl,
                             std::shared_ptr<Symb::Parameter> phi_tr,
                             std::shared_ptr<Symb::Parameter> phi_br)
    : ACircuit(2) {
    addParameter(std::move(theta));
    addParameter(std::move(phi_tl));
    addParameter(std::move(phi_bl));
    addParameter(std::move(phi_tr));
    addParameter(std::move(phi_br));
}

// ACircuit's copy starts with no parameters and a fresh manager. Each parameter is rebuilt from
// its value, so setting the copy's variables leaves the source untouched.
ABeamSplitter::ABeamSplitter(const ABeamSplitter& other) : ACircuit(other) {
    // All copies are drawn before any is added, so anonymous names follow the index order.
    std::vector<std::shared_ptr<Symb::Parameter>> copies;
    copies.reserve(other.parameters().size());
    for (const auto& p : other.parameters()) copies.push_back(std::make_shared<Symb::Parameter>(*p));
    for (auto& p : copies) addParameter(std::move(p));
}

std::shared_ptr<Symb::Parameter> ABeamSplitter::theta() const { return parameters().at(0); }

std::shared_ptr<Symb::Parameter> ABeamSplitter::phi(PhaseLocation location) const {
    // The enum value is used as the index directly: TopLeft 1 through BottomRight 4.
    return parameters().at(static_cast<std::size_t>(location));
}

ComplexMatrix ABeamSplitter::unitary() const {
    const double tl = phi(TopLeft)->value();
    const double tr = phi(TopRight)->value();
    const double bl = phi(BottomLeft)->value();
    const double br = phi(BottomRight)->value();
    // Each entry's phase is the exponential of the summed angles, not a product of two
    // exponentials: one rounding fewer. The coefficient-wise product is taken in place, which
    // spares the matrix allocations of a separate phase matrix and product.
    ComplexMatrix u = getCoreUnitary();
    // Entry (r, c) takes row r's output phase plus column c's input phase. For example, tr = 1.9
    // and tl = 0.3 multiply u(0, 0) by e^{2.2 i}, matching diag(out) . C . diag(in).
    u(0, 0) *= unitPhase(tr + tl);
    u(0, 1) *= unitPhase(tr + bl);
    u(1, 0) *= unitPhase(br + tl);
    u(1, 1) *= unitPhase(br + bl);
    return u;
}

std::string ABeamSplitter::describe() const {
    std::ostringstream os;
    // The fresh ostringstream keeps the caller's stream settings, such as std::fixed, away from
    // the numbers.
    os << "BeamSplitter_" << conventionName() << '(' << *theta() << ',' << *phi(TopLeft) << ','
       << *phi(BottomLeft) << ',' << *phi(TopRight) << ',' << *phi(BottomRight) << ')';
    return os.str();
}

std::shared_ptr<ACircuit> BeamSplitter_Rx::clone() const {
    return std::make_shared<BeamSplitter_Rx>(*this);
}

void BeamSplitter_Rx::accept(ICircuitVisitor& visitor) const { visitor.process(*this); }

std::string BeamSplitter_Rx::conventionName() const { return "Rx"; }

ComplexMatrix BeamSplitter_Rx::getCoreUnitary() const {
    const auto [c, s] = halfAngle(*this);
    // At theta = pi, c = cos(pi / 2) is a tiny nonzero double, not exactly 0.
    return matrix2(Complex(c, 0.0), Complex(0.0, s), Complex(0.0, s), Complex(c, 0.0));
}

std::shared_ptr<ACircuit> BeamSplitter_Ry::clone() const {
    return std::make_shared<BeamSplitter_Ry>(*this);
}

void BeamSplitter_Ry::accept(ICircuitVisitor& visitor) const { visitor.process(*this); }

std::string BeamSplitter_Ry::conventionName() const { return "Ry"; }

ComplexMatrix BeamSplitter_Ry::getCoreUnitary() const {
    const auto [c, s] = halfAngle(*this);
    // At theta = pi / 2, c = s ≈ 0.7071 and the top-right entry is about -0.7071.
    return matrix2(Complex(c, 0.0), Complex(-s, 0.0), Complex(s, 0.0), Complex(c, 0.0));
}

std::shared_ptr<ACircuit> BeamSplitter_H::clone() const {
    return std::make_shared<BeamSplitter_H>(*this);
}

void BeamSplitter_H::accept(ICircuitVisitor& visitor) const { visitor.process(*this); }

std::string BeamSplitter_H::conventionName() const { return "H"; }

ComplexMatrix BeamSplitter_H::getCoreUnitary() const {
    const auto [c, s] = halfAngle(*this);
    // Unlike Rx and Ry, this core is diag(1, -1) at theta 0, not the identity.
    return matrix2(Complex(c, 0.0), Complex(s, 0.0), Complex(s, 0.0), Complex(-c, 0.0));
}

}  // namespace Circuit
