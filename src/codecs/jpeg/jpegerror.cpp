/*
 * Connects libjpeg to the program through three sets of callbacks: fatal errors longjmp back to
 * RunGuarded, decompression reads from a byte range the caller owns, and compression collects its
 * output into a std::vector through a fixed buffer. The owner constructors wire these into the
 * libjpeg structs in a set order: the error manager first, then creation inside Call, then the
 * memory cap and, for decoding, the progress hook and source. Guard turns a failed guarded call
 * into EJPEG carrying msg_code. created_ tells each destructor whether there is a struct to
 * destroy.
 */
#include "codecs/jpeg/jpegerror.h"

#include <cstring>
#include <cstdlib>
#include <new>
#include <stdexcept>

#include <jerror.h>

namespace jpegglue {

namespace {

constexpr size_t kMemoryLimit = size_t(1) << 30;  // 1 GiB, as for pixel stores

TJpegErrorManager* ManagerOf(j_common_ptr cinfo)
{
    // The cast holds because pub is the first member of TJpegErrorManager, so cinfo->err points at
    // the whole manager.
    return reinterpret_cast<TJpegErrorManager*>(cinfo->err);
}

// Fatal error: jump back to the guarded call. libjpeg's message code stays
// in msg_code for the C++ side.
void ErrorExit(j_common_ptr cinfo)
{
    TJpegErrorManager* err = ManagerOf(cinfo);
    // armed is cleared before the jump. A fatal error reported after the guarded call has returned
    // then reaches abort instead of jumping to a stale jmp_buf.
    if (err->armed) {
        err->armed = false;
        std::longjmp(err->jump, 1);
    }
    // Unreachable in practice: every call that can fail is guarded. Never
    // return into libjpeg after a fatal error.
    std::abort();
}

// Warnings and trace messages are ignored; nothing is ever printed.
void EmitMessage(j_common_ptr, int) { }
void OutputMessage(j_common_ptr) { }
void FormatMessage(j_common_ptr, char* buffer)
{
    // libjpeg expects a string here, so an empty one is written.
    if (buffer) buffer[0] = '\0';
}
void ResetErrorManager(j_common_ptr cinfo)
{
    // libjpeg calls this when a new image starts. Clearing msg_code makes LastCode report 0 again
    // after the object is reused.
    cinfo->err->num_warnings = 0;
    cinfo->err->msg_code = 0;
}

// --- memory source ---------------------------------------------------------

const JOCTET kEndOfImage[2] = {0xFF, 0xD9};

// Nothing to set up: the whole range is handed over at the first fill.
void InitSource(j_decompress_ptr) { }

boolean FillInputBuffer(j_decompress_ptr cinfo)
{
    auto* src = reinterpret_cast<TJpegMemorySource*>(cinfo->src);
    // The first fill exposes the whole range at once. Every later fill therefore means the data is
    // used up.
    if (!src->started) {
        src->started = true;
        if (src->size > 0) {
            src->pub.next_input_byte = src->data;
            src->pub.bytes_in_buffer = src->size;
            return TRUE;
        }
        // ERREXIT longjmps, so an empty range with no hook never gets past here. With a hook,
        // control falls through to the hook and the end marker.
        if (!src->OnEndOfData) ERREXIT(cinfo, JERR_INPUT_EMPTY);
    }
    // The data is exhausted: warn (ignored) and end the image here.
    if (src->OnEndOfData)
        src->OnEndOfData(src->Context);
    else
        WARNMS(cinfo, JWRN_JPEG_EOF);
    // The two marker bytes let libjpeg finish the image with what it has. Repeated fills keep
    // supplying the same two bytes.
    src->pub.next_input_byte = kEndOfImage;
    src->pub.bytes_in_buffer = 2;
    return TRUE;
}

void SkipInputData(j_decompress_ptr cinfo, long count)
{
    auto* src = reinterpret_cast<TJpegMemorySource*>(cinfo->src);
    // libjpeg may ask to skip zero or a negative count; both do nothing.
    if (count <= 0) return;
    size_t n = size_t(count);
    // Example: 10 bytes left and count 25. n becomes 15, the buffer is emptied, and the refill can
    // only yield the end marker, so the function returns there.
    while (n > src->pub.bytes_in_buffer) {
        n -= src->pub.bytes_in_buffer;
        src->pub.bytes_in_buffer = 0;
        FillInputBuffer(cinfo);
        // After the end the supplied marker is all there is: stop skipping
        // so that libjpeg sees it.
        if (src->pub.next_input_byte == kEndOfImage) return;
    }
    src->pub.next_input_byte += n;
    src->pub.bytes_in_buffer -= n;
}

void TermSource(j_decompress_ptr) { }

// --- memory destination -----------------------------------------------------

bool Append(TJpegMemoryDestination* dest, size_t count)
{
    try {
        // Allocation failures are caught and reported as false, so no C++ exception crosses
        // libjpeg's C frames.
        dest->out->insert(dest->out->end(), dest->buffer, dest->buffer + count);
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    } catch (const std::length_error&) {
        return false;
    }
}

void InitDestination(j_compress_ptr cinfo)
{
    auto* dest = reinterpret_cast<TJpegMemoryDestination*>(cinfo->dest);
    dest->pub.next_output_byte = dest->buffer;
    dest->pub.free_in_buffer = sizeof(dest->buffer);
}

boolean EmptyOutputBuffer(j_compress_ptr cinfo)
{
    auto* dest = reinterpret_cast<TJpegMemoryDestination*>(cinfo->dest);
    // libjpeg calls this only when the whole buffer is full, hence sizeof. On failure, ERREXIT1
    // longjmps out.
    if (!Append(dest, sizeof(dest->buffer))) ERREXIT1(cinfo, JERR_OUT_OF_MEMORY, 0);
    dest->pub.next_output_byte = dest->buffer;
    dest->pub.free_in_buffer = sizeof(dest->buffer);
    return TRUE;
}

void TermDestination(j_compress_ptr cinfo)
{
    auto* dest = reinterpret_cast<TJpegMemoryDestination*>(cinfo->dest);
    // Only the bytes written since the last flush are appended. Example: 96 bytes still free gives
    // 4000 bytes.
    size_t used = sizeof(dest->buffer) - dest->pub.free_in_buffer;
    if (used > 0 && !Append(dest, used)) ERREXIT1(cinfo, JERR_OUT_OF_MEMORY, 0);
    dest->pub.next_output_byte = dest->buffer;
    dest->pub.free_in_buffer = sizeof(dest->buffer);
}

// --- scan limit --------------------------------------------------------------

void ProgressMonitor(j_common_ptr cinfo)
{
    // The same hook type serves compressors, which have no scan count to check.
    if (!cinfo->is_decompressor) return;
    auto* d = reinterpret_cast<j_decompress_ptr>(cinfo);
    // With kMaxScans at 1000, starting scan 1001 raises the fatal error.
    if (d->input_scan_number > TJpegDecompressor::kMaxScans)
        ERREXIT(cinfo, JERR_NOT_COMPILED);  // refuse absurd scan counts
}

void LimitMemory(j_common_ptr cinfo)
{
    // Applied after creation, because creation sets up cinfo->mem.
    if (cinfo->mem) cinfo->mem->max_memory_to_use = long(kMemoryLimit);
}

}  // namespace

[[noreturn]] void RaiseJpegError(int code)
{
    // Example: code 42 gives "JPEG error #42".
    throw EJPEG(Format(kJpegErrorMessage, code));
}

TJpegErrorManager::TJpegErrorManager()
{
    std::memset(&pub, 0, sizeof(pub));
    // jpeg_std_error fills in the message table and defaults; the lines after it replace every
    // handler.
    jpeg_std_error(&pub);  // message table and counters
    pub.error_exit = ErrorExit;
    pub.emit_message = EmitMessage;
    pub.output_message = OutputMessage;
    pub.format_message = FormatMessage;
    pub.reset_error_mgr = ResetErrorManager;
    pub.msg_code = 0;
    pub.num_warnings = 0;
}

// setjmp returns nonzero only through the longjmp in ErrorExit. armed is set after setjmp, so the
// jump target is always valid while it is true.
bool RunGuarded(TJpegErrorManager& err, void (*fn)(void*), void* context)
{
    // Nothing with a destructor lives in this frame or in fn's frames (the
    // callers' lambdas call libjpeg and store plain values only).
    if (setjmp(err.jump) != 0) return false;
    err.armed = true;
    fn(context);
    err.armed = false;
    return true;
}

TJpegMemorySource::TJpegMemorySource()
{
    // A zero bytes_in_buffer makes libjpeg's first read call FillInputBuffer.
    std::memset(&pub, 0, sizeof(pub));
    pub.init_source = InitSource;
    pub.fill_input_buffer = FillInputBuffer;
    pub.skip_input_data = SkipInputData;
    pub.resync_to_restart = jpeg_resync_to_restart;
    pub.term_source = TermSource;
}

void TJpegMemorySource::Attach(const uint8_t* bytes, size_t count)
{
    data = bytes;
    size = count;
    // Resetting started and emptying the buffer makes the next read hand over the new range. The
    // tables stay in the decompressor.
    started = false;
    pub.next_input_byte = nullptr;
    pub.bytes_in_buffer = 0;
}

TJpegMemoryDestination::TJpegMemoryDestination()
{
    std::memset(&pub, 0, sizeof(pub));
    pub.init_destination = InitDestination;
    pub.empty_output_buffer = EmptyOutputBuffer;
    pub.term_destination = TermDestination;
}

void TJpegObject::Guard(void (*fn)(void*), void* context)
{
    if (!RunGuarded(err_, fn, context)) RaiseJpegError(err_.pub.msg_code);
}

TJpegDecompressor::TJpegDecompressor()
{
    // err must be set before creation, because a failure during jpeg_CreateDecompress is reported
    // through it.
    info_.err = &err_.pub;
    Call([&] {
        jpeg_CreateDecompress(&info_, JPEG_LIB_VERSION, sizeof(info_));
        created_ = true;
    });
    LimitMemory(reinterpret_cast<j_common_ptr>(&info_));
    progress_.progress_monitor = ProgressMonitor;
    // jpeg_CreateDecompress zeroes the struct apart from err and client_data, so progress and src
    // are set only after it.
    info_.progress = &progress_;
    info_.src = &source_.pub;
}

TJpegDecompressor::~TJpegDecompressor()
{
    // created_ stays false when creation failed inside Call.
    if (created_) jpeg_destroy_decompress(&info_);
}

void TJpegDecompressor::SetSource(const uint8_t* bytes, size_t count)
{
    source_.Attach(bytes, count);
    // Reassigned so a caller who pointed src elsewhere gets the memory source back.
    info_.src = &source_.pub;
}

TJpegCompressor::TJpegCompressor()
{
    info_.err = &err_.pub;
    Call([&] {
        jpeg_CreateCompress(&info_, JPEG_LIB_VERSION, sizeof(info_));
        created_ = true;
    });
    // As for the decompressor, the cap is set only once creation has set up cinfo->mem.
    LimitMemory(reinterpret_cast<j_common_ptr>(&info_));
}

TJpegCompressor::~TJpegCompressor()
{
    if (created_) jpeg_destroy_compress(&info_);
}

void TJpegCompressor::SetDestination(std::vector<uint8_t>& out)
{
    // Output is appended, so bytes already in out are kept.
    dest_.out = &out;
    info_.dest = &dest_.pub;
}

}  // namespace jpegglue
