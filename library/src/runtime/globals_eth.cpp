// Dropping a board's stale connections.
#include "TCPIP_Port.h"
#include "globals.h"

bool globals::flush_local_eth_conn(const std::string& address) {
    // Without the registry's lock: the connects take up to 40 ms, during
    // which chains are looked up and data delivered as usual.
    TCPIP_Port::flush_stale_connections(address);
    return true;
}
