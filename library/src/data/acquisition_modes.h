// The acquisition modes as the boards number them (MODE_CONFIG bits 0-2).
//
// The data part needs them to tell which acquisition a payload and a read
// belong to; they live here, below the chain, so that it does not have to
// look up to the chain interface for them. boards:: names them too, for the
// layers above.
#pragma once

namespace acquisition_mode {
constexpr unsigned short NORMAL_MODE = 0;       // a single spectrum
constexpr unsigned short MAP_NORMAL_MODE = 1;   // a map of timed points
constexpr unsigned short MAP_TRIGGER_MODE = 2;  // a map of points without a time of their own
constexpr unsigned short ANALOG_MODE = 3;       // the waveform
constexpr unsigned short LIST_MODE = 4;
constexpr unsigned short DIGITAL_MODE = 5;
constexpr unsigned short LIST_WAVE_MODE = 6;
}  // namespace acquisition_mode
