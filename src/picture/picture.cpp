/*
 * TPicture owns at most one graphic, made from a graphic class: the one the format registry finds
 * for a file's extension, or the class of a graphic being copied. Each graphic it takes gets an
 * OnChange that runs Changed, which passes the change on to the picture's own OnChange.
 */
#include "picture/picture.h"

#include "base/exceptions.h"
#include "picture/bitmap.h"
#include "picture/registry.h"

std::string FileExtension(const std::string& path)
{
    // A dot before the file name's start sits in a folder name, so "dir.v2/file" gives "" while
    // "a/b.tar.gz" gives "gz".
    size_t slash = path.rfind('/');
    size_t start = slash == std::string::npos ? 0 : slash + 1;
    size_t dot = path.rfind('.');
    if (dot == std::string::npos || dot < start) return std::string();
    return path.substr(dot + 1);
}

TPicture::TPicture()
{
    // Makes sure the registry list exists; its first Instance call builds it and fills the initial
    // records.
    TFileFormatsList::Instance();
}
TPicture::~TPicture() = default;

void TPicture::LoadFile(const std::string& path)
{
    std::string ext = FileExtension(path);
    const TGraphicClass* cls = TFileFormatsList::Instance().FindClassByExtension(ext);
    if (!cls) throw EInvalidGraphic(Format(msg::UnknownExtension, ext.c_str()));
    LoadFile(path, *cls);
}

void TPicture::LoadFile(const std::string& path, const TGraphicClass& cls)
{
    std::unique_ptr<TGraphic> g = cls.Create();
    g->OnProgress = OnProgress;
    // graphic_ is replaced only after this returns; a throwing load leaves the old graphic in
    // place.
    g->LoadFile(path);  // on failure the held picture stays
    graphic_ = std::move(g);
    // The handler is set after loading, so the load's own changes raise nothing, and Changed below
    // reports once.
    graphic_->OnChange = [this] { Changed(); };
    Changed();
}

void TPicture::SetGraphic(const TGraphic* value)
{
    if (!value) {
        graphic_.reset();
        Changed();
        return;
    }
    // The copy is a fresh graphic of value's own class.
    std::unique_ptr<TGraphic> g = value->ClassType().Create();
    g->CopyPicture(value);
    g->OnChange = [this] { Changed(); };
    g->OnProgress = OnProgress;
    graphic_ = std::move(g);
    Changed();
}

TBitmap& TPicture::Bitmap()
{
    // Any held non-bitmap graphic, or none, is dropped for an empty bitmap.
    if (!graphic_ || !graphic_->InheritsFrom(TBitmap::StaticClass())) {
        graphic_ = std::make_unique<TBitmap>();
        graphic_->OnChange = [this] { Changed(); };
        Changed();
    }
    return static_cast<TBitmap&>(*graphic_);
}

void TPicture::CopyPicture(const TPicture* source)
{
    SetGraphic(source ? source->Graphic() : nullptr);
}

int TPicture::Width() const
{
    return graphic_ ? graphic_->Width() : 0;
}
int TPicture::Height() const
{
    return graphic_ ? graphic_->Height() : 0;
}

void TPicture::Changed()
{
    if (OnChange) OnChange();
}
