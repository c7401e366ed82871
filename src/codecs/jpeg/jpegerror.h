// The program's glue to libjpeg: the error manager, the memory source and
// destination managers, and owners for the compression and decompression
// objects that destroy them on every path.
//
// How errors leave libjpeg. libjpeg reports a fatal error by calling the
// error manager's error_exit, which must not return. Throwing a C++
// exception through libjpeg's C frames is not something we rely on, so our
// error_exit longjmps back to a setjmp placed around each library call, and
// the C++ code then throws EJPEG "JPEG error #%d" with libjpeg's message code.
// Warnings (a premature end of data among them) are ignored.
//
// Use (decoding):
//
//     TJpegDecompressor d;                          // jpeg_CreateDecompress
//     d.SetSource(bytes, size);                     // our memory source
//     d.Call([&] { jpeg_read_header(d.Info(), TRUE); });
//     d.Call([&] { jpeg_start_decompress(d.Info()); });
//     ...
//
// Every libjpeg function that can fail goes through Call. The lambda given to
// Call must not own objects with destructors (it is left by longjmp when
// libjpeg fails): call libjpeg and store plain values, nothing else. Call
// returns the lambda's result. On failure the exception leaves Call, and
// the owner's destructor destroys the libjpeg object; as libjpeg allows, the
// object may instead be reused after jpeg_abort_decompress (or
// jpeg_abort_compress), itself called through Call.
//
// JPEG-compressed TIFF strips with a separate tables-only stream: call
// SetSource on the tables and `jpeg_read_header(info, FALSE)` (it returns
// JPEG_HEADER_TABLES_ONLY), then for each strip SetSource on the strip and
// read its header with TRUE; the tables stay loaded in the decompressor.
#pragma once

#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <type_traits>
#include <vector>

#include <jpeglib.h>

#include "base/exceptions.h"

namespace jpegglue {

// libjpeg's message code for an input that holds no byte at all.
inline constexpr int kInputEmptyCode = 42;

// The message text of every fatal libjpeg error.
inline constexpr const char* kJpegErrorMessage = "JPEG error #%d";

// Raises EJPEG "JPEG error #<code>".
[[noreturn]] void RaiseJpegError(int code);

// libjpeg's error manager plus the jump target of the libjpeg call running
// now. Installed by the owners below; a reader never needs it directly.
struct TJpegErrorManager {
    jpeg_error_mgr pub;  // first member: libjpeg sees a jpeg_error_mgr*
    std::jmp_buf jump;
    bool armed = false;  // a Call is running and jump is valid
    TJpegErrorManager();
};

// Runs fn(context) with the error manager's jump target set. Returns false
// (with err.pub.msg_code holding the code) when libjpeg raised a fatal error.
bool RunGuarded(TJpegErrorManager& err, void (*fn)(void*), void* context);

// Our memory source: reads from a byte range the caller keeps alive. When
// the range is empty at the very start libjpeg's input-empty error (42) is
// raised; when it runs out later the premature-end warning is issued (and
// ignored) and an end-of-image marker (0xFF 0xD9) is supplied instead.
//
// A user of the source may replace that end: with OnEndOfData set, running
// out of data (an empty range included) calls it instead of libjpeg's error
// or warning, and the end-of-image marker follows all the same.
struct TJpegMemorySource {
    jpeg_source_mgr pub;  // first member
    const uint8_t* data = nullptr;
    size_t size = 0;
    bool started = false;  // the first fill has happened
    void (*OnEndOfData)(void* context) = nullptr;
    void* Context = nullptr;
    TJpegMemorySource();
    void Attach(const uint8_t* bytes, size_t count);
};

// Our memory destination: appends to a std::vector through a 4096-byte
// buffer. Running out of memory becomes libjpeg's out-of-memory error.
struct TJpegMemoryDestination {
    jpeg_destination_mgr pub;  // first member
    std::vector<uint8_t>* out = nullptr;
    uint8_t buffer[4096];
    TJpegMemoryDestination();
};

// Base of the two owners: error manager and the guarded call.
class TJpegObject {
public:
    TJpegObject(const TJpegObject&) = delete;
    TJpegObject& operator=(const TJpegObject&) = delete;

    // Runs fn (a lambda calling libjpeg) and returns its result; raises
    // EJPEG "JPEG error #%d" when libjpeg fails inside it.
    template <class Fn> auto Call(Fn&& fn) -> std::invoke_result_t<Fn&>
    {
        using R = std::invoke_result_t<Fn&>;
        if constexpr (std::is_void_v<R>) {
            struct Ctx {
                Fn* f;
            } ctx {&fn};
            Guard(
                +[](void* c) { (*static_cast<Ctx*>(c)->f)(); }, &ctx);
        } else {
            struct Ctx {
                Fn* f;
                R r;
            } ctx {&fn, R {}};
            Guard(
                +[](void* c) {
                    auto* x = static_cast<Ctx*>(c);
                    x->r = (*x->f)();
                },
                &ctx);
            return ctx.r;
        }
    }

    // The libjpeg message code of the last fatal error (0 when none).
    int LastCode() const { return err_.pub.msg_code; }

protected:
    TJpegObject() = default;
    ~TJpegObject() = default;
    void Guard(void (*fn)(void*), void* context);
    TJpegErrorManager err_;
};

// Owns a jpeg_decompress_struct with our error manager (created in the
// constructor, which raises EJPEG if libjpeg refuses), destroyed by the
// destructor. The memory libjpeg may use is capped at 1 GiB and decoding
// more than kMaxScans scans is refused, so a hostile file cannot make it
// allocate without bound or run for hours.
class TJpegDecompressor : public TJpegObject {
public:
    static constexpr int kMaxScans = 1000;
    TJpegDecompressor();
    ~TJpegDecompressor();
    j_decompress_ptr Info() { return &info_; }
    j_decompress_ptr operator->() { return &info_; }
    // Points the memory source at [bytes, bytes + count); may be called again
    // for a further stream (abbreviated streams after a tables-only one).
    void SetSource(const uint8_t* bytes, size_t count);

private:
    jpeg_decompress_struct info_ {};
    TJpegMemorySource source_;
    jpeg_progress_mgr progress_ {};
    bool created_ = false;
};

// Owns a jpeg_compress_struct with our error manager, destroyed by the
// destructor.
class TJpegCompressor : public TJpegObject {
public:
    TJpegCompressor();
    ~TJpegCompressor();
    j_compress_ptr Info() { return &info_; }
    j_compress_ptr operator->() { return &info_; }
    // Directs the compressed bytes to the end of out (kept alive by the
    // caller until compression has finished).
    void SetDestination(std::vector<uint8_t>& out);

private:
    jpeg_compress_struct info_ {};
    TJpegMemoryDestination dest_;
    bool created_ = false;
};

}  // namespace jpegglue
