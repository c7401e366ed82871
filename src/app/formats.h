#pragma once

// Registers every picture class with the format registry, in start-up order.
void RegisterPictureFormats();
// Unregisters them in the reverse order (shutdown).
void UnregisterPictureFormats();
