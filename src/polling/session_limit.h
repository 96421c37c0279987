#pragma once
// Each session holds one socket or the serial port; the broker link, the log and the stores need
// some descriptors of their own. Bounds the sessions by what the process may open.

// Descriptors kept for everything that is not a session.
constexpr int kReservedDescriptors = 64;

// The sessions that fit under the descriptor limit, raising the soft limit up to the hard one
// where that is needed and allowed; logs a warning when `wanted` has to be lowered.
int sessions_within_descriptor_limit(int wanted);
