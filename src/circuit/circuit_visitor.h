#pragma once

namespace Circuit {

class BeamSplitter_Rx;
class BeamSplitter_Ry;
class BeamSplitter_H;
class PhaseShifter;
class CompositeCircuit;

/// Tells component kinds apart without casts: each component's accept() calls the one overload
/// of its own class. Implemented by the serializer and by the optimizer's problem set-up.
class ICircuitVisitor {
   public:
    virtual ~ICircuitVisitor() = default;
    virtual void process(const BeamSplitter_Rx& component) = 0;
    virtual void process(const BeamSplitter_Ry& component) = 0;
    virtual void process(const BeamSplitter_H& component) = 0;
    virtual void process(const PhaseShifter& component) = 0;
    virtual void process(const CompositeCircuit& component) = 0;
};

}  // namespace Circuit
