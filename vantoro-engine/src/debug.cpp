// The engine's debug lines are written through the wire protocol's debug switch.
