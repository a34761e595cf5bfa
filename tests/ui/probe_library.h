// libvz_ui_probe.so: a test-only library with its own copy of vz_ui, as
// libPellix.so and the other deliverables have, exporting two calls that
// open windows. It proves that the operator drives windows of other
// libraries and that a host without a Qt application object is served.
#pragma once

#include <cstddef>

#define VZ_PROBE_EXPORT extern "C" __attribute__((visibility("default")))

// A warning box with OK and Cancel: 1 for OK, 0 for Cancel, -1 when no window
// can be shown (the reason, zero-terminated, in error).
VZ_PROBE_EXPORT int vz_probe_ask(const char* caption, const char* text, char* error, std::size_t errorCapacity);

// The example window with count lines: the line double-clicked before OK, -1
// for none or a cancel, -2 when no window can be shown; the typed text goes
// to typed (zero-terminated).
VZ_PROBE_EXPORT int vz_probe_choose(const char* const* lines, int count, char* typed, std::size_t typedCapacity);
