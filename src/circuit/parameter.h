#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

namespace Symb {

/// Numbers anonymous parameters. Read and incremented in one atomic step (the value before the
/// increment names the parameter), so circuits may be copied on several threads at once; it wraps
/// to 0 after 4294967295.
inline std::atomic<std::uint32_t> anonymousCounter{0};

/// One number of a circuit component: either a value, or a symbol (named by its creator, or
/// anonymous with a generated name "__<n>") that becomes a free variable until it gets a value.
/// Always held through std::shared_ptr: components and variable managers share the same object.
/// Not synchronized.
class Parameter {
   public:
    /// Anonymous symbol without value.
    Parameter();
    /// Numeric parameter: the value, an empty name, not anonymous.
    explicit Parameter(double value);
    /// Symbol without value named `name`; an empty `name` gives an anonymous symbol.
    explicit Parameter(const std::string& name);
    /// Same value state and anonymous flag; an anonymous source gives a new generated name.
    Parameter(const Parameter& other);
    Parameter& operator=(const Parameter&) = delete;

    /// The value; throws std::runtime_error "Parameter has no value" when absent.
    double value() const;
    bool hasValue() const noexcept { return _value.has_value(); }
    /// Stores the value; once present it is never removed.
    void setValue(double value) noexcept { _value = value; }
    /// The name: empty for a numeric parameter.
    std::string name() const { return _name; }
    bool isAnonymous() const noexcept { return _anonymous; }

    /// The naming step of the constructors: a non-empty `name` is used as given, an empty one
    /// draws the next anonymous name.
    void initSymbol(const std::string& name);

   private:
    std::optional<double> _value;
    std::string _name;
    bool _anonymous = false;
};

/// Writes the value with the stream's own settings, else "\"name\"" for a named symbol, else
/// nothing (an anonymous symbol without value).
std::ostream& operator<<(std::ostream& os, const Parameter& p);

}  // namespace Symb
