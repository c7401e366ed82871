// TJPEGImage: the JPEG picture. It keeps a file's encoded bytes as they are
// and decodes them through libjpeg only when pixels are needed; given a
// bitmap, it encodes it only when it is saved.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "base/hugebuffer.h"
#include "picture/bitmap.h"
#include "picture/graphic.h"

// The encoded bytes, shared between JPEG pictures after CopyPicture.
struct TJPEGData {
    bool HasBytes = false;  // a (possibly empty) stream of encoded bytes exists
    THugeBytes Bytes;  // the encoded bytes
    int Width = 0, Height = 0;  // from the file header (or the encoded bitmap)
    bool Grayscale = false;  // the file's colour space is grayscale
    bool Cmyk = false;  // four components: CMYK or YCCK
};

// Process-wide defaults read by every new TJPEGImage.
struct TJPEGDefaults {
    uint8_t Quality = 90;
    bool GrayOutput = false;
    bool FastMode = false;
    int OutputDepth = 24;  // the display has 24 bits per pixel
    bool StepwiseDisplay = false;
    bool ProgressiveOutput = false;
    int ScaleShift = 0;
    bool BlockSmoothing = true;
};
extern TJPEGDefaults JPEGDefaults;

class TJPEGImage : public TGraphic {
    MINIARO_GRAPHIC_CLASS()
public:
    TJPEGImage();
    ~TJPEGImage() override;

    int Width() const override;
    int Height() const override;
    // "Cannot change the size of a JPEG image"
    void SetWidth(int value) override;
    void SetHeight(int value) override;
    bool Empty() const override;

    void CopyPicture(const TGraphic* source) override;
    bool CopyTo(TGraphic& dest) const override;
    void PaintInto(TCanvas& canvas, const TRect& rect) override;
    void LoadFromStream(TStream& stream) override;
    void SaveToStream(TStream& stream) override;

    // libjpeg quality, kept as a byte (300 is stored as 44); libjpeg limits
    // it to 1..100 when encoding.
    int Quality() const { return quality_; }
    void SetQuality(int value) { quality_ = uint8_t(value); }
    bool GrayOutput() const { return grayOutput_; }
    void SetGrayOutput(bool value) { grayOutput_ = value; }
    bool FastMode() const { return fastMode_; }
    void SetFastMode(bool value) { fastMode_ = value; }
    // 24 or 8 bits per pixel of the decoded bitmap.
    int OutputDepth() const { return outputDepth_; }
    void SetOutputDepth(int value) { outputDepth_ = value == 8 ? 8 : 24; }
    bool StepwiseDisplay() const { return stepwiseDisplay_; }
    void SetStepwiseDisplay(bool value) { stepwiseDisplay_ = value; }
    bool ProgressiveOutput() const { return progressiveOutput_; }
    void SetProgressiveOutput(bool value) { progressiveOutput_ = value; }
    // Decoding at 1 / 2^ScaleShift (0 to 3).
    int ScaleShift() const { return scaleShift_; }
    void SetScaleShift(int value);
    bool BlockSmoothing() const { return blockSmoothing_; }
    void SetBlockSmoothing(bool value) { blockSmoothing_ = value; }
    bool Grayscale() const { return data_->Grayscale; }
    bool Cmyk() const { return data_->Cmyk; }

    // Converts the rows of a four-component file to B,G,R when set (a colour
    // profile's conversion), in place of CmykToBgrRow; same arguments.
    std::function<void(const uint8_t* cmyk, uint8_t* bgr, int count, bool inverted)> CmykConverter;

    // The decoded bitmap (decoding first when needed); nullptr when there is
    // nothing to decode.
    TBitmap* Bitmap();
    // The encoded bytes (encoding first when needed).
    const THugeBytes& EncodedBytes();
    const TJPEGData& Data() const { return *data_; }

private:
    void Decode();
    void Encode();
    // Decodes the encoded bytes straight into dest's rows: into a new image of
    // dest when allocate is set, else into dest's existing 24-bit rows (whose
    // size must equal the output size).
    void DecodeInto(TBitmap& dest, bool allocate);
    bool ScaledSize(int& width, int& height) const;

    std::shared_ptr<TJPEGData> data_;
    std::unique_ptr<TBitmap> bitmap_;
    uint8_t quality_;
    bool grayOutput_;
    bool fastMode_;
    int outputDepth_;
    bool stepwiseDisplay_;
    bool progressiveOutput_;
    int scaleShift_;
    bool blockSmoothing_;
};

// The largest ScaleShift (0 to 3) at which libjpeg's reduced output of a
// sourceWidth x sourceHeight file stays at least twice targetWidth x
// targetHeight in both directions: draft decoding for a thumbnail of that
// size. 0 when the target has no size or the file is too small to reduce.
int DraftScaleShift(int sourceWidth, int sourceHeight, int targetWidth, int targetHeight);

// Converts count CMYK pixels (4 bytes each, 0 = no ink) to B,G,R bytes:
// each of C, M, Y with black K gives 255 - (X + K - X * K / 255).
void CmykToBgrRow(const uint8_t* cmyk, uint8_t* bgr, int count, bool inverted);

struct TFormatDescriptor;
// The JPEG format (picture/format.h).
extern const TFormatDescriptor kJPEGFormat;
