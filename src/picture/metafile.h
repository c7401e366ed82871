// Metafile pictures (WMF and EMF). Playing them is not built yet, so loading
// one reports the file as not valid.
#pragma once

#include <vector>

#include "picture/graphic.h"

class TMetafile : public TGraphic {
    MINIARO_GRAPHIC_CLASS()
public:
    TMetafile() { transparent_ = true; }
    int Width() const override { return 0; }
    int Height() const override { return 0; }
    void SetWidth(int) override {}
    void SetHeight(int) override {}
    bool Empty() const override { return true; }
    void PaintInto(TCanvas&, const TRect&) override {}
    void LoadFromStream(TStream& stream) override;
    void SaveToStream(TStream&) override {}
};
