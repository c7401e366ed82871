#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Registers every picture class with the format registry, in start-up order.
void RegisterPictureFormats();
// Unregisters them in the reverse order (shutdown).
void UnregisterPictureFormats();

// The extension of the format whose signature the file's first bytes hold,
// or "" when they hold none this program reads. Only signatures that no
// other format starts with by chance count.
std::string ExtensionForContent(const uint8_t* head, size_t size);
