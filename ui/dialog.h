// Dialog loader, QR dialog and the screen helpers that go with them.
#pragma once

// Sets the screen backlight from the OS property "persist.sys.lcd.brightness" (level 8 when it
// is unset). Main thread.
void Ui_applyBrightness();
