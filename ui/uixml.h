// Small readers of the XML elements that describe forms, menus and the UI file, shared by the
// UI builder, the controls and the UI file loader. Element names compare without regard to case.
#pragma once

#include <mxml.h>
#include <strings.h>

inline bool UiXml_nameIs(mxml_node_t *node, const char *name)
{
    const char *n = mxmlGetElement(node);
    return n && strcasecmp(n, name) == 0;
}

inline const char *UiXml_attr(mxml_node_t *element, const char *name)
{
    return mxmlElementGetAttr(element, name);
}

// The element's text: its first text (opaque) child, or null.
inline const char *UiXml_text(mxml_node_t *element)
{
    for (mxml_node_t *c = mxmlGetFirstChild(element); c; c = mxmlGetNextSibling(c))
        if (mxmlGetType(c) == MXML_OPAQUE)
            return mxmlGetOpaque(c);
    return nullptr;
}
