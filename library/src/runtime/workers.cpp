/*
 * Creates the dispatcher and LAN resolver thread objects and stores each in the globals registry;
 * the lookups cast the registry's stored pointer back to its concrete type with
 * static_pointer_cast, which does no runtime check.
 */
#include "workers.h"

#include "Boost_Log.h"

namespace vxn::workers {

std::shared_ptr<DataDispatcherThr> make_dispatcher() {
    auto made = std::make_shared<DataDispatcherThr>();
    // The registry is given the same object that is returned, so the caller and the registry share
    // it.
    globals::get()->set_dispatcher_thr(made);
    VXN_LOG("Global", DBG) << "Set dispatcher thread: " << made.get();
    return made;
}

std::shared_ptr<dpp_lan_resolver> make_lan_resolver() {
    auto made = std::make_shared<dpp_lan_resolver>();
    globals::get()->set_lan_resolver_thr(made);
    VXN_LOG("Global", DBG) << "Set lan resolver thread: " << made.get();
    return made;
}

// The registry holds only what was made above: the casts cannot go wrong.
std::shared_ptr<DataDispatcherThr> dispatcher() {
    return std::static_pointer_cast<DataDispatcherThr>(globals::get()->get_dispatcher_thr());
}

std::shared_ptr<dpp_lan_resolver> lan_resolver() {
    return std::static_pointer_cast<dpp_lan_resolver>(globals::get()->get_lan_resolver_thr());
}

}  // namespace vxn::workers
