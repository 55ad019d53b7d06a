// Order files: the result of a receipt reaches the point-of-sale server through a file. When a
// receipt is closed, the order element of the request, with the "cheque" element the receipt
// operations built under it, is written as an XML document of its own ("cheque_log.xml" in the
// data folder, attribute "state" "paid" or "reversed"); a temporary copy ("cheque_log.tmp") is
// written just before the close command so that an interrupted close is still on disk. Also a
// small loader that reads a saved XML answer back into an element.
//
// Files are replaced whole and safely (temporary file, flush, rename), and checked by reading them
// back: a failed write leaves the earlier file as it was and reports -1.
//
// Main thread in practice; the order-file mutex serialises the writes.
#pragma once

#include <cstdint>
#include <mxml.h>

class igUI;

enum OrderSaveMode {
    ORDER_PAID = 0,      // the closed sale: "state" "paid"
    ORDER_RETURNED = 1,  // the closed return: "state" "reversed"
    ORDER_TEMP = 2,      // the sale just before its close: ".tmp" file, no "state"
};

// The order folder ("/data/app/VODUVIR/data/" once set; it ends in "/").
const char *Order_getReportDir();
void Order_setReportDir(const char *dir);

// Writes the order element (with all it holds) as a document of its own; for the final modes the
// temporary copy is removed afterwards. The element is back as the last child of its parent when
// this returns. With a UI a failure is shown ("ОШИБКА"). 0 written and checked, -1 not written.
int Order_saveState(igUI *ui, mxml_node_t *order, const char *name, int mode);

// Deletes the temporary copy of the order file `name`; no error is reported.
void Order_removeTemp(const char *name);

// The path of the order file `name` with the extension ("xml" or "tmp") into buf. 0, or -1 when it
// does not fit.
int Order_path(const char *name, const char *ext, char *buf, unsigned size);

// Loads the XML file (terminal path) into element without a type callback (element texts become
// white-space separated text nodes) and returns the element's first child; null for a null
// element, a file that cannot be opened or read, or nothing loaded.
mxml_node_t *Xml_loadFileInto(mxml_node_t *element, const char *path);

// ---- retries and interrupted closes ----
//
// A receipt request is known by its ID and a digest of its order element as it came. Both are
// kept on the order element ("request_id", "request_digest") and so in the order files, with the
// FN document number the receipt's close is to get ("next_fd", on the temporary copy). A request
// whose ID and order equal those of the receipt in the saved order file is a retry of it (the
// server lost the answer): it is answered from that file and not registered again.

// Sets "request_id" and "request_digest" on the order element, as it is now. -1 when the element
// is null or cannot be read, else 0.
int Order_stampRequest(mxml_node_t *order, uint32_t requestId);

// True when the saved order file `name` is a closed receipt ("state" "paid" or "reversed") of
// the request with this ID and this order element (compared as it is now, before stamping).
// The file's "cheque" element is then copied into `cheque` (attributes only) when given.
bool Order_isCompletedRetry(mxml_node_t *order, uint32_t requestId, const char *name, mxml_node_t *cheque);

// Finishes what an interruption left: a temporary copy of a sale whose close the FN holds (its
// last document is the one "next_fd" names) becomes the paid order file with the document's data;
// a temporary copy whose close never ran is removed; a saved order file whose fiscal sign was not
// read ("fd" without "fp") gets it from the FN. Commands without a UI; what cannot be read now is
// left for the next call. Main thread, the fiscal module in service.
void Order_recover(const char *name);
