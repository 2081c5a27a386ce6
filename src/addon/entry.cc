// The binary's one Node-API entry point. It serves two native entries from
// the same file: the module (its 45 exports) and the scanner. Node.js calls
// the entry point once for every load of the file, each time with a fresh
// exports object; lib/entry.js loads the file a second time with an exports
// object that carries an own property "velmorEntry" naming the entry it
// wants. That property is removed before anything is attached, so each
// entry's object holds exactly its own functions.
#include <node_api.h>

#include <cstring>

#include "../runtime/exports.h"
#include "../scan/scan_entry.h"

namespace {

// The value of exports.velmorEntry (deleted once read) into `name`, or an
// empty string when there is none.
void takeEntryName(napi_env env, napi_value exports, char* name, size_t size) {
    name[0] = '\0';
    napi_value key = nullptr;
    bool has = false;
    if (napi_create_string_utf8(env, "velmorEntry", NAPI_AUTO_LENGTH, &key) != napi_ok) return;
    if (napi_has_own_property(env, exports, key, &has) != napi_ok || !has) return;
    napi_value value = nullptr;
    size_t length = 0;
    if (napi_get_property(env, exports, key, &value) == napi_ok)
        napi_get_value_string_utf8(env, value, name, size, &length);
    bool deleted = false;
    napi_delete_property(env, exports, key, &deleted);
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) int32_t node_api_module_get_api_version_v1() { return NAPI_VERSION; }

__attribute__((visibility("default"))) napi_value napi_register_module_v1(napi_env env, napi_value exports) {
    char name[16];
    takeEntryName(env, exports, name, sizeof(name));
    if (std::strcmp(name, "scan") == 0) return velmor::scan::initScanEntry(env, exports);
    return velmor::initModule(env, exports);
}
}
