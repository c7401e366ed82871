// TPicture: holds one picture and loads files by their extension.
#pragma once

#include <memory>
#include <string>

#include "picture/graphic.h"

class TBitmap;

class TPicture {
public:
    TPicture();
    ~TPicture();

    // Loads by extension through the format registry; a failed load keeps the
    // picture held before. "Unknown picture file extension (.%s)".
    void LoadFile(const std::string& path);
    // Loads with the given class, whatever the extension says.
    void LoadFile(const std::string& path, const TGraphicClass& cls);
    TGraphic* Graphic() const { return graphic_.get(); }
    // Holds a copy of value (none frees the held picture).
    void SetGraphic(const TGraphic* value);
    // The held bitmap; any other picture is replaced by an empty bitmap.
    TBitmap& Bitmap();
    void CopyPicture(const TPicture* source);
    void CopyPicture(const TGraphic* source) { SetGraphic(source); }
    int Width() const;
    int Height() const;

    std::function<void()> OnChange;
    TProgressEvent OnProgress;

private:
    void Changed();
    std::unique_ptr<TGraphic> graphic_;
};

// The extension of a path as typed: the part after the last "." of the file
// name (after the last "/"); empty when there is none.
std::string FileExtension(const std::string& path);
