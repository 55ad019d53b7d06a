// The XML loader fed from a descriptor, with and without a parent, in one encoding.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <sys/mman.h>
#include <unistd.h>

#include "foundation/xml.h"

inline void Fuzz_xmlLoad(const uint8_t *data, size_t size, int encoding)
{
    int fd = memfd_create("fuzz", 0);
    if (fd < 0 || write(fd, data, size) != (ssize_t)size)
        abort();
    for (int withParent = 0; withParent < 2; withParent++) {
        lseek(fd, 0, SEEK_SET);
        mxml_node_t *parent = withParent ? mxmlNewElement(MXML_NO_PARENT, "p") : nullptr;
        mxml_node_t *top = Xml_saxLoadFdEncoded(parent, fd, MXML_OPAQUE_CALLBACK, nullptr, nullptr, encoding);
        if (top)
            Xml_findPath(top, "a/b");
        mxmlDelete(parent ? parent : top);
    }
    close(fd);
}
