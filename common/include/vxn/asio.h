// Asio, configured once for every unit of the library, the simulator, the
// tools and the tests: each includes this header, never <asio.hpp> itself.
//
// Asio settles part of its configuration from what the headers included
// before it have defined. Whether std::aligned_alloc exists is one such
// choice: a unit that included <asio.hpp> before any standard header took
// its handler memory from operator new, the others from aligned_alloc, and
// the inline allocation functions then differed between units (an ODR
// break). Once the optimiser inlines them, memory allocated by one unit's
// version is freed by another's, which AddressSanitizer reports as an
// allocation mismatch. So the configuration is not left to detection: the
// CMake target vxn_asio fixes it (common/CMakeLists.txt) for every unit that
// uses Asio, and a unit built without that target stops here.
#pragma once

#if !defined(VXN_ASIO_CONFIGURED) || !defined(ASIO_STANDALONE) || \
    !defined(ASIO_HAS_STD_ALIGNED_ALLOC)
#error "Asio is used without its configuration: link the target vxn_asio"
#endif

#include <asio.hpp>
