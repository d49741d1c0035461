// The cache: the interface and its Redis implementation. Importing the
// package loads the Redis client library.
#include "toolkit/toolkit.h"

using namespace vorn;

VORN_PACKAGE(vorn_core_helpers_cache, "vorn_core.helpers.cache", "Caching Service Modules.") {
    import_into(m, "vorn_core.helpers.cache.interface", {"CacheService"});
    import_into(m, "vorn_core.helpers.cache.redis", {"RedisCacheService"});
    set_all(m, {"CacheService", "RedisCacheService"});
}
