/*
 * Forwards to Turns, whose own header needs TurnGate complete first.
 */
#include "relay/turn_gate.h"

#include "relay/turns.h"

namespace halvora {

bool TurnGate::deciding() const { return turns_.deciding(); }

// Replaces any step already parked for this direction.
void TurnGate::park(std::function<void()> resume) { turns_.park(direction_, std::move(resume)); }

}  // namespace halvora
