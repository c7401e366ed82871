// The painter of animated GIFs: steps through the frames with their delays
// and disposal methods, on a thread of its own with goAsync, and the queue
// through which that thread hands its drawing steps to the thread that paints.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "codecs/gif/gifimage.h"

// Calls of a painter thread waiting to run on the thread that paints
// (TGIFImage::SyncCall queues them, TGIFImage::ServeRequests runs them).
struct TGIFPaintQueue {
    struct Request {
        const std::function<void()>* fn;
        bool done = false;
        std::exception_ptr error;
    };
    std::mutex mutex;
    std::condition_variable cond;
    std::deque<Request*> pending;
};

class TGIFPainter {
public:
    TGIFPainter(TGIFImage& image, TBitmap& target, const TRect& rect, uint16_t options, bool async);
    ~TGIFPainter() { Join(); }

    void Start();
    void Stop();
    void Join();
    void Execute();

    bool Started() const { return started_; }
    bool Stopped() const { return stopped_; }
    bool Ended() const { return ended_; }
    TBitmap& Target() { return target_; }
    const TRect& Rect() const { return rect_; }

private:
    TRect Local() const { return TRect {0, 0, rect_.Width(), rect_.Height()}; }

    void Run();
    int Wait(int units, std::chrono::steady_clock::time_point last, int prevWait);
    void RestoreArea(const TRect& area);
    void PaintFrame(int index, int disposal, int prevDisposal, bool restoreFirst);

    TGIFImage& image_;
    TBitmap& target_;
    TRect rect_;
    uint16_t options_;
    bool async_;
    int speed_ = 100;
    TColor background_ = clWhite;
    std::unique_ptr<TBitmap> backup_, buffer_, backgroundCopy_;
    std::atomic<bool> stopped_ {false}, started_ {false}, ended_ {false};
    std::atomic<int> activeFrame_ {-1};
    std::mutex waitLock_;
    std::condition_variable wake_;
    std::thread thread_;
    std::exception_ptr error_;
};
