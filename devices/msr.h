// Magnetic-stripe reader.
#pragma once

#include <mxml.h>

// Opens the reader; the OS result (0 ok).
int Msr_open();
// 1 a card was read with all three tracks, -1 the read or a track failed, 0 nothing swiped or
// the reader is not open.
int Msr_poll();
// Moves the pending result element under node as its last child.
void Msr_attachResult(mxml_node_t *node);
// Closes the reader and deletes a pending result.
void Msr_close();
