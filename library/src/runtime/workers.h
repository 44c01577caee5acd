// The registry's two worker threads, made and found by their type. They use
// the registry, which keeps them only as registry_worker (globals.h): making
// them here, above it, keeps the registry free of their units.
#pragma once

#include <memory>

#include "DataDispatcherThr.h"
#include "dpp_lan_resolver.h"

namespace vxn::workers {

// Each makes a new thread object (not started) and hands it to the registry
// in place of the previous one, which must be stopped.
std::shared_ptr<DataDispatcherThr> make_dispatcher();
std::shared_ptr<dpp_lan_resolver> make_lan_resolver();

// The registry's current thread objects; null before the first make.
std::shared_ptr<DataDispatcherThr> dispatcher();
std::shared_ptr<dpp_lan_resolver> lan_resolver();

}  // namespace vxn::workers
