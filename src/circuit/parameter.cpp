#include "circuit/parameter.h"

#include <stdexcept>

namespace Symb {

Parameter::Parameter() { initSymbol(std::string()); }

Parameter::Parameter(double value) : _value(value) {}

Parameter::Parameter(const std::string& name) { initSymbol(name); }

Parameter::Parameter(const Parameter& other) : _value(other._value) {
    if (other._anonymous) {
        initSymbol(std::string());
    } else {
        // A numeric parameter keeps its empty name without becoming anonymous.
        _name = other._name;
    }
}

void Parameter::initSymbol(const std::string& name) {
    if (name.empty()) {
        // Relaxed suffices: only uniqueness of the drawn number matters, nothing is published
        // through the counter.
        _name = "__" + std::to_string(anonymousCounter.fetch_add(1, std::memory_order_relaxed));
        _anonymous = true;
    } else {
        _name = name;
        _anonymous = false;
    }
}

double Parameter::value() const {
    if (!_value) throw std::runtime_error("Parameter has no value");
    return *_value;
}

std::ostream& operator<<(std::ostream& os, const Parameter& p) {
    if (p.hasValue()) {
        os << p.value();
    } else if (!p.isAnonymous()) {
        os << '"' << p.name() << '"';
    }
    return os;
}

}  // namespace Symb
