// The mobile card module requests: answered at once after the request's form is shown.
#include "session/mobilecard.h"

#include "session/proto.h"
#include "session/reqcommon.h"
#include "session/shiftreq.h"

namespace {

const char *const TEXT_NOT_FOUND = "ПРИ СКАНИРОВАНИИ BLUETOOH УСТРОЙСТВ НЕ НАЙДЕНО";
const char *const TEXT_NOT_PAIRED = "СОПРЯЖЕНИЯ С МОБИЛЬНЫМ КАРТОЧНЫМ МОДУЛЕМ НЕ БЫЛО";

int answerNotFound(igUI *ui, mxml_node_t *kindElem, int *error)
{
    ReqForm form;
    if (form.show(ui, kindElem, false, error))
        Req_answerError(PROTO_ERR_NO_BT_DEVICE, TEXT_NOT_FOUND, error);
    return 0;
}

} // namespace

int Req_scanMobileCard(igUI *ui, mxml_node_t *, mxml_node_t *kindElem, int *error)
{
    return answerNotFound(ui, kindElem, error);
}

int Req_statusMobileCard(igUI *ui, mxml_node_t *, mxml_node_t *kindElem, int *error)
{
    return answerNotFound(ui, kindElem, error);
}

// With or without a "btpair" element no pairing takes place here. A request without one is
// answered the same way rather than not at all: a server waits for the answer of every request.
int Req_pairMobileCard(igUI *ui, mxml_node_t *, mxml_node_t *kindElem, int *error)
{
    ReqForm form;
    if (form.show(ui, kindElem, false, error))
        Req_answerError(PROTO_ERR_NOT_PAIRED, TEXT_NOT_PAIRED, error);
    return 0;
}

int Req_saveMobileCard(igUI *ui, mxml_node_t *, mxml_node_t *kindElem, int *error)
{
    ReqForm form;
    if (form.show(ui, kindElem, false, error))
        Req_sendFiscalResult(ui, nullptr, FISCAL_RESULT_BT_SAVE, error);
    return 0;
}
