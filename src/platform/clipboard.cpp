#include "platform/clipboard.h"

#include "platform/system.h"

namespace {

// Exported by libminiaro_qt.so: returns 1 once a holder process owns the
// clipboard with the data, 0 otherwise.
using TClipboardSet = int (*)(const uint8_t* png, size_t pngLen, const uint8_t* bmp, size_t bmpLen);

}  // namespace

void SetClipboardImage(const std::vector<uint8_t>& png, const std::vector<uint8_t>& bmp)
{
    if ((png.empty() && bmp.empty()) || !DisplayAvailable())
        throw EClipboardException(msg::CannotOpenClipboard);
    auto set = reinterpret_cast<TClipboardSet>(LoadModuleSymbol("miniaro_qt", "miniaro_clipboard_set"));
    if (set == nullptr || set(png.data(), png.size(), bmp.data(), bmp.size()) != 1)
        throw EClipboardException(msg::CannotOpenClipboard);
}
