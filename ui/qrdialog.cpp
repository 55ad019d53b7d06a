// The QR-code dialog of the QR payment providers: a dialog file with a control "qr" that shows
// the order's code (libqrencode, error-correction level H) while the provider's poll callback
// asks the payment service whether it was paid.
#include <cstdlib>
#include <cstring>
#include <qrencode.h>
#include <string>

#include "platform/ig/ig.h"
#include "ui/dialog.h"
#include "ui/msgbox.h"

namespace {

const char *const TEXT_QR_FAILED = "НЕ УДАЛОСЬ ПОСТРОИТЬ QR-КОД";

// The part of text that is encoded: after "<QR>" and before "</QR>" when the text holds "<QR>".
std::string qrPayload(const char *text)
{
    std::string s = text ? text : "";
    size_t open = s.find("<QR>");
    if (open != std::string::npos) {
        s.erase(0, open + 4);
        size_t close = s.find("</QR>");
        if (close != std::string::npos)
            s.erase(close);
    }
    return s;
}

// A 1-bit image of the code for a square of box pixels: each module k x k pixels with
// k = (box - 10) / modules; rows of whole bytes, most significant bit first, 1 = dark. Null when
// the code cannot be made or does not fit. *side gets the image's side in pixels.
unsigned char *renderQr(const std::string &payload, int box, int *side)
{
    QRcode *code = QRcode_encodeString(payload.c_str(), 0, QR_ECLEVEL_H, QR_MODE_8, 1);
    if (!code)
        return nullptr;
    const int n = code->width;
    const int k = n > 0 && box > 10 ? (box - 10) / n : 0;
    unsigned char *bits = nullptr;
    if (k > 0) {
        *side = n * k;
        const int stride = (*side + 7) / 8;
        bits = (unsigned char *)calloc((size_t)stride * (size_t)*side, 1);
        for (int my = 0; bits && my < n; my++)
            for (int mx = 0; mx < n; mx++) {
                if (!(code->data[my * n + mx] & 1))
                    continue;
                for (int py = my * k; py < (my + 1) * k; py++)
                    for (int px = mx * k; px < (mx + 1) * k; px++)
                        bits[py * stride + px / 8] |= (unsigned char)(0x80 >> (px % 8));
            }
    }
    QRcode_free(code);
    return bits;
}

} // namespace

int Dlg_showQr(igUI *ui, const char *file, igCallback poll, const char *text)
{
    igForm *form = ui ? Dlg_load(ui, file) : nullptr;
    if (!form)
        return 0;
    ui->Add(form);
    int result = QR_DIALOG_CANCELLED;
    igObject *qr = form->FindObject("qr");
    unsigned char *bits = nullptr;
    int side = 0;
    if (qr) {
        const int box = qr->GetWidth() < qr->GetHeight() ? qr->GetWidth() : qr->GetHeight();
        bits = renderQr(qrPayload(text), box, &side);
    }
    igImage *image = bits ? igImage::CreateMemDirect(bits, side, side) : nullptr;
    if (image) {
        qr->SetImage(image);
        form->Prepare();
        ui->Show(form, poll);
        ui->WaitEndModal(form);
        result = form->GetResult();
    }
    ui->Del(form);
    free(bits);
    if (!image)
        MsgBox_show(ui, "ОШИБКА", TEXT_QR_FAILED, 9);
    return result;
}
