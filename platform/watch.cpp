// Debug watches: a registry of variables a debugging tool may display.
//
// The registry lives in standard containers under a mutex rather than in
// zv_malloc memory, so that failure injection aimed at the library's own
// allocations never makes a watch vanish silently.
#include <korvix/logger.h>
#include <korvix/zv_image.h>

#include <mutex>
#include <string>
#include <vector>

uint8_t zv_watch_debug = 0;

namespace {

struct watch_entry {
    void* address;
    int type;
    int size;
    int line;
    std::string file;
    std::string name;
};

struct watch_registry {
    std::mutex mutex;
    std::vector<watch_entry> entries;
};

// Never destroyed, so that watches unregistered during static destruction
// still find it.
watch_registry& registry() {
    static watch_registry* r = new watch_registry;
    return *r;
}

}  // namespace

// An address is watched at most once: registering it again replaces its entry.
int zv_watch_register(void* address, int type, int size, const void* reserved, int reserved2,
                      int reserved3, int line, const char* file, const char* name) {
    (void)reserved;
    (void)reserved2;
    (void)reserved3;
    bool type_ok = (type == ZV_WATCH_INT32 && size == 4) ||
                   (type == ZV_WATCH_IMAGE && size == static_cast<int>(sizeof(zv_image*)));
    if (!address || !type_ok) {
        LOGGER_ERROR("Invalid params");
        return -1;
    }
    watch_entry entry{address, type, size, line, file ? file : "", name ? name : ""};
    watch_registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    for (watch_entry& e : r.entries) {
        if (e.address == address) {
            e = std::move(entry);
            return 0;
        }
    }
    r.entries.push_back(std::move(entry));
    return 0;
}

void zv_watch_unregister(void* address) {
    if (!address) return;
    watch_registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    for (size_t i = 0; i < r.entries.size(); ++i) {
        if (r.entries[i].address == address) {
            r.entries.erase(r.entries.begin() + static_cast<std::ptrdiff_t>(i));
            return;
        }
    }
}

int zv_watch_list(void (*fn)(const zv_watch_info* info, void* user), void* user) {
    watch_registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    if (fn) {
        for (const watch_entry& e : r.entries) {
            zv_watch_info info{e.address, e.type, e.size, e.line, e.file.c_str(), e.name.c_str()};
            fn(&info, user);
        }
    }
    return static_cast<int>(r.entries.size());
}
