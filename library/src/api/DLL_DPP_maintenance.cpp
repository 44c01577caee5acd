// The maintenance functions: firmware programming, the older firmware loading
// that TCP/IP chains refuse, its progress, and a master's network settings.
#include <sstream>
#include <string>
#include <vector>

#include "AsyncTask.h"
#include "Boost_Log.h"
#include "DLL_DPP.h"
#include "api_frame.h"
#include "boards.h"
#include "globals.h"
#include "ip_configuration.h"
#include "utilities.h"

namespace {

// Keeps the LAN resolver's cycles out for its scope (a firmware operation
// runs as a whole between two cycles).
class SCOPED_CAPABILITY hold_off_discovery {
  public:
    explicit hold_off_discovery(const char* operation) ACQUIRE(globals::lan_resolver_mutex) {
        VXN_LOG("Functions", TRC) << "Functions. " << operation << ". Getting lan resolver mutex.";
        globals::lan_resolver_mutex.lock();
        VXN_LOG("Functions", TRC) << "Functions. " << operation
                                  << ". Lan resolver mutex retrieved.";
    }
    ~hold_off_discovery() RELEASE() { globals::lan_resolver_mutex.unlock(); }
    hold_off_discovery(const hold_off_discovery&) = delete;
    hold_off_discovery& operator=(const hold_off_discovery&) = delete;
};

// Launches the task `operation(chain)` on the chain of `identifier` under the
// next call id and writes the firmware result record.
template <class Operation>
unsigned int launch_firmware_task(const std::string& identifier, Operation operation) {
    const std::shared_ptr<boards> chain = globals::get()->getByID(identifier);
    const unsigned int id = globals::call_id;
    launch_task([chain, operation] { return operation(*chain); }, id);
    VXN_LOG("Functions", DBG) << "Functions. "
                              << "Firmware loading issued for " << identifier
                              << ", call_id: " << id;
    ++globals::call_id;
    return id;
}

// A firmware command's own failures: those of the lookup and the launch, and
// std::runtime_error counted as a communication failure.
const vxn::frame_options firmware_failures = vxn::listing(vxn::caught::firmware, EC_COMMUNICATION);

// The frame of both firmware loads: the request record, the path checked
// first, then `launch(file)` for the result.
template <class Launch>
unsigned int firmware_command(const char* identifiers, const char* path, Launch launch) {
    VXN_LOG("Functions", DBG) << "Functions. Load firmware function. Identifier: "
                              << vxn::show_text(identifiers) << ".";
    return vxn::api_call(
        0u, [&] { return launch(vxn::require_text(path, "path")); }, firmware_failures);
}

}  // namespace

// ============================================================================
// Exported shells
// ============================================================================

unsigned int load_firmware(const char* id, bool flag, const char* path, unsigned short board) {
    return int_load_firmware(id, flag, path, board);
}
unsigned int load_new_firmware(const char* ids, const char* path, unsigned short board) {
    return int_load_new_firmware(ids, path, board);
}
unsigned int write_IP_configuration(const char* id, const char* ip, const char* mask,
                                    const char* gateway) {
    return int_write_IP_configuration(id, ip, mask, gateway);
}
bool get_load_fw_progress(double* progress) {
    return int_get_load_fw_progress(progress);
}

// ============================================================================
// Bodies
// ============================================================================

unsigned int int_load_firmware(const char* identifier, bool flag, const char* path,
                               unsigned short board) {
    return firmware_command(identifier, path, [&](const std::string& file) {
        return launch_firmware_task(vxn::require_text(identifier, "identifier"),
                                    [flag, file, board](boards& chain) {
                                        globals::get()->UpdateProgProgress(0.01);
                                        const hold_off_discovery held("Load firmware");
                                        return chain.load_firmware(flag, file, board);
                                    });
    });
}

unsigned int int_load_new_firmware(const char* identifiers, const char* path,
                                   unsigned short board) {
    return firmware_command(identifiers, path, [&](const std::string& file) {
        // Every piece names a chain, an empty one too: a list with a
        // mistake in it is refused where the mistake is.
        unsigned int id = 0;
        for (const std::string& identifier :
             cutStrings(vxn::require_text(identifiers, "identifiers"), '|'))
            id = launch_firmware_task(identifier, [file, board](boards& chain) {
                globals::get()->UpdateProgProgress(0);
                // The resolver must not rescan, drop or reconnect the
                // chain while its flash is half written.
                const hold_off_discovery held("Flash firmware");
                return chain.flash_firmware(file, board);
            });
        return id;
    });
}

unsigned int int_write_IP_configuration(const char* identifier, const char* ip, const char* mask,
                                        const char* gateway) {
    VXN_LOG("Functions", DBG) << "Functions. "
                              << "Write IP function " << vxn::show_text(identifier) << ".";
    return vxn::api_call(
        0u,
        [&] {
            const std::string id = vxn::require_text(identifier, "identifier");
            const std::shared_ptr<boards> chain = globals::get()->getByID(id);
            // Every text is parsed before anything is sent.
            namespace ipc = vxn::ip_configuration;
            const std::vector<unsigned char> ip_bytes = ipc::parse(vxn::require_text(ip, "ip"));
            const std::vector<unsigned char> mask_bytes =
                ipc::parse(vxn::require_text(mask, "mask"));
            const std::vector<unsigned char> gateway_bytes =
                ipc::parse(vxn::require_text(gateway, "gateway"));
            const std::vector<unsigned char> mac = ipc::mac_for(ip_bytes);
            const unsigned int call = globals::call_id;
            launch_task(
                [chain, ip_bytes, mask_bytes, gateway_bytes, mac] {
                    return chain->write_IP_configuration(ip_bytes, mask_bytes, gateway_bytes, mac);
                },
                call);
            VXN_LOG("Functions", DBG) << "Functions. "
                                      << "Requested configure " << id << ", call_id: " << call;
            ++globals::call_id;
            return call;
        },
        vxn::listing(vxn::caught::lock | vxn::caught::unknown_id | vxn::caught::out_of_range |
                     vxn::caught::unsupported));
}

bool int_get_load_fw_progress(double* progress) {
    VXN_LOG("Functions", DBG) << "Functions. Get load FW progress.";
    return vxn::api_call(false, [&] {
        double& out = vxn::require(progress, "progress");
        out = globals::get()->GetProgrammingProgress();
        VXN_LOG("Functions", DBG) << "Functions. Programming progress: " << out;
        return true;
    });
}
