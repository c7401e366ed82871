#include "codecs/png/pngicon.h"

#include "base/streams.h"
#include "codecs/png/pngimage.h"

namespace {

class TIconPNGImage : public TIconPNG {
public:
    int Width() const override { return png_.Width(); }
    int Height() const override { return png_.Height(); }
    // The PNG painter blends images with alpha over the canvas, leaves the
    // pixels of a transparent colour alone and copies the others.
    void Draw(TCanvas& canvas, int x, int y) override
    {
        png_.PaintInto(canvas, TRect {x, y, x + png_.Width(), y + png_.Height()});
    }
    TPNGObject png_;
};

}  // namespace

std::unique_ptr<TIconPNG> DecodeIconPNG(const uint8_t* data, size_t size)
{
    auto image = std::make_unique<TIconPNGImage>();
    TMemoryStream stream(data, size);
    image->png_.LoadFromStream(stream);
    return image;
}
