// Bluetooth links of the connection layer: the network link (PAN) and the serial link (SPP
// master), through the run-time loaded Bluetooth library.
#pragma once

class igUI;
struct ConnState;

// 0 or a failure code; then IP on link 9.
int Conn_startBT_PAN(igUI *ui, ConnState *st);
// 0 or a failure code.
int Conn_startBT_BrEdrMaster_COM(igUI *ui, ConnState *st);
// Closes the PAN side: disconnects, stops DHCP on link 9, closes the adapter.
void Bt_closePan();
