// Fuzz target: images from forms (raw BMP/PNG bytes, and the base64 image element of a form).
#include "platform/ig/ig.h"
#include "tests/fuzz/fuzz_support.h"
#include "ui/uifile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (igImage *img = igImage::CreateFromData(data, size, "bmp")) {
        img->GetPixel(img->GetWidth() - 1, img->GetHeight() - 1);
        delete img;
    }
    mxml_node_t *e = mxmlNewElement(MXML_NO_PARENT, "IMAGE");
    mxmlElementSetAttr(e, "type", "base64");
    mxmlElementSetAttr(e, "ext", "bmp");
    mxmlNewOpaque(e, Fuzz_text(data, size).c_str());
    delete Ui_loadImage(e);
    mxmlDelete(e);
    return 0;
}
