// Stand-ins for functions of this folder whose component is not built yet. Whoever builds the
// real function removes its stand-in here.
#include "payments/card.h"

#include "payments/onlinepay.h"
// stand-ins until these QR payment providers are built: never registered
OnlinePay *OnlinePay_newSendyQR(igUI *) { return nullptr; }
