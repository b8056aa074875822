// libplist, loaded the first time a build manifest is read (see base/OnDemand.hpp).
#include <plist/plist.h>

#include "base/OnDemand.hpp"

namespace {

constexpr const char* kPlist = "libplist-2.0.so.3";

}  // namespace

TARNWICK_ON_DEMAND(kPlist, void, plist_from_memory, (const char* data, uint32_t length, plist_t* out),
                   (data, length, out), (void)(*out = nullptr))
TARNWICK_ON_DEMAND(kPlist, void, plist_free, (plist_t node), (node), )
TARNWICK_ON_DEMAND(kPlist, plist_type, plist_get_node_type, (plist_t node), (node), PLIST_NONE)
TARNWICK_ON_DEMAND(kPlist, plist_t, plist_dict_get_item, (plist_t node, const char* key), (node, key), nullptr)
TARNWICK_ON_DEMAND(kPlist, uint32_t, plist_array_get_size, (plist_t node), (node), 0)
TARNWICK_ON_DEMAND(kPlist, plist_t, plist_array_get_item, (plist_t node, uint32_t n), (node, n), nullptr)
TARNWICK_ON_DEMAND(kPlist, void, plist_get_string_val, (plist_t node, char** out), (node, out), (void)(*out = nullptr))
