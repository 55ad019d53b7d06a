// Stand-ins for functions of this folder whose component is not built yet. Whoever builds the
// real function removes its stand-in here.
#include "comms/bt.h"
#include "foundation/log.h"

// stand-in until Bluetooth is built: Bluetooth is not available on this terminal
int Conn_startBT_PAN(igUI *, ConnState *)
{
    Log_printf("Conn_startBT_PAN: fail BT module not open (not found) %d", -1004);
    return -1006;
}
// stand-in until Bluetooth is built: Bluetooth is not available on this terminal
int Conn_startBT_BrEdrMaster_COM(igUI *, ConnState *)
{
    Log_printf("Conn_startBT_BrEdrMaster_COM: fail BT module not open (not found) %d", -1004);
    return -1006;
}
// stand-in until Bluetooth is built
void Bt_closePan() {}
