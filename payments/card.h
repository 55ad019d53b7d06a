// Card module interface and front end.
#pragma once

class igUI;

// Finds the card program and creates the card module object.
int Card_init(igUI *ui);
