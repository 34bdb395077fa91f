// Debug watches: a registry of variables a debugging tool may display.
//
// Every subtractor registers its watches whether watching is on or not, so
// a process with many handles holds many watches: registering and
// unregistering cost the same however many there are. The registry is a
// hash table keyed by address (open addressing, linear probing), split into
// shards with a lock each, so that handles created on different threads
// rarely meet on a lock. File and display names are interned: each distinct
// text is copied once for the process's life, and a registration copies
// nothing but its record.
//
// The registry takes its memory from malloc rather than from zv_malloc, so
// that failure injection aimed at the library's own allocations never makes
// a watch vanish silently; when malloc itself fails, registering reports it
// and returns -1.
#include <korvix/logger.h>
#include <korvix/zv_image.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>

uint8_t zv_watch_debug = 0;

namespace {

struct watch_entry {
    void* address;  // NULL: a free slot
    int type;
    int size;
    int line;
    const char* file;  // interned
    const char* name;  // interned
    uint64_t order;    // of first registration: listings keep that order
};

// Every bit of the address reaches every bit of the hash (the finaliser of
// MurmurHash3): the top bits pick the shard, the low bits the slot.
uint64_t hash_address(const void* address) {
    uint64_t x = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(address));
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdull;
    x ^= x >> 33;
    x *= 0xc4ceb9fe1a85ec53ull;
    x ^= x >> 33;
    return x;
}

// One shard: a table whose capacity is a power of two, at most half full,
// so that a probe ends soon. Erasing shifts the entries after it back
// instead of leaving markers, so that a table through which handles come
// and go all day never fills with them.
struct watch_table {
    watch_entry* slots = nullptr;
    size_t capacity = 0;
    size_t live = 0;

    size_t home(const void* address) const { return hash_address(address) & (capacity - 1); }
    size_t next(size_t i) const { return (i + 1) & (capacity - 1); }

    watch_entry* find(const void* address) const {
        if (!capacity) return nullptr;
        for (size_t i = home(address); slots[i].address; i = next(i))
            if (slots[i].address == address) return &slots[i];
        return nullptr;
    }

    // Rebuilds with room for `wanted` live entries; false when out of memory.
    bool rebuild(size_t wanted) {
        size_t size = 16;
        while (size < 2 * wanted + 2) size *= 2;
        auto* fresh = static_cast<watch_entry*>(std::calloc(size, sizeof(watch_entry)));
        if (!fresh) return false;
        watch_entry* old = slots;
        const size_t old_capacity = capacity;
        slots = fresh;
        capacity = size;
        for (size_t i = 0; i < old_capacity; ++i) {
            if (!old[i].address) continue;
            size_t j = home(old[i].address);
            while (slots[j].address) j = next(j);
            slots[j] = old[i];
        }
        std::free(old);
        return true;
    }

    // Inserts an entry for an address not in the table.
    bool insert(const watch_entry& entry) {
        if (2 * (live + 1) > capacity && !rebuild(live + 1)) return false;
        size_t i = home(entry.address);
        while (slots[i].address) i = next(i);
        slots[i] = entry;
        ++live;
        return true;
    }

    void erase(watch_entry* e) {
        size_t hole = static_cast<size_t>(e - slots);
        // Entries after the hole whose home lies at or before it move into it.
        for (size_t j = next(hole); slots[j].address; j = next(j)) {
            const size_t k = home(slots[j].address);
            const bool stays = hole <= j ? (hole < k && k <= j) : (hole < k || k <= j);
            if (stays) continue;
            slots[hole] = slots[j];
            hole = j;
        }
        slots[hole].address = nullptr;
        --live;
        // A table emptied by deletions shrinks back.
        if (capacity > 64 && 8 * live < capacity) rebuild(live);
    }
};

constexpr size_t kShards = 64;

struct watch_shard {
    std::mutex mutex;
    watch_table table;
};

// The interned texts: a table of malloc'ed copies, never freed.
struct name_table {
    std::mutex mutex;
    char** slots = nullptr;
    size_t capacity = 0;
    size_t count = 0;
};

struct watch_registry {
    watch_shard shards[kShards];
    std::atomic<uint64_t> next_order{0};
    name_table names;
};

// Never destroyed, so that watches unregistered during static destruction
// still find it.
watch_registry& registry() {
    static watch_registry* r = new watch_registry;
    return *r;
}

watch_shard& shard_of(watch_registry& r, const void* address) {
    return r.shards[hash_address(address) >> 58];
}

uint64_t hash_text(const char* text) {
    uint64_t h = 14695981039346656037ull;  // FNV-1a
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p)
        h = (h ^ *p) * 1099511628211ull;
    return h;
}

// The registry's copy of `text`, or NULL when out of memory.
const char* intern_locked(name_table& t, const char* text) {
    const uint64_t h = hash_text(text);
    if (t.capacity) {
        for (size_t i = h & (t.capacity - 1); t.slots[i]; i = (i + 1) & (t.capacity - 1))
            if (std::strcmp(t.slots[i], text) == 0) return t.slots[i];
    }
    if (2 * (t.count + 1) > t.capacity) {
        const size_t size = t.capacity ? 2 * t.capacity : 64;
        auto* fresh = static_cast<char**>(std::calloc(size, sizeof(char*)));
        if (!fresh) return nullptr;
        for (size_t i = 0; i < t.capacity; ++i) {
            if (!t.slots[i]) continue;
            size_t j = hash_text(t.slots[i]) & (size - 1);
            while (fresh[j]) j = (j + 1) & (size - 1);
            fresh[j] = t.slots[i];
        }
        std::free(t.slots);
        t.slots = fresh;
        t.capacity = size;
    }
    const size_t length = std::strlen(text);
    char* copy = static_cast<char*>(std::malloc(length + 1));
    if (!copy) return nullptr;
    std::memcpy(copy, text, length + 1);
    size_t i = h & (t.capacity - 1);
    while (t.slots[i]) i = (i + 1) & (t.capacity - 1);
    t.slots[i] = copy;
    ++t.count;
    return copy;
}

// The texts are a program's few watch names and source files; a thread
// remembers the last ones it interned, so that most registrations take no
// lock here (the text is compared, not trusted by its address).
const char* intern(watch_registry& r, const char* text) {
    struct cached {
        const char* given;
        const char* kept;
    };
    thread_local cached recent[8] = {};
    cached& slot = recent[(reinterpret_cast<uintptr_t>(text) >> 3) % 8];
    if (slot.given == text && std::strcmp(slot.kept, text) == 0) return slot.kept;
    const char* kept;
    {
        std::lock_guard<std::mutex> lock(r.names.mutex);
        kept = intern_locked(r.names, text);
    }
    if (kept) slot = {text, kept};
    return kept;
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
    watch_registry& r = registry();
    const char* kept_file = intern(r, file ? file : "");
    const char* kept_name = intern(r, name ? name : "");
    bool stored = false;
    if (kept_file && kept_name) {
        watch_entry entry{address, type, size, line, kept_file, kept_name, 0};
        watch_shard& shard = shard_of(r, address);
        std::lock_guard<std::mutex> lock(shard.mutex);
        if (watch_entry* found = shard.table.find(address)) {
            entry.order = found->order;
            *found = entry;
            stored = true;
        } else {
            entry.order = r.next_order.fetch_add(1, std::memory_order_relaxed);
            stored = shard.table.insert(entry);
        }
    }
    if (!stored) {
        LOGGER_ERROR("Failed to allocate the watch.");
        return -1;
    }
    return 0;
}

void zv_watch_unregister(void* address) {
    if (!address) return;
    watch_shard& shard = shard_of(registry(), address);
    std::lock_guard<std::mutex> lock(shard.mutex);
    if (watch_entry* found = shard.table.find(address)) shard.table.erase(found);
}

int zv_watch_list(void (*fn)(const zv_watch_info* info, void* user), void* user) {
    watch_registry& r = registry();
    // Every shard at once, always in the same order: one consistent listing.
    for (watch_shard& shard : r.shards) shard.mutex.lock();
    size_t count = 0;
    for (const watch_shard& shard : r.shards) count += shard.table.live;
    if (fn && count) {
        auto show = [&](const watch_entry& e) {
            zv_watch_info info{e.address, e.type, e.size, e.line, e.file, e.name};
            fn(&info, user);
        };
        // In the order of registration; shard by shard should memory run out.
        auto* all = static_cast<const watch_entry**>(std::malloc(count * sizeof(watch_entry*)));
        size_t n = 0;
        for (const watch_shard& shard : r.shards)
            for (size_t i = 0; i < shard.table.capacity; ++i) {
                const watch_entry& e = shard.table.slots[i];
                if (!e.address) continue;
                if (all)
                    all[n++] = &e;
                else
                    show(e);
            }
        if (all) {
            std::qsort(all, n, sizeof *all, [](const void* a, const void* b) {
                const uint64_t x = (*static_cast<const watch_entry* const*>(a))->order;
                const uint64_t y = (*static_cast<const watch_entry* const*>(b))->order;
                return x < y ? -1 : x > y ? 1 : 0;
            });
            for (size_t i = 0; i < n; ++i) show(*all[i]);
            std::free(all);
        }
    }
    for (size_t i = kShards; i-- > 0;) r.shards[i].mutex.unlock();
    return static_cast<int>(count);
}
