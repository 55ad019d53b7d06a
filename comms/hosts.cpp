// Name resolution: the hosts table of settings section "hosts", the 16-slot cache of the system
// resolver's answers and the system resolver itself, combined by Hosts_resolve in the order the
// settings choose. Also installs Hosts_resolve as the HTTP layer's resolver.
//
// Entries handed to callers never change under them: table entries are built once and kept for
// the process; cache hits and resolver answers are copied into a block of the calling thread's
// own, replaced by that thread's next call. The system resolver is asked with gethostbyname_r, so
// concurrent callers never share its answer.
#include "comms/hosts.h"

#include "comms/ne_ext.h"
#include "foundation/datetime.h"
#include "foundation/settings.h"
#include "foundation/str.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <mxml.h>
#include <netdb.h>
#include <sys/socket.h>

namespace {

// One entry of the hosts table: the entry itself, followed by the link to the next one.
struct HostItem {
    struct hostent entry;
    HostItem *next;
    char *aliases[1];
    char *addrList[2];
    unsigned char addr[4];
};

HostItem *g_table = nullptr;     // document order; built once, never freed by the program
HostItem **g_tableTail = &g_table;
bool g_itemsMet = false;          // a Hosts_load has met at least one "item"
bool g_hostsFirst = false;

struct CacheSlot {
    int32_t stamp;                // calendar seconds of the fill; 0 = empty
    struct hostent *entry;        // the cache's own copy (one block), or null
};

std::mutex g_cacheMutex;
CacheSlot g_cache[DNS_CACHE_SLOTS] = {};

// The calling thread's copy of the entry it was last handed, freed at the next call or when the
// thread ends.
struct ThreadEntry {
    struct hostent *entry = nullptr;
    ~ThreadEntry() { free(entry); }
};
thread_local ThreadEntry t_entry;

size_t listCount(char **list)
{
    size_t n = 0;
    if (list)
        while (list[n])
            n++;
    return n;
}

// Deep copy of src (name, aliases, type, length, addresses) in one malloc block, freed with free().
// Null when src is null or memory runs out.
struct hostent *copyEntry(const struct hostent *src)
{
    if (!src)
        return nullptr;
    size_t aliases = listCount(src->h_aliases);
    size_t addrs = listCount(src->h_addr_list);
    size_t addrLen = src->h_length > 0 ? (size_t)src->h_length : 0;
    size_t size = sizeof(struct hostent) + (aliases + 1 + addrs + 1) * sizeof(char *) + addrs * addrLen;
    if (src->h_name)
        size += strlen(src->h_name) + 1;
    for (size_t i = 0; i < aliases; i++)
        size += strlen(src->h_aliases[i]) + 1;

    char *block = (char *)malloc(size);
    if (!block)
        return nullptr;
    struct hostent *dst = (struct hostent *)block;
    char **aliasList = (char **)(block + sizeof(struct hostent));
    char **addrList = aliasList + aliases + 1;
    char *bytes = (char *)(addrList + addrs + 1);

    dst->h_addrtype = src->h_addrtype;
    dst->h_length = src->h_length;
    dst->h_aliases = aliasList;
    dst->h_addr_list = addrList;
    for (size_t i = 0; i < addrs; i++) {
        memcpy(bytes, src->h_addr_list[i], addrLen);
        addrList[i] = bytes;
        bytes += addrLen;
    }
    addrList[addrs] = nullptr;
    dst->h_name = nullptr;
    if (src->h_name) {
        size_t n = strlen(src->h_name) + 1;
        memcpy(bytes, src->h_name, n);
        dst->h_name = bytes;
        bytes += n;
    }
    for (size_t i = 0; i < aliases; i++) {
        size_t n = strlen(src->h_aliases[i]) + 1;
        memcpy(bytes, src->h_aliases[i], n);
        aliasList[i] = bytes;
        bytes += n;
    }
    aliasList[aliases] = nullptr;
    return dst;
}

// Hands copy to the calling thread in place of its previous entry.
struct hostent *keepForThread(struct hostent *copy)
{
    free(t_entry.entry);
    t_entry.entry = copy;
    return copy;
}

// The system resolver's answer for name, as a copy of the caller's own (null when it has none).
struct hostent *askSystem(const char *name)
{
    size_t size = 1024;
    for (;;) {
        char *buf = (char *)malloc(size);
        if (!buf)
            return nullptr;
        struct hostent answer, *result = nullptr;
        int herr = 0;
        int rc = gethostbyname_r(name, &answer, buf, size, &result, &herr);
        if (rc == ERANGE && size < 65536) {
            free(buf);
            size *= 2;
            continue;
        }
        struct hostent *copy = rc == 0 && result ? copyEntry(result) : nullptr;
        free(buf);
        return copy;
    }
}

// The cache's copy for name (first slot in slot order), copied again for the caller; null on a
// miss.
struct hostent *cacheFind(const char *name)
{
    std::lock_guard<std::mutex> lock(g_cacheMutex);
    for (const CacheSlot &slot : g_cache)
        if (slot.entry && Str_cmp(slot.entry->h_name, name) == 0)
            return copyEntry(slot.entry);
    return nullptr;
}

// Cache first, then the system resolver (its answer stored); the thread's copy or null.
struct hostent *cacheOrSystem(const char *name)
{
    struct hostent *found = cacheFind(name);
    if (!found) {
        found = askSystem(name);
        if (found)
            DnsCache_store(name, found);
    }
    return found ? keepForThread(found) : nullptr;
}

struct hostent *tableFind(const char *name)
{
    for (HostItem *item = g_table; item; item = item->next)
        if (strcmp(item->entry.h_name, name) == 0)
            return &item->entry;
    return nullptr;
}

// The leading decimal value of text (0 when it has no digits), as the "priority" switch reads it.
long decimalValue(const char *text)
{
    return strtol(text, nullptr, 10);
}

// Four decimal numbers separated by dots, the first into addr[0]; a missing number counts as 0,
// each is stored as one byte.
void parseDotted(const char *text, unsigned char addr[4])
{
    const char *p = text;
    for (int i = 0; i < 4; i++) {
        unsigned value = 0;
        if (p) {
            while (*p >= '0' && *p <= '9')
                value = value * 10u + (unsigned)(*p++ - '0');
            p = strchr(p, '.');
            if (p)
                p++;
        }
        addr[i] = (unsigned char)value;
    }
}

// A table entry for name and ip, or null when memory runs out.
HostItem *newItem(const char *name, const char *ip)
{
    HostItem *item = (HostItem *)calloc(1, sizeof(HostItem));
    if (!item)
        return nullptr;
    item->entry.h_name = strdup(name);
    if (!item->entry.h_name) {
        free(item);
        return nullptr;
    }
    parseDotted(ip, item->addr);
    item->aliases[0] = nullptr;
    item->addrList[0] = (char *)item->addr;
    item->addrList[1] = nullptr;
    item->entry.h_aliases = item->aliases;
    item->entry.h_addrtype = AF_INET;
    item->entry.h_length = 4;
    item->entry.h_addr_list = item->addrList;
    return item;
}

} // namespace

void Hosts_load()
{
    DnsCache_clear();
    if (g_itemsMet)
        return;
    mxml_node_t *hosts = Settings_findNode("hosts");
    if (!hosts)
        return;
    const char *priority = mxmlElementGetAttr(hosts, "priority");
    if (Str_notEmpty(priority) && decimalValue(priority) == 1)
        g_hostsFirst = true;

    for (mxml_node_t *node = mxmlGetFirstChild(hosts); node; node = mxmlGetNextSibling(node)) {
        if (mxmlGetType(node) != MXML_ELEMENT || strcmp(mxmlGetElement(node), "item") != 0)
            continue;
        g_itemsMet = true;
        const char *name = mxmlElementGetAttr(node, "name");
        const char *ip = mxmlElementGetAttr(node, "ip");
        if (!Str_notEmpty(name) || !Str_notEmpty(ip))
            continue;
        HostItem *item = newItem(name, ip);
        if (!item)
            return; // out of memory: the entries so far stay, no hook
        *g_tableTail = item;
        g_tableTail = &item->next;
    }
    ne_set_localgethostbyname(Hosts_resolve);
}

struct hostent *Hosts_resolve(const char *name)
{
    if (!Str_notEmpty(name))
        return nullptr;
    struct hostent *found = nullptr;
    if (!g_hostsFirst)
        found = cacheOrSystem(name);
    if (!found)
        found = tableFind(name);
    if (found || !g_hostsFirst)
        return found;
    return cacheOrSystem(name);
}

struct hostent *DnsCache_lookup(const char *name)
{
    struct hostent *found = cacheFind(name);
    return found ? keepForThread(found) : nullptr;
}

void DnsCache_store(const char *name, const struct hostent *entry)
{
    if (!name || !entry)
        return;
    std::lock_guard<std::mutex> lock(g_cacheMutex);
    int64_t now = (int64_t)Time_now();
    int chosen = -1;
    for (int i = 0; i < DNS_CACHE_SLOTS; i++) {
        if ((int64_t)g_cache[i].stamp >= now + 1000)
            continue;
        if (chosen < 0 || g_cache[i].stamp < g_cache[chosen].stamp)
            chosen = i;
    }
    if (chosen < 0)
        return;
    struct hostent *copy = copyEntry(entry);
    if (!copy)
        return;
    free(g_cache[chosen].entry);
    g_cache[chosen].entry = copy;
    g_cache[chosen].stamp = (int32_t)now;
}

void DnsCache_clear()
{
    std::lock_guard<std::mutex> lock(g_cacheMutex);
    for (CacheSlot &slot : g_cache) {
        free(slot.entry);
        slot.entry = nullptr;
        slot.stamp = 0;
    }
}

void Hosts_reset()
{
    while (g_table) {
        HostItem *next = g_table->next;
        free(g_table->entry.h_name);
        free(g_table);
        g_table = next;
    }
    g_tableTail = &g_table;
    g_itemsMet = false;
    g_hostsFirst = false;
    DnsCache_clear();
}
