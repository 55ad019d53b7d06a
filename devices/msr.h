// Magnetic-stripe reader: wraps the terminal-OS reader for the card-swipe form and builds the
// answer's "MSR" element:
//   <MSR err="N"/>                         the read as a whole failed with N
//   <MSR><TRACK1 err="S">text</TRACK1>...  tracks 1-3 with their statuses; the text (UTF-8)
//                                          only for a track with data
// The element is pending (at most one, owned here) until Msr_attachResult hands it over.
// Main thread only.
#pragma once

#include <mxml.h>

// Forgets a pending element and opens (and resets) the reader; the OS result (0 ok).
int Msr_open();
// When a card was swiped: reads the tracks, builds the pending element (replacing an older one)
// and beeps (tone 4 on success, 1 otherwise). 1 a card was read with all three tracks, -1 the
// read or a track failed, 0 nothing swiped or the reader is not open.
int Msr_poll();
// Moves the pending result element under node as its last child (the tree then owns it);
// nothing when either is missing.
void Msr_attachResult(mxml_node_t *node);
// Closes the reader and deletes a pending result.
void Msr_close();
